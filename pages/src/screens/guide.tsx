// 设置向导: every condition the translation start checks, in its order, each
// a step the player can finish here. A step runs its real check where there
// is one (the listening route of the virtual cable, the headphone tone, the
// microphone heard back, the teammate-voice tone), records keys on the spot,
// and asks the player to confirm what only they can know: that they heard
// it, and what they set in the game. Device names come from the device lists
// as the program reports them. The last line says all is done only when the
// start would pass.
import { computed, signal } from "@preact/signals";
import { useEffect, useState } from "preact/hooks";
import { listen } from "../bridge";
import { errorText } from "../errors";
import { keyName } from "../keys";
import { go, route } from "../main/navigation";
import {
  cableStatus,
  gameAudioSource,
  inputDevices,
  outputDevices,
  saveSettingsPatch,
  savedSettings,
} from "../main/state";
import { captureKeys, type CaptureKind, type Settings } from "../settings";
import {
  conditionStates,
  effectiveSettings,
  findDevice,
  firstRefusal,
  gameVoiceOutput,
  microphoneProblem,
  ownReceiveChosen,
  sendEndpoints,
  STEP_NAMES,
  teammateDeviceProblem,
  type Condition,
  type StartView,
} from "../start-check";
import { T } from "../texts";
import { Button, Section, Switch } from "../ui/controls";
import { showError } from "../ui/overlay";
import { NextAction, runCable } from "./cable";
import { type AudioCheckEvent, running, start, Status, stop, viewFor } from "./check";

export type StepId = Condition;

type Flag =
  | "tutorialHeadphoneCheckDone"
  | "tutorialMicCheckDone"
  | "tutorialCableCheckDone"
  | "tutorialWindowedDone"
  | "tutorialGameAudioDone";

const FLAGS: Partial<Record<StepId, Flag>> = {
  headphones: "tutorialHeadphoneCheckDone",
  microphone: "tutorialMicCheckDone",
  cableTone: "tutorialCableCheckDone",
  windowed: "tutorialWindowedDone",
  gameAudio: "tutorialGameAudioDone",
};

// Steps the guide shows only while the start would refuse them: their
// defaults hold for nearly everyone.
const ONLY_WHEN_FAILING: StepId[] = ["channels", "pauseKey", "teammateDevice", "micSelect"];
// Steps that a skipped check makes needless; the others stay worth doing.
const MOOT_WHEN_NOT_NEEDED: StepId[] = ["cable", "listen", "cableTone", "gameAudio", "voice", "pttKey"];

// The step the player opened; null opens the first one not done.
export const guideStep = signal<StepId | null>(null);
// Steps whose check the player said they did not hear.
const notHeard = signal<Partial<Record<StepId, boolean>>>({});
// The loudest level of the running microphone check: hearing oneself can be
// confirmed only once the microphone has picked something up.
const micPeak = signal(0);
const busy = signal(false);
const HEARD_LEVEL = 0.02;

// The player chose to keep the speech in the headphones although it could go
// into the game; kept in the page's storage like the chosen source.
const ROUTE_KEY = "tessarin.voiceRoute";
function storedRoute(): boolean {
  try {
    return window.localStorage.getItem(ROUTE_KEY) === "headphones";
  } catch {
    return false;
  }
}
const headphonesChosen = signal(storedRoute());
function chooseHeadphones(on: boolean): void {
  headphonesChosen.value = on;
  try {
    if (on) window.localStorage.setItem(ROUTE_KEY, "headphones");
    else window.localStorage.removeItem(ROUTE_KEY);
  } catch {
    // Storage refused: the choice lasts as long as the page.
  }
}

listen<AudioCheckEvent>("audio-check:event", (e) => {
  if (e.route !== "microphone") return;
  if (e.state === "running") micPeak.value = 0;
  if (e.state === "level") micPeak.value = Math.max(micPeak.value, e.level);
}).catch(showError);

// What the start would look at, from what the page holds now.
export const startView = computed<StartView | null>(() => {
  const settings = savedSettings.value;
  if (!settings) return null;
  return {
    settings,
    cable: cableStatus.value,
    inputs: inputDevices.value,
    outputs: outputDevices.value,
    sourceChosen: gameAudioSource.value !== null,
  };
});

interface StepState {
  id: StepId;
  // Shown in the guide at all.
  shown: boolean;
  // The start checks it: not done means the start refuses.
  needed: boolean;
  done: boolean;
}

function voiceDone(v: StartView): boolean {
  const s = effectiveSettings(v.settings);
  if (!(s.meEnabled || s.streamerMode) || !s.ttsEnabled || s.streamerMode) return true;
  if (s.ttsOutputToGame) return sendEndpoints(v) !== null;
  return sendEndpoints(v) === null || headphonesChosen.value;
}

export function stepStates(v: StartView): StepState[] {
  const states = conditionStates(v);
  return (Object.keys(states) as StepId[]).map((id) => {
    const { needed, holds } = states[id];
    const flag = FLAGS[id];
    let done = flag ? v.settings[flag] : holds;
    if (id === "voice") done = voiceDone(v);
    const shown = ONLY_WHEN_FAILING.includes(id) ? !holds : id !== "cable" || needed;
    return { id, shown, needed: needed || id === "voice", done };
  });
}

// The step to open: the one asked for while it is shown, else the first
// that the start needs and is not done.
function openStep(steps: StepState[]): StepId | null {
  const asked = guideStep.value;
  if (asked && steps.some((s) => s.id === asked && s.shown)) return asked;
  return steps.find((s) => s.shown && s.needed && !s.done)?.id ?? null;
}

// Opens the guide at the step still open, or at `step` when given.
export function openGuide(step: StepId | null = null): void {
  guideStep.value = step;
  void go("guide");
}

// The step of a set-up step name as the start's refusal lists it.
export function stepOfName(name: string): StepId | null {
  const found = (Object.entries(STEP_NAMES) as [StepId, string][]).find(([, n]) => n === name);
  return found ? found[0] : null;
}

async function save(patch: Partial<Settings>): Promise<boolean> {
  if (busy.value) return false;
  busy.value = true;
  try {
    await saveSettingsPatch(patch);
    return true;
  } catch (error) {
    showError(error);
    return false;
  } finally {
    busy.value = false;
  }
}

async function confirm(step: StepId, heard: boolean): Promise<void> {
  const flag = FLAGS[step];
  if (!flag) return;
  notHeard.value = { ...notHeard.value, [step]: !heard };
  if (step === "microphone" && running("microphone")) await stop();
  if ((await save({ [flag]: heard })) && heard) guideStep.value = null;
}

function HeardQuestion(props: { step: StepId; enabled: boolean }) {
  return (
    <div class="guide-question" data-question={props.step}>
      <p>{props.step === "microphone" ? T.guide.heardSelf : T.guide.heardTone}</p>
      <div class="check-actions">
        <Button kind="primary" data-action="heard" disabled={!props.enabled || busy.value}
          onClick={() => void confirm(props.step, true)}>
          {T.guide.heard}
        </Button>
        <Button data-action="not-heard" disabled={busy.value} onClick={() => void confirm(props.step, false)}>
          {T.guide.notHeard}
        </Button>
      </div>
      {notHeard.value[props.step] ? <p class="guide-hint" data-not-heard>{T.guide.notHeardHint[props.step]}</p> : null}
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

// Records a key or a shortcut on the spot and saves it; Esc unbinds.
function Recorder(props: { kind: CaptureKind; label: string; name: string; keep(captured: { vkCode: number; shortcut?: string }): Partial<Settings> }) {
  const [recording, setRecording] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const record = async () => {
    setRecording(true);
    setError(null);
    try {
      const captured = await captureKeys(props.kind);
      await saveSettingsPatch(props.keep(captured));
      guideStep.value = null;
    } catch (e) {
      setError(errorText(e));
    } finally {
      setRecording(false);
    }
  };
  return (
    <>
      <div class="check-actions">
        <Button kind="primary" data-action={props.name} disabled={recording || busy.value} onClick={() => void record()}>
          {recording ? T.guide.recording : props.label}
        </Button>
      </div>
      {error ? <p class="field-error" role="alert" data-record-error>{error}</p> : null}
    </>
  );
}

function CableSteps(props: { listenStep: boolean }) {
  const c = cableStatus.value;
  return (
    <>
      <p class="check-device">{props.listenStep ? T.guide.listenText : T.guide.cableText}</p>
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

function ListenStep(props: { v: StartView }) {
  if (props.v.sourceChosen) return <p class="check-device">{T.guide.listenSource}</p>;
  if (ownReceiveChosen(props.v)) {
    const receive = findDevice(props.v.inputs, props.v.settings.cableDeviceName);
    return <p class="check-device" data-receive>{T.guide.listenReceive(receive?.name ?? props.v.settings.cableDeviceName)}</p>;
  }
  return <CableSteps listenStep />;
}

function ToneStep(props: { step: "headphones" | "cableTone"; v: StartView }) {
  const headphones = props.step === "headphones";
  const device = props.v.settings.headphoneDeviceName;
  const route = headphones ? "headphones" : "cable";
  const played = viewFor(route, "guide");
  const finished = played && played.owner === "guide" && !running(route) && played.state !== "error";
  return (
    <>
      {headphones ? (
        <DeviceLine text={T.check.device(device)} missing={!device} />
      ) : (
        <p class="check-device">{T.guide.cableToneText(gameVoiceOutput(props.v)?.name ?? null)}</p>
      )}
      <Status route={route} owner="guide" />
      <div class="check-actions">
        <Button kind="primary" data-action={headphones ? "play-headphones" : "play-cable"} disabled={headphones && !device}
          onClick={() =>
            void (headphones
              ? start("headphones", "play_headphone_test_sound", { outputDeviceName: device }, "guide")
              : start("cable", "play_vb_cable_test_sound", {}, "guide"))
          }>
          {T.check.playTone}
        </Button>
      </div>
      {finished ? <HeardQuestion step={props.step} enabled /> : null}
    </>
  );
}

function MicrophoneStep(props: { v: StartView }) {
  const microphone = props.v.settings.micDeviceName;
  const headphones = props.v.settings.headphoneDeviceName;
  const on = running("microphone") && viewFor("microphone", "guide")?.owner === "guide";
  return (
    <>
      <DeviceLine text={T.check.device(microphone)} missing={!microphone || !headphones} />
      <p class="check-device">{T.guide.micText}</p>
      <Status route="microphone" owner="guide" />
      <div class="check-actions">
        {on ? (
          <Button data-action="stop-check" onClick={() => void stop()}>{T.check.stopMonitor}</Button>
        ) : (
          <Button kind="primary" data-action="start-monitor" disabled={!microphone}
            onClick={() => void start("microphone", "start_microphone_monitor", { microphoneName: microphone, outputDeviceName: headphones }, "guide")}>
            {T.check.startMonitor}
          </Button>
        )}
      </div>
      {on || micPeak.value > 0 ? <HeardQuestion step="microphone" enabled={micPeak.value >= HEARD_LEVEL} /> : null}
    </>
  );
}

function ConfirmStep(props: { step: StepId; text: string; confirmText: string; enabled?: boolean }) {
  return (
    <>
      <p class="check-device" data-step-text>{props.text}</p>
      <div class="check-actions">
        <Button kind="primary" data-action="confirm-step" disabled={busy.value || props.enabled === false}
          onClick={() => void confirm(props.step, true)}>
          {props.confirmText}
        </Button>
      </div>
    </>
  );
}

function GameAudioStep(props: { v: StartView }) {
  if (props.v.sourceChosen) return <p class="check-device">{T.guide.gameAudioSource}</p>;
  const output = gameVoiceOutput(props.v);
  return (
    <ConfirmStep step="gameAudio" text={output ? T.guide.gameAudioText(output.name) : T.guide.gameAudioMissing}
      confirmText={T.guide.gameAudioDone} enabled={!!output} />
  );
}

function ChannelsStep(props: { v: StartView }) {
  const s = props.v.settings;
  return (
    <>
      <p class="check-device">{T.guide.channelsText}</p>
      <Switch label={T.settings.fields.meEnabled} name="meEnabled" checked={s.meEnabled} disabled={busy.value}
        onChange={(on) => void save({ meEnabled: on })} />
      <Switch label={T.settings.fields.cableEnabled} name="cableEnabled" checked={s.cableEnabled} disabled={busy.value}
        onChange={(on) => void save({ cableEnabled: on })} />
    </>
  );
}

function TeammateDeviceStep(props: { v: StartView }) {
  const problem = teammateDeviceProblem(props.v);
  const candidates = props.v.inputs.filter((d) => !d.identityError && (d.audioRole === "receive" || d.isVbCable));
  return (
    <>
      {problem ? <p class="field-error" data-problem>{`${problem.title}：${problem.message}`}</p> : null}
      <p class="check-device">{T.guide.teammateDeviceText}</p>
      <ul class="device-list">
        {candidates.map((d) => (
          <li class="device-row" data-device={d.name} key={d.endpointId}>
            <span class="device-name">{d.name}</span>
            <Button data-action="use-teammate-device" disabled={busy.value}
              onClick={() => void save({ cableDeviceName: d.name, tutorialCableCheckDone: false })}>
              {T.devices.use}
            </Button>
          </li>
        ))}
      </ul>
      {candidates.length === 0 ? <p class="device-empty">{T.devices.empty}</p> : null}
    </>
  );
}

function MicSelectStep(props: { v: StartView }) {
  const problem = microphoneProblem(props.v);
  return (
    <>
      {problem ? <p class="field-error" data-problem>{`${problem.title}：${problem.message}`}</p> : null}
      <DeviceLine text={T.guide.micSelectText} missing />
    </>
  );
}

function VoiceStep(props: { v: StartView }) {
  const s = effectiveSettings(props.v.settings);
  if (!(s.meEnabled || s.streamerMode) || !s.ttsEnabled || s.streamerMode)
    return <p class="check-device" data-voice="off">{T.guide.voiceOff}</p>;
  const send = sendEndpoints(props.v);
  const toGame = props.v.settings.ttsOutputToGame;
  if (!send) {
    return (
      <>
        <p class="check-device" data-voice="headphones">{T.guide.voiceNoDriver(props.v.settings.headphoneDeviceName)}</p>
        <p class="field-hint">{T.guide.voiceNoDriverWhy}</p>
        {toGame ? (
          <div class="check-actions">
            <Button kind="primary" data-action="voice-to-headphones" disabled={busy.value}
              onClick={() => void save({ ttsOutputToGame: false })}>
              {T.guide.voiceToHeadphones}
            </Button>
          </div>
        ) : null}
      </>
    );
  }
  return (
    <>
      <p class="check-device" data-voice={toGame ? "game" : "offer"} data-game-microphone={send.capture.name}>
        {toGame
          ? T.guide.voiceIntoGame(send.render.name, send.capture.name)
          : headphonesChosen.value
            ? T.guide.voiceHeadphonesChosen
            : T.guide.voiceOffer(send.capture.name)}
      </p>
      <Switch label={T.settings.fields.ttsOutputToGame} name="ttsOutputToGame" checked={toGame} disabled={busy.value}
        onChange={(on) => {
          chooseHeadphones(!on);
          void save({ ttsOutputToGame: on });
        }} />
      {!toGame && !headphonesChosen.value ? (
        <div class="check-actions">
          <Button data-action="voice-stay-headphones" onClick={() => chooseHeadphones(true)}>
            {T.guide.voiceStayHeadphones}
          </Button>
        </div>
      ) : null}
    </>
  );
}

function StepBody(props: { step: StepId; v: StartView }) {
  const v = props.v;
  switch (props.step) {
    case "channels":
      return <ChannelsStep v={v} />;
    case "pauseKey": {
      const label = v.settings.streamerDualSubtitleEnabled ? "暂停字幕监听" : "暂停队友翻译";
      return (
        <>
          <p class="check-device">{T.guide.pauseKeyText(label)}</p>
          <Recorder kind="combination" label={T.guide.recordShortcut} name="record-pause-shortcut"
            keep={(c) => ({ teammatePauseShortcut: c.shortcut ?? "" })} />
        </>
      );
    }
    case "cable":
      return <CableSteps listenStep={false} />;
    case "listen":
      return <ListenStep v={v} />;
    case "headphones":
    case "cableTone":
      return <ToneStep step={props.step} v={v} />;
    case "microphone":
      return <MicrophoneStep v={v} />;
    case "windowed":
      return <ConfirmStep step="windowed" text={T.guide.windowedText} confirmText={T.guide.windowedDone} />;
    case "gameAudio":
      return <GameAudioStep v={v} />;
    case "teammateDevice":
      return <TeammateDeviceStep v={v} />;
    case "micSelect":
      return <MicSelectStep v={v} />;
    case "voice":
      return <VoiceStep v={v} />;
    case "pttKey":
      return (
        <>
          <p class="check-device">{T.guide.pttText}</p>
          <p class="check-device" data-ptt-key>{T.guide.pttNow(keyName(v.settings.pttVkCode || v.settings.pttVkCode2))}</p>
          <Recorder kind="key" label={T.guide.recordKey} name="record-ptt-key" keep={(c) => ({ pttVkCode: c.vkCode })} />
        </>
      );
  }
}

function stateText(step: StepState): string {
  if (!step.needed) return step.done ? T.guide.done : MOOT_WHEN_NOT_NEEDED.includes(step.id) ? T.guide.notNeeded : T.guide.optional;
  return step.done ? T.guide.done : T.guide.todo;
}

export function GuideScreen() {
  const v = startView.value;
  const steps = v ? stepStates(v).filter((s) => s.shown) : [];
  const open = openStep(steps);
  const allDone = !!v && steps.every((s) => s.done || !s.needed) && firstRefusal(v) === null;
  // Arriving at the guide, or moving on, brings the open step into view.
  useEffect(() => {
    if (route.value !== "guide" || !open) return;
    document.querySelector(`[data-step="${open}"]`)?.scrollIntoView({ block: "start" });
  }, [open]);
  return (
    <div class="screen screen-guide" data-screen="guide">
      <h1 class="screen-title">{T.guide.title}</h1>
      <p class="device-note">{T.guide.note}</p>
      {v ? null : <p>{T.loading}</p>}
      <ol class="guide-steps">
        {v
          ? steps.map((step, i) => (
              <li key={step.id} class={`guide-step${step.id === open ? " guide-step-open" : ""}`} data-step={step.id}
                data-done={step.done ? "true" : "false"} data-needed={step.needed ? "true" : "false"}>
                <Section title={`${i + 1}. ${T.guide.names[step.id]}`}>
                  <p class="guide-state" data-step-state>
                    {stateText(step)}
                  </p>
                  {step.id === open ? (
                    <StepBody step={step.id} v={v} />
                  ) : (
                    <Button data-action="open-step" onClick={() => (guideStep.value = step.id)}>
                      {step.done || !step.needed ? T.guide.again : T.guide.openStep}
                    </Button>
                  )}
                </Section>
              </li>
            ))
          : null}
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
