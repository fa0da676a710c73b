// What a user reads of a command's failure. Some texts begin with a code
// that the pages act on ("AUTH_EXPIRED: …", see saysLoginLost); the user
// sees only the message.
// A device set-up refusal ("AUDIO_DEVICE_SETUP_REQUIRED:kind:title:message")
// reads as its title and message.

const CODE = /^[A-Z][A-Z0-9_]{2,}: /;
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

// Whether a command's failure or a session's error says that the stored login
// is gone or no longer taken: "AUTH_EXPIRED: …", "请先登录…" (nothing is
// stored), or the session's "SESSION_REVOKED".
export function saysLoginLost(text: string): boolean {
  return /^AUTH_EXPIRED\b/.test(text) || text.startsWith("请先登录") || text === "SESSION_REVOKED";
}

// The device kind of a set-up refusal ("microphone", "cable"), or null.
export function deviceSetupKind(error: unknown): string | null {
  return DEVICE_SETUP.exec(rawText(error))?.[1] ?? null;
}
