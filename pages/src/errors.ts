// The one place that reads the program's failures. A command's failure or a
// session's error event may begin with a code (the program's list of them is
// ERROR_CODES, written from its own table): "AUTH_EXPIRED: 登录状态已失效，
// 请重新登录。", a bare "SESSION_REPLACED", or a device set-up refusal
// "AUDIO_DEVICE_SETUP_REQUIRED:kind:title:message". The player reads only a
// sentence: the one the program gave, or, where the code comes bare or with a
// diagnostic, the code's own sentence in texts.ts. What a page offers to mend
// it (a way to sign in, the devices screen, …) is chosen here by the code.
// Texts without a code that a page acts on are in PROGRAM_TEXTS. A system's
// own words (the C library's, an audio layer's HRESULT, an exit code) are
// said in ours, with the program's sentences for them (SYSTEM_ERROR_SENTENCES
// and HRESULT_SENTENCES, written from its tables); the raw text goes to the
// client's log once.
import { invoke } from "./bridge";
import { ERROR_CODES, HRESULT_OTHER, HRESULT_SENTENCES, SYSTEM_ERROR_SENTENCES, type ErrorCode } from "./records";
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
  if (!word) return { code: null, text: ourWords(raw) ?? raw, fix: null };
  const rest = raw.slice(word.length).replace(/^:\s*/, "").trim();
  if (!KNOWN.has(word)) return { code: null, text: rest || T.errors.unknownCode, fix: null };
  const code = word as ErrorCode;
  const text = rest && !DIAGNOSTIC_DETAIL.has(code) ? ourWords(rest) ?? rest : T.errors.codes[code];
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

// ---- a system's own words -------------------------------------------------

// A character of ours: a text with one is a sentence of the program's.
const OURS = /[\u3000-\u303f\u3400-\u9fff\uff00-\uffef]/;
const HRESULT = /\(0x([0-9A-Fa-f]{8})\)/;
const EXIT_CODE = /^exit code: (-?\d+)$/;
// Longest first: "Too many open files in system" before "Too many open files".
const C_TEXTS = [...SYSTEM_ERROR_SENTENCES].sort((a, b) => b[0].length - a[0].length);

const logged = new Set<string>();
// The system's own text behind words the player read, once in the client's log.
function keepForLog(raw: string): void {
  if (logged.has(raw)) return;
  logged.add(raw);
  invoke("record_diagnostic_event", { kind: "system_text_shown", message: raw }).catch(() => undefined);
}

// A system's text in a sentence of ours: an audio layer's "… (0x88890010)",
// the C library's words for an error number anywhere in it ("create …:
// Permission denied"), a program's "exit code: 1". Null for a text that is
// none of these.
export function systemSentence(raw: string): string | null {
  const hr = HRESULT.exec(raw);
  const exit = EXIT_CODE.exec(raw.trim());
  const said = hr
    ? (HRESULT_SENTENCES[hr[1].toUpperCase()] ?? HRESULT_OTHER)
    : (C_TEXTS.find(([text]) => raw.includes(text))?.[1] ?? (exit ? T.errors.exitCode(exit[1]) : null));
  if (said) keepForLog(raw);
  return said;
}

// A text as the player reads it: one of ours stays, except that a system's
// text after its last "：" is said in our words ("启动失败：Permission
// denied。" becomes "启动失败：没有权限访问这个文件或文件夹。"); a system's
// whole text is its sentence. Null for a system's text we have no words for.
export function ourWords(text: string): string | null {
  if (!OURS.test(text)) return systemSentence(text);
  const at = text.lastIndexOf("：");
  if (at < 0) return text;
  const stop = text.endsWith("。") ? "。" : "";
  const tail = text.slice(at + 1, text.length - stop.length);
  if (OURS.test(tail)) return text;
  const said = systemSentence(tail);
  return said ? `${text.slice(0, at + 1)}${said}${stop}` : text;
}

// Why a device's identity could not be told. The endpoint layer names the
// step that failed in its own words ("Core Audio parent registry: 2", "PnP
// locate adapter: 13"), with the failed call's HRESULT where there is one;
// a text of the program's stays.
export function identityText(raw: string): string {
  if (OURS.test(raw) && !raw.startsWith("Core Audio")) return ourWords(raw) ?? raw;
  keepForLog(raw);
  const step = T.errors.identitySteps.find(([start]) => raw.startsWith(start))?.[1] ?? T.errors.identityOther;
  const why = HRESULT.test(raw) ? systemSentence(raw) : null;
  return why ? `${step}（${why}）` : step;
}
