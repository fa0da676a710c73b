// What a user reads of a command's failure, and what the pages act on. Some
// texts begin with a code that the pages act on ("AUTH_EXPIRED: …", see
// saysLoginLost); the user sees only the message.
// A device set-up refusal ("AUDIO_DEVICE_SETUP_REQUIRED:kind:title:message")
// reads as its title and message. Texts without a code that a page acts on
// are in PROGRAM_TEXTS, the one place that reads the program's wording.
import { T } from "./texts";

const CODE = /^[A-Z][A-Z0-9_]{2,}: /;
const LEADING_CODE = /^([A-Z][A-Z0-9_]{2,})(?::|$)/;
const DEVICE_SETUP = /^AUDIO_DEVICE_SETUP_REQUIRED:([a-z]+):([^:]*):(.*)$/s;

export function rawText(error: unknown): string {
  return error instanceof Error ? error.message : String(error);
}

export function errorText(error: unknown): string {
  const text = rawText(error);
  const setup = DEVICE_SETUP.exec(text);
  if (setup) return `${setup[2]}：${setup[3]}`;
  return text.replace(CODE, "");
}

// The code a failure's text begins with ("MIC_CAPTURE_FAILED"), or null.
export function errorCode(error: unknown): string | null {
  return LEADING_CODE.exec(rawText(error))?.[1] ?? null;
}

// Whether a command's failure or a session's error says that the stored login
// is gone or no longer taken: "AUTH_EXPIRED: …", "请先登录…" (nothing is
// stored), or the session's "SESSION_REVOKED".
export function saysLoginLost(error: unknown): boolean {
  const code = errorCode(error);
  return code === "AUTH_EXPIRED" || code === "SESSION_REVOKED" || programText(error) === "sign-in-first";
}

// The device kind of a set-up refusal ("microphone", "cable"), or null.
export function deviceSetupKind(error: unknown): string | null {
  return DEVICE_SETUP.exec(rawText(error))?.[1] ?? null;
}

// The program's texts without a code that a page acts on: a refusal's
// opening words, or a whole text.
export type ProgramText =
  | "setup-steps"
  | "cable-unavailable"
  | "no-channel"
  | "pause-key-unbound"
  | "voice-endpoint-unavailable"
  | "ptt-key-unbound"
  | "sign-in-first"
  | "audio-source-unchosen"
  | "saved-folder-not-shown"
  | "translation-idle";
type Match = { kind: ProgramText } & ({ start: string } | { whole: string } | { pattern: RegExp });
const PROGRAM_TEXTS: Match[] = [
  { kind: "setup-steps", pattern: /^请先完成设置教程：还需要完成(.+)。$/s },
  { kind: "cable-unavailable", start: "VB-Cable 尚未可用" },
  { kind: "no-channel", start: "至少保留一个翻译通道" },
  { kind: "pause-key-unbound", start: "请先在翻译设置中绑定" },
  { kind: "voice-endpoint-unavailable", start: "游戏语音麦克风端点不可用" },
  { kind: "voice-endpoint-unavailable", start: "游戏语音发送端点不可用" },
  { kind: "ptt-key-unbound", start: "还没绑定按住说话键" },
  { kind: "sign-in-first", start: "请先登录" },
  { kind: "audio-source-unchosen", start: "请选择音频来源" },
  { kind: "saved-folder-not-shown", whole: T.share.savedImageFolderNotShown },
  { kind: "saved-folder-not-shown", whole: T.share.savedVideoFolderNotShown },
  { kind: "translation-idle", whole: "点击开始前会先检查 setup、VB-Cable 与音频设备。" },
];

function matches(m: Match, text: string): boolean {
  if ("start" in m) return text.startsWith(m.start);
  if ("whole" in m) return text === m.whole;
  return m.pattern.test(text);
}

// Which of the program's texts this is, or null.
export function programText(error: unknown): ProgramText | null {
  const text = rawText(error);
  return PROGRAM_TEXTS.find((m) => matches(m, text))?.kind ?? null;
}

// The set-up steps a start refusal names as still to do, or null.
export function missingSetupSteps(error: unknown): string[] | null {
  const text = rawText(error);
  for (const m of PROGRAM_TEXTS) {
    if (m.kind !== "setup-steps" || !("pattern" in m)) continue;
    const found = m.pattern.exec(text);
    if (found) return found[1].split("、");
  }
  return null;
}
