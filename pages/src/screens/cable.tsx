// 虚拟声卡: the cable's state in the program's own sentence and the one
// action its next step asks for. While the program is busy (an installer
// runs, a verification is due) the screen asks again every 2 seconds, since
// the program moves the cable's recovery on only when asked. A status that
// could not be had (the settings it updates could not be saved, say) shows
// as that failure with a way to check again, never as a check under way.
import { signal } from "@preact/signals";
import { useEffect } from "preact/hooks";
import { invoke, listen } from "../bridge";
import { errorText, identityText, ourWords } from "../errors";
import { go, route } from "../main/navigation";
import { cableStatus, devicesKnown, inputDevices, savedSettings, type CableStatus } from "../main/state";
import { findDevice } from "../start-check";
import { T } from "../texts";
import { Button, Section } from "../ui/controls";
import { Dialog, showError, showInfo } from "../ui/overlay";

const busy = signal(false);
// The last status command's failure, until a status comes. The screen shows
// it in place; elsewhere (the guide) it is a toast.
const failure = signal<string | null>(null);
let screenShown = false;
const confirming = signal<"cleanup" | "reboot" | "uninstall" | null>(null);
const POLL_MS = 2000;

// A device that comes or goes may be the cable's: the screens that show its
// state ask again.
listen("audio-devices-changed", () => {
  if (route.value === "cable" || route.value === "guide") void runCable("check_vb_cable");
}).catch(showError);

// The one-click install first notes the default devices, to put them back
// afterwards; without a microphone it cannot, and says so in words.
function snapshotFailed(s: CableStatus): boolean {
  return s.lastError === "default_snapshot_failed";
}
const microphoneListed = () => inputDevices.value.some((d) => !d.identityError && !d.isVbCable && !d.audioRole);

export async function runCable(command: string, args?: Record<string, unknown>): Promise<void> {
  if (busy.value) return;
  busy.value = true;
  try {
    cableStatus.value = await invoke<CableStatus>(command, args);
    failure.value = null;
  } catch (error) {
    failure.value = errorText(error);
    if (!screenShown) showError(error);
  } finally {
    busy.value = false;
  }
}

async function requestReboot(): Promise<void> {
  busy.value = true;
  try {
    await invoke("request_vb_cable_reboot");
    showInfo(T.cable.rebootRequested);
  } catch (error) {
    showError(error);
  } finally {
    busy.value = false;
  }
}

export function NextAction(props: { status: CableStatus }) {
  const s = props.status;
  const act = (label: string, name: string, onClick: () => void, kind: "primary" | "secondary" = "primary", enabled = true) => (
    <Button kind={kind} data-action={name} disabled={busy.value || !enabled} onClick={onClick}>
      {label}
    </Button>
  );
  if (snapshotFailed(s) && !s.usable) {
    const noMicrophone = devicesKnown.value && !microphoneListed();
    return (
      <div class="cable-reason" data-cable-reason={noMicrophone ? "no-microphone" : "no-defaults"}>
        <p class="field-error" role="alert">{noMicrophone ? T.cable.noMicrophone : T.cable.noDefaults}</p>
        {act(T.cable.reinstall, "cable-install", () => void runCable("install_vb_cable"), "primary", !noMicrophone)}
      </div>
    );
  }
  switch (s.nextAction) {
    case "wait":
      return <p class="cable-working" data-cable-waiting>{T.cable.working}</p>;
    case "install":
      return act(T.cable.install, "cable-install", () => void runCable("install_vb_cable"));
    case "confirm_cleanup":
      return act(T.cable.cleanup, "cable-cleanup", () => (confirming.value = "cleanup"));
    case "reboot_after_uninstall":
      return act(T.cable.reboot, "cable-reboot", () => (confirming.value = "reboot"));
    case "manual_setup":
      return act(T.cable.setupTool, "cable-setup-tool", () => void runCable("open_vb_cable_setup"));
    case "retry_detection":
      return act(T.cable.retry, "cable-retry", () => void runCable("check_vb_cable"));
    case "select_render":
      return (
        <div class="cable-render" data-cable-render>
          <p>{T.cable.chooseRender(inputDevices.value.find((d) => d.isVbCable && !d.identityError)?.name ?? "CABLE Output")}</p>
          {s.safeRenderEndpoints.length === 0 ? (
            <p class="device-empty">{T.cable.noRender}</p>
          ) : (
            <ul class="device-list">
              {s.safeRenderEndpoints.map((e) => (
                <li class="device-row" data-render={e.friendlyName} key={e.deviceId}>
                  <span class="device-name">{e.friendlyName}</span>
                  <Button
                    data-action="cable-use-render"
                    disabled={busy.value}
                    onClick={() => void runCable("set_vb_cable_default_render_endpoint", { deviceId: e.deviceId })}
                  >
                    {T.cable.useRender}
                  </Button>
                </li>
              ))}
            </ul>
          )}
        </div>
      );
    default:
      return null;
  }
}

// A word with no blank and no letter beyond ASCII: an id, a key or a view.
const ID = /^[A-Za-z0-9_.\\{}\-]+$/;
const EXIT = /^exit=(?:Some\((-?\d+)\)|None)$/;

// The cause a failure code carries after its colon: a state of the
// program's, the installer's exit code, or a system's text (kept in the
// marker as the system gave it), in words. Ids, and a system's text we have
// no words for, are left out: the list item keeps them in its data.
function causeInWords(detail: string): string {
  const state = T.cable.states[detail] ?? T.cable.phases[detail];
  if (state) return state;
  const exit = EXIT.exec(detail);
  if (exit) return exit[1] === undefined ? T.cable.noExitCode : T.cable.exitCode(exit[1]);
  if (!detail || ID.test(detail)) return "";
  return ourWords(detail) ?? "";
}

// The endpoint problems of a check, joined with "; ": an endpoint whose
// identity could not be told ("<id>: Core Audio …"), a blank name, or a
// sentence of the program's.
function endpointProblems(text: string): string {
  return text
    .split("; ")
    .map((problem) => {
      if (problem === "Core Audio: a render endpoint name is unavailable") return T.cable.renderNameMissing;
      if (problem === "Core Audio: a capture endpoint name is unavailable") return T.cable.captureNameMissing;
      const identity = /^\S+: ((?:Core Audio|PnP).*)$/s.exec(problem);
      if (identity) return T.cable.endpointIdentity(identityText(identity[1]));
      // A problem with no words of its own is no help to a player.
      return ourWords(problem) ?? T.cable.otherProblem;
    })
    .join("；");
}

// One of the program's ids in words: "kind:detail…" as the kind's word with
// its detail, a list of ids joined by commas one by one.
export function inWords(text: string): string {
  const parts = /^[a-z0-9_]+(,[a-z0-9_]+)+$/.test(text) ? text.split(",") : [text];
  return parts
    .map((part) => {
      const at = part.indexOf(":");
      const kind = at < 0 ? part : part.slice(0, at);
      const detail = at < 0 ? "" : part.slice(at + 1).replace(/:$/, "");
      const code = T.cable.codes[kind];
      if (code) return T.cable.item(code, causeInWords(detail));
      const word = T.cable.evidenceKinds[kind];
      if (!word) return endpointProblems(part);
      // An endpoint is named as the device lists name it; other details are
      // a state of the program's, said in words, or ids and places (hardware
      // ids, services, views, registry codes), left out.
      if (kind === "endpoint") return T.cable.item(word, detail);
      const shown = detail
        .split(":")
        .map((d) => T.cable.states[d] ?? T.cable.phases[d] ?? (ID.test(d) ? "" : (ourWords(d) ?? "")))
        .filter(Boolean)
        .join("：");
      return T.cable.item(word, shown);
    })
    .join("、");
}

// Each text once, with the ids said by it.
function said(items: string[]): [string, string[]][] {
  const texts = new Map<string, string[]>();
  for (const i of items) texts.set(inWords(i), [...(texts.get(inWords(i)) ?? []), i]);
  return [...texts];
}

function List(props: { title: string; items: string[]; name: string }) {
  return (
    <div class="cable-detail">
      <dt>{props.title}</dt>
      <dd>
        {props.items.length === 0 ? (
          T.none
        ) : (
          <ul data-cable-list={props.name}>
            {said(props.items).map(([text, codes]) => (
              <li key={text} data-codes={JSON.stringify(codes)}>{text}</li>
            ))}
          </ul>
        )}
      </dd>
    </div>
  );
}

function Details(props: { status: CableStatus }) {
  const s = props.status;
  return (
    <details class="cable-details">
      <summary data-action="cable-details">{T.cable.details}</summary>
      <dl>
        <div class="cable-detail">
          <dt>{T.cable.state}</dt>
          <dd data-cable-state={s.installState}>{T.cable.states[s.installState] ?? s.installState}</dd>
        </div>
        <div class="cable-detail">
          <dt>{T.cable.phase}</dt>
          <dd data-cable-phase={s.recoveryPhase}>{s.recoveryPhase ? (T.cable.phases[s.recoveryPhase] ?? s.recoveryPhase) : T.none}</dd>
        </div>
        <div class="cable-detail">
          <dt>{T.cable.lastError}</dt>
          <dd data-cable-last-error={s.lastError}>{s.lastError ? inWords(s.lastError) : T.none}</dd>
        </div>
        <div class="cable-detail">
          <dt>{T.cable.installer}</dt>
          <dd data-cable-installer={s.installerBundled ? "bundled" : "missing"}>
            {s.installerBundled ? T.cable.installerBundled : T.cable.installerMissing}
          </dd>
        </div>
        <List title={T.cable.evidence} items={s.identityEvidence} name="evidence" />
        <List title={T.cable.probeErrors} items={s.identityProbeErrors} name="errors" />
      </dl>
      {/* Nothing to uninstall when the cable is absent, unless a driver
          operation is pending: uninstalling abandons it. A set-up left to
          the player is none. */}
      {s.installState !== "absent" || (s.recoveryPhase && s.recoveryPhase !== "manual_required") ? (
        <Button kind="danger" data-action="cable-uninstall" disabled={busy.value} onClick={() => (confirming.value = "uninstall")}>
          {T.cable.uninstall}
        </Button>
      ) : null}
    </details>
  );
}

function Confirm() {
  const which = confirming.value;
  const texts = {
    cleanup: [T.cable.cleanupTitle, T.cable.cleanupText, () => runCable("cleanup_vb_cable")],
    reboot: [T.cable.rebootTitle, T.cable.rebootText, requestReboot],
    uninstall: [T.cable.uninstallTitle, T.cable.uninstallText, () => runCable("uninstall_vb_cable")],
  } as const;
  const entry = which ? texts[which] : null;
  return (
    <Dialog
      title={entry ? entry[0] : ""}
      open={!!entry}
      onClose={() => (confirming.value = null)}
      actions={
        <>
          <Button onClick={() => (confirming.value = null)}>{T.cable.cancel}</Button>
          <Button
            kind="danger"
            data-action="cable-confirm"
            onClick={() => {
              confirming.value = null;
              if (entry) void entry[2]();
            }}
          >
            {T.cable.confirm}
          </Button>
        </>
      }
    >
      <p>{entry ? entry[1] : ""}</p>
    </Dialog>
  );
}

// What the saved teammates' device is when it is not the cable: the own
// driver's receive endpoint in use, or a device that is gone. The cable is
// then not what the player needs to look at first.
function TeammateSource() {
  const name = savedSettings.value?.cableDeviceName.trim() ?? "";
  if (!name || !devicesKnown.value) return null;
  const d = findDevice(inputDevices.value, name);
  if (d?.isVbCable) return null;
  if (d && !d.identityError && d.audioRole === "receive")
    return (
      <Section title={T.cable.teammateSource} id="cable-teammate-source">
        <p class="cable-message" data-teammate-source="own-receive">{T.cable.ownReceiveInUse(d.name)}</p>
      </Section>
    );
  if (d) return null;
  return (
    <Section title={T.cable.teammateSource} id="cable-teammate-source">
      <p class="field-error" role="alert" data-teammate-source="missing">{T.cable.teammateDeviceMissing(name)}</p>
      <div class="check-actions">
        <Button data-action="to-devices" onClick={() => void go("devices")}>
          {T.cable.toDevices}
        </Button>
      </div>
    </Section>
  );
}

export function CableScreen() {
  const s = cableStatus.value;
  const name = savedSettings.value?.cableDeviceName ?? "";
  const own = devicesKnown.value ? findDevice(inputDevices.value, name) : null;
  const ownInUse = !!own && !own.identityError && own.audioRole === "receive";
  const waiting = s?.nextAction === "wait";
  useEffect(() => {
    screenShown = true;
    if (!s) void runCable("check_vb_cable");
    return () => {
      screenShown = false;
    };
  }, []);
  useEffect(() => {
    if (!waiting) return;
    const timer = window.setInterval(() => void runCable("check_vb_cable"), POLL_MS);
    return () => window.clearInterval(timer);
  }, [waiting]);
  return (
    <div class="screen screen-cable" data-screen="cable">
      <h1 class="screen-title">{T.cable.title}</h1>
      <div class="device-toolbar">
        <p class="device-note">{T.cable.note}</p>
        <Button data-action="cable-check" disabled={busy.value} onClick={() => void runCable("check_vb_cable")}>
          {T.cable.recheck}
        </Button>
      </div>
      <TeammateSource />
      <Section title={ownInUse ? T.cable.optionalTitle : T.cable.title} id="cable-status">
        {failure.value ? (
          <div class="cable-failure" data-cable-error>
            <p class="field-error" role="alert">
              {failure.value}
            </p>
            <div class="check-actions">
              <Button data-action="cable-check-again" disabled={busy.value} onClick={() => void runCable("check_vb_cable")}>
                {T.cable.recheck}
              </Button>
            </div>
          </div>
        ) : null}
        {s ? (
          <>
            <p class="cable-message" data-cable-message data-next-action={s.nextAction}>
              {s.message}
            </p>
            <NextAction status={s} />
            <Details status={s} />
          </>
        ) : busy.value || !failure.value ? (
          <p data-cable-checking>{T.cable.checking}</p>
        ) : null}
      </Section>
      <Confirm />
    </div>
  );
}
