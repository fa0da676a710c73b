// 设置向导: the steps that the translation start asks for, in its order.
// Each step runs its real check where there is one (the listening route of
// the virtual cable, the headphone tone, the microphone heard back, the
// cable's tone) and asks the player to confirm what only they can know: that
// they heard it, and what they set in the game. A confirmed step sets its
// flag in the settings; the start refusal opens the guide at the first step
// it still misses.
import { signal } from "@preact/signals";
import { listen } from "../bridge";
import { go } from "../main/navigation";
import { cableStatus, inputDevices, reloadSettings, savedSettings } from "../main/state";
import { saveSettings, type Settings } from "../settings";
import { T } from "../texts";
import { Button, Section } from "../ui/controls";
import { showError } from "../ui/overlay";
import { NextAction, runCable } from "./cable";
import { type AudioCheckEvent, running, start, Status, stop, views } from "./check";

type Flag =
  | "tutorialHeadphoneCheckDone"
  | "tutorialMicCheckDone"
  | "tutorialCableCheckDone"
  | "tutorialWindowedDone"
  | "tutorialGameAudioDone";

export type StepId = "listen" | "headphones" | "microphone" | "cable" | "windowed" | "gameAudio";

interface Step {
  id: StepId;
  // The step's name as the start refusal lists it.
  name: string;
  flag: Flag | null;
}

export const STEPS: Step[] = [
  { id: "listen", name: "自动监听", flag: null },
  { id: "headphones", name: "耳机检查", flag: "tutorialHeadphoneCheckDone" },
  { id: "microphone", name: "麦克风检查", flag: "tutorialMicCheckDone" },
  { id: "cable", name: "VB-CABLE 声音检查", flag: "tutorialCableCheckDone" },
  { id: "windowed", name: "无边窗口化", flag: "tutorialWindowedDone" },
  { id: "gameAudio", name: "游戏语音输出", flag: "tutorialGameAudioDone" },
];

// The open step; null opens the first one not done.
export const guideStep = signal<StepId | null>(null);
// Steps whose check the player said they did not hear.
const notHeard = signal<Partial<Record<StepId, boolean>>>({});
// The loudest level of the running microphone check: hearing oneself can be
// confirmed only once the microphone has picked something up.
const micPeak = signal(0);
const busy = signal(false);
const HEARD_LEVEL = 0.02;

listen<AudioCheckEvent>("audio-check:event", (e) => {
  if (e.route !== "microphone") return;
  if (e.state === "running") micPeak.value = 0;
  if (e.state === "level") micPeak.value = Math.max(micPeak.value, e.level);
}).catch(showError);

// The teammates' voice comes from the own receive endpoint, which needs no
// listening route.
function receiveEndpointChosen(s: Settings): boolean {
  const wanted = s.cableDeviceName.trim().toLowerCase();
  return inputDevices.value.some((d) => d.name.trim().toLowerCase() === wanted && !d.identityError && d.audioRole === "receive");
}

function done(step: Step, s: Settings | null): boolean {
  if (!s) return false;
  if (step.flag) return s[step.flag];
  return !!cableStatus.value?.listenConfigured || receiveEndpointChosen(s);
}

// Opens the guide at the first of the named steps (names as the start
// refusal gives them).
export function openGuideAt(names: string[]): void {
  guideStep.value = STEPS.find((s) => names.includes(s.name))?.id ?? null;
  void go("guide");
}

async function setFlag(flag: Flag, value: boolean): Promise<void> {
  if (busy.value) return;
  busy.value = true;
  try {
    const base = savedSettings.value ?? (await reloadSettings(), savedSettings.value);
    if (!base) return;
    savedSettings.value = await saveSettings({ ...base, [flag]: value });
  } catch (error) {
    showError(error);
  } finally {
    busy.value = false;
  }
}

async function confirm(step: Step, heard: boolean): Promise<void> {
  if (!step.flag) return;
  notHeard.value = { ...notHeard.value, [step.id]: !heard };
  if (step.id === "microphone" && running("microphone")) await stop();
  await setFlag(step.flag, heard);
  if (heard) guideStep.value = null;
}

function HeardQuestion(props: { step: Step; enabled: boolean }) {
  return (
    <div class="guide-question" data-question={props.step.id}>
      <p>{props.step.id === "microphone" ? T.guide.heardSelf : T.guide.heardTone}</p>
      <div class="check-actions">
        <Button kind="primary" data-action="heard" disabled={!props.enabled || busy.value}
          onClick={() => void confirm(props.step, true)}>
          {T.guide.heard}
        </Button>
        <Button data-action="not-heard" disabled={busy.value} onClick={() => void confirm(props.step, false)}>
          {T.guide.notHeard}
        </Button>
      </div>
      {notHeard.value[props.step.id] ? <p class="guide-hint" data-not-heard>{T.guide.notHeardHint[props.step.id]}</p> : null}
    </div>
  );
}

function DeviceLine(props: { text: string; missing: boolean }) {
  return (
    <div class="guide-device">
      <p class="check-device">{props.text}</p>
      {props.missing ? (
        <Button data-nav="devices" onClick={() => void go("devices")}>
          {T.guide.toDevices}
        </Button>
      ) : null}
    </div>
  );
}

function ListenStep() {
  const c = cableStatus.value;
  const s = savedSettings.value;
  if (s && receiveEndpointChosen(s)) return <p class="check-device">{T.guide.listenReceive}</p>;
  return (
    <>
      <p class="check-device">{T.guide.listenText}</p>
      {c ? (
        <p class="cable-message" data-cable-message>
          {c.message}
        </p>
      ) : null}
      {c ? <NextAction status={c} /> : null}
      <div class="check-actions">
        {c?.nextAction === "retry_detection" ? null : (
          <Button data-action="listen-recheck" onClick={() => void runCable("check_vb_cable")}>
            {T.guide.recheck}
          </Button>
        )}
        <Button data-nav="cable" onClick={() => void go("cable")}>
          {T.guide.toCable}
        </Button>
      </div>
    </>
  );
}

function ToneStep(props: { step: Step }) {
  const s = savedSettings.value;
  const headphones = props.step.id === "headphones";
  const device = s?.headphoneDeviceName ?? "";
  const route = headphones ? "headphones" : "cable";
  const played = views.value[route];
  const finished = played && !running(route) && played.state !== "error";
  return (
    <>
      {headphones ? (
        <DeviceLine text={T.check.device(device)} missing={!device} />
      ) : (
        <p class="check-device">{T.check.cableNote}</p>
      )}
      <Status route={route} />
      <div class="check-actions">
        <Button kind="primary" data-action={headphones ? "play-headphones" : "play-cable"} disabled={headphones && !device}
          onClick={() =>
            void (headphones
              ? start("headphones", "play_headphone_test_sound", { outputDeviceName: device })
              : start("cable", "play_vb_cable_test_sound"))
          }>
          {T.check.playTone}
        </Button>
      </div>
      {finished ? <HeardQuestion step={props.step} enabled /> : null}
    </>
  );
}

function MicrophoneStep(props: { step: Step }) {
  const s = savedSettings.value;
  const microphone = s?.micDeviceName ?? "";
  const headphones = s?.headphoneDeviceName ?? "";
  const on = running("microphone");
  return (
    <>
      <DeviceLine text={T.check.device(microphone)} missing={!microphone || !headphones} />
      <p class="check-device">{T.guide.micText}</p>
      <Status route="microphone" />
      <div class="check-actions">
        {on ? (
          <Button data-action="stop-check" onClick={() => void stop()}>{T.check.stopMonitor}</Button>
        ) : (
          <Button kind="primary" data-action="start-monitor" disabled={!microphone}
            onClick={() => void start("microphone", "start_microphone_monitor", { microphoneName: microphone, outputDeviceName: headphones })}>
            {T.check.startMonitor}
          </Button>
        )}
      </div>
      {on || micPeak.value > 0 ? <HeardQuestion step={props.step} enabled={micPeak.value >= HEARD_LEVEL} /> : null}
    </>
  );
}

function GameStep(props: { step: Step; text: string; confirmText: string }) {
  return (
    <>
      <p class="check-device">{props.text}</p>
      <div class="check-actions">
        <Button kind="primary" data-action="confirm-step" disabled={busy.value} onClick={() => void confirm(props.step, true)}>
          {props.confirmText}
        </Button>
      </div>
    </>
  );
}

function StepBody(props: { step: Step }) {
  switch (props.step.id) {
    case "listen":
      return <ListenStep />;
    case "headphones":
    case "cable":
      return <ToneStep step={props.step} />;
    case "microphone":
      return <MicrophoneStep step={props.step} />;
    case "windowed":
      return <GameStep step={props.step} text={T.guide.windowedText} confirmText={T.guide.windowedDone} />;
    case "gameAudio":
      return <GameStep step={props.step} text={T.guide.gameAudioText} confirmText={T.guide.gameAudioDone} />;
  }
}

export function GuideScreen() {
  const s = savedSettings.value;
  const open = guideStep.value ?? STEPS.find((step) => !done(step, s))?.id ?? null;
  const allDone = STEPS.every((step) => done(step, s));
  return (
    <div class="screen screen-guide" data-screen="guide">
      <h1 class="screen-title">{T.guide.title}</h1>
      <p class="device-note">{T.guide.note}</p>
      <ol class="guide-steps">
        {STEPS.map((step, i) => {
          const finished = done(step, s);
          return (
            <li key={step.id} class={`guide-step${step.id === open ? " guide-step-open" : ""}`} data-step={step.id}
              data-done={finished ? "true" : "false"}>
              <Section title={`${i + 1}. ${T.guide.names[step.id]}`}>
                <p class="guide-state" data-step-state>
                  {finished ? T.guide.done : T.guide.todo}
                </p>
                {step.id === open ? (
                  <StepBody step={step} />
                ) : (
                  <Button data-action="open-step" onClick={() => (guideStep.value = step.id)}>
                    {finished ? T.guide.again : T.guide.openStep}
                  </Button>
                )}
              </Section>
            </li>
          );
        })}
      </ol>
      {allDone ? (
        <div class="check-actions" data-testid="guide-finished">
          <p>{T.guide.finished}</p>
          <Button kind="primary" data-nav="translate" onClick={() => void go("translate")}>
            {T.guide.toTranslate}
          </Button>
        </div>
      ) : null}
    </div>
  );
}
