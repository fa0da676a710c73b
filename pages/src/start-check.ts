// What the translation start checks before it opens anything, worked out
// from what this page knows (the saved settings, the device lists, the
// cable's status, the chosen source), in the start's own order. The guide
// walks the player through these conditions, and the translation screen
// drops a refusal once the condition behind it holds; the start itself
// still decides.
import type { AudioDevice, CableStatus } from "./main/state";
import type { Settings } from "./settings";

export type Condition =
  | "channels"
  | "pauseKey"
  | "cable"
  | "listen"
  | "headphones"
  | "microphone"
  | "cableTone"
  | "windowed"
  | "gameAudio"
  | "teammateDevice"
  | "micSelect"
  | "voice"
  | "pttKey";

// In the start's order.
export const CONDITIONS: Condition[] = [
  "channels",
  "pauseKey",
  "cable",
  "listen",
  "headphones",
  "microphone",
  "cableTone",
  "windowed",
  "gameAudio",
  "teammateDevice",
  "micSelect",
  "voice",
  "pttKey",
];

// The set-up step names as the start's refusal lists them.
export const STEP_NAMES: Partial<Record<Condition, string>> = {
  listen: "自动监听",
  headphones: "耳机检查",
  microphone: "麦克风检查",
  cableTone: "VB-CABLE 声音检查",
  windowed: "无边窗口化",
  gameAudio: "游戏语音输出",
};

export interface StartView {
  settings: Settings;
  cable: CableStatus | null;
  inputs: AudioDevice[];
  outputs: AudioDevice[];
  // A teammate-voice source other than the cable was chosen.
  sourceChosen: boolean;
}

// The settings a session runs with in an ordinary scene: streamer modes
// take the microphone channel and drop the speech.
export function effectiveSettings(s: Settings): Settings {
  if (s.streamerMode || s.streamerDualSubtitleEnabled)
    return { ...s, streamerMode: true, meEnabled: true, pttAutoCopyEnabled: false, ttsEnabled: false };
  return s;
}

// A device named as the settings name it: trimmed and lower-cased, the whole
// name first, then the first name that holds it.
export function findDevice(devices: AudioDevice[], name: string): AudioDevice | null {
  let wanted = name.trim().toLowerCase();
  if (!wanted) return null;
  if (wanted === "vb-audio") wanted = "cable output";
  return (
    devices.find((d) => d.name.toLowerCase() === wanted) ?? devices.find((d) => d.name.toLowerCase().includes(wanted)) ?? null
  );
}

const checked = (d: AudioDevice) => !d.identityError;

// The one identity-checked device of a role in a list, or null when there is
// none or more than one.
export function onlyWithRole(devices: AudioDevice[], role: "send" | "receive"): AudioDevice | null {
  const found = devices.filter((d) => checked(d) && d.audioRole === role);
  return found.length === 1 ? found[0] : null;
}

export function ownReceiveChosen(v: StartView): boolean {
  const d = findDevice(v.inputs, v.settings.cableDeviceName);
  return !!d && checked(d) && d.audioRole === "receive";
}

// The own driver's send endpoints the speech goes into the game through:
// the playback side the client plays into and the recording side the game
// takes as its microphone, or null when either is missing or doubled.
export function sendEndpoints(v: StartView): { render: AudioDevice; capture: AudioDevice } | null {
  const capture = onlyWithRole(v.inputs, "send");
  const render = onlyWithRole(v.outputs, "send");
  return capture && render ? { render, capture } : null;
}

// Where the game plays the teammates' voice so that it reaches the client:
// the own driver's receive endpoint, or the cable's input.
export function gameVoiceOutput(v: StartView): AudioDevice | null {
  if (ownReceiveChosen(v)) return onlyWithRole(v.outputs, "receive");
  return v.outputs.find((d) => checked(d) && d.isVbCable) ?? null;
}

export type DeviceProblem = { title: string; message: string };

// The teammate-voice device check of the start, with its texts.
export function teammateDeviceProblem(v: StartView): DeviceProblem | null {
  const d = findDevice(v.inputs, v.settings.cableDeviceName);
  if (!d) return { title: "找不到队友声音设备", message: "设置里保存的队友声音设备当前不可用，请重新选择一个可用设备。" };
  if (!checked(d)) return { title: "音频设备身份检测未完成", message: "无法确认所选音频设备的身份，请刷新设备后重试。" };
  if (d.audioRole !== "receive" && !d.isVbCable)
    return { title: "队友声音设备不支持接收", message: "请选择 Tessarin 接收端点或 CABLE Output，不能选择发送端点。" };
  return null;
}

// The microphone check of the start, with its texts.
export function microphoneProblem(v: StartView): DeviceProblem | null {
  const name = v.settings.micDeviceName;
  if (!name.trim()) return { title: "还没配置麦克风", message: "请选择你实际说话使用的麦克风，再开始翻译。" };
  const d = findDevice(v.inputs, name);
  if (!d) return { title: "找不到麦克风", message: "设置里保存的麦克风当前不可用，请重新选择后再开始翻译。" };
  if (!checked(d)) return { title: "音频设备身份检测未完成", message: "无法确认所选音频设备的身份，请刷新设备后重试。" };
  if (d.audioRole || d.isVbCable) return { title: "麦克风不能选择虚拟音频端点", message: "请选择你实际说话使用的实体麦克风。" };
  return null;
}

export interface ConditionState {
  // The start checks it at all (a skipped channel or source makes some
  // conditions moot).
  needed: boolean;
  holds: boolean;
}

// Every condition's state, in the start's order.
export function conditionStates(v: StartView): Record<Condition, ConditionState> {
  const s = effectiveSettings(v.settings);
  const cableChecks = s.cableEnabled && !v.sourceChosen;
  const own = ownReceiveChosen(v);
  const mic = s.meEnabled || s.streamerMode;
  const speechIntoGame = mic && s.ttsEnabled && s.ttsOutputToGame && !s.streamerMode;
  const state = (needed: boolean, holds: boolean): ConditionState => ({ needed, holds: !needed || holds });
  return {
    channels: state(true, s.meEnabled || s.cableEnabled || s.streamerMode),
    pauseKey: state(true, s.teammatePauseShortcut.trim() !== ""),
    cable: state(cableChecks && !own, !!v.cable?.usable),
    listen: state(cableChecks && !own, !!v.cable?.listenConfigured),
    headphones: state(cableChecks, s.tutorialHeadphoneCheckDone),
    microphone: state(cableChecks, s.tutorialMicCheckDone),
    cableTone: state(cableChecks, s.tutorialCableCheckDone),
    windowed: state(cableChecks, s.tutorialWindowedDone),
    gameAudio: state(cableChecks, s.tutorialGameAudioDone),
    teammateDevice: state(cableChecks, teammateDeviceProblem(v) === null),
    micSelect: state(mic, microphoneProblem(v) === null),
    voice: state(speechIntoGame, sendEndpoints(v) !== null),
    pttKey: state(mic && !s.streamerDualSubtitleEnabled, s.pttVkCode !== 0 || s.pttVkCode2 !== 0),
  };
}

// The first condition the start would refuse, or null when it would pass.
export function firstRefusal(v: StartView): Condition | null {
  const states = conditionStates(v);
  return CONDITIONS.find((c) => !states[c].holds) ?? null;
}
