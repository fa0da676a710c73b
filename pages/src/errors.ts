// The one place that reads the program's failures. A command's failure or a
// session's error event may begin with a code (the program's list of them is
// ERROR_CODES, written from its own table): "AUTH_EXPIRED: 登录状态已失效，
// 请重新登录。", a bare "SESSION_REPLACED", or a device set-up refusal
// "AUDIO_DEVICE_SETUP_REQUIRED:kind:title:message". The player reads only a
// sentence: the one the program gave, or, where the code comes bare or with a
// diagnostic, the code's own sentence in texts.ts. What a page offers to mend
// it (a way to sign in, the devices screen, …) is chosen here by the code.
// Texts without a code that a page acts on are in PROGRAM_TEXTS.
import { ERROR_CODES, type ErrorCode } from "./records";
import { T } from "./texts";

// A leading upper-case word: a code of ours or of the translation service.
const LEADING_CODE = /^([A-Z][A-Z0-9_]{2,})(?::|$)/;
const DEVICE_SETUP = /^AUDIO_DEVICE_SETUP_REQUIRED:([a-z]+):([^:]*):(.*)$/s;
const KNOWN = new Set<string>(ERROR_CODES);

// Codes whose text after the code is a diagnostic (a close code, a reason
// word, a socket's own words), not the player's sentence.
const DIAGNOSTIC_DETAIL: ReadonlySet<ErrorCode> = new Set(["CONNECTION_LOST", "RATE_LIMITED", "SEND_FAILED"]);

// Where the player can mend what a code says.
export type ErrorFix = "sign-in" | "devices" | "check" | "settings" | "about";
const FIX_OF_CODE: Partial<Record<ErrorCode, ErrorFix>> = {
  AUTH_EXPIRED: "sign-in",
  SESSION_REVOKED: "sign-in",
  MIC_CAPTURE_FAILED: "devices",
  CABLE_CAPTURE_FAILED: "devices",
  TTS_OUTPUT_FAILED: "devices",
  AUDIO_DEVICES_LOST: "devices",
  GAME_AUDIO_CAPTURE_FAILED: "check",
  PTT_HOTKEY_FAILED: "settings",
  HISTORY_HOTKEY_FAILED: "settings",
  TTS_REPLAY_HOTKEY_FAILED: "settings",
  NO_TRANSLATION_CHANNEL: "settings",
  CLIENT_UPDATE_REQUIRED: "about",
};

// Codes whose error ends the session: the one to tell as the reason it ended.
const ENDS_SESSION: ReadonlySet<ErrorCode> = new Set([
  "AUDIO_DEVICES_LOST",
  "SESSION_REVOKED",
  "SESSION_REPLACED",
  "OVERLAY_WINDOW_FAILED",
  "STARTUP_CONNECT_FAILED",
  "CLIENT_UPDATE_REQUIRED",
  "LOCAL_READING_FAILED",
  "GAME_AUDIO_CAPTURE_FAILED",
  "NO_TRANSLATION_CHANNEL",
]);

export function endsSession(code: ErrorCode | null): boolean {
  return code !== null && ENDS_SESSION.has(code);
}

export interface ReadError {
  // The code the text began with, one of ours; null for none or another's.
  code: ErrorCode | null;
  // What the player reads.
  text: string;
  fix: ErrorFix | null;
}

export function rawText(error: unknown): string {
  return error instanceof Error ? error.message : String(error);
}

export function readError(error: unknown): ReadError {
  const raw = rawText(error);
  const setup = DEVICE_SETUP.exec(raw);
  if (setup) return { code: "AUDIO_DEVICE_SETUP_REQUIRED", text: `${setup[2]}：${setup[3]}`, fix: null };
  const word = LEADING_CODE.exec(raw)?.[1];
  if (!word) return { code: null, text: raw, fix: null };
  const rest = raw.slice(word.length).replace(/^:\s*/, "").trim();
  if (!KNOWN.has(word)) return { code: null, text: rest || T.errors.unknownCode, fix: null };
  const code = word as ErrorCode;
  const text = rest && !DIAGNOSTIC_DETAIL.has(code) ? rest : T.errors.codes[code];
  return { code, text, fix: FIX_OF_CODE[code] ?? null };
}

export function errorText(error: unknown): string {
  return readError(error).text;
}

// The code a failure's text begins with ("MIC_CAPTURE_FAILED"), or null.
export function errorCode(error: unknown): ErrorCode | null {
  return readError(error).code;
}

// Whether a command's failure or a session's error says that the stored login
// is gone or no longer taken: "AUTH_EXPIRED: …", "请先登录…" (nothing is
// stored), or the session's "SESSION_REVOKED".
export function saysLoginLost(error: unknown): boolean {
  return readError(error).fix === "sign-in" || programText(error) === "sign-in-first";
}

// The device kind of a set-up refusal ("microphone", "cable", "driver"), or null.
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
