// The records the program sends the pages, as the program's field tables
// write them. Written by tools/page_records.cpp; do not edit:
// `cmake --build build --target page-records` writes it again.

export interface RuntimeStatus {
  installedVersion: string | null;
  targetVersion: string;
  meetsTarget: boolean;
}

export interface EndpointRef {
  deviceId: string;
  friendlyName: string;
}

export interface VbCableStatus {
  installed: boolean;
  driverPresent: boolean;
  endpointsConfigurable: boolean;
  renderPresent: boolean;
  renderActive: boolean;
  capturePresent: boolean;
  captureActive: boolean;
  wasapiCaptureAvailable: boolean;
  usable: boolean;
  listenConfigured: boolean;
  listenTargetSafe: boolean;
  safeRenderEndpoints: EndpointRef[];
  installerBundled: boolean;
  installerPath: string;
  recoveryPhase: string;
  installerRunning: boolean;
  installState: string;
  nextAction: string;
  identityEvidence: string[];
  identityProbeErrors: string[];
  repairAttempted: boolean;
  configurationFailed: boolean;
  lastError: string;
  message: string;
}

export interface AuthState {
  signedIn: boolean;
  email: string;
  role: string;
  rememberPassword: boolean;
  rememberedPassword: string;
}

export interface TranslationStatus {
  running: boolean;
  teammatePaused: boolean;
  state: string;
  title: string;
  message: string;
  elapsedSeconds: number;
}

export interface TranslationEvent {
  kind: string;
  state?: string;
  source: string;
  en: string;
  displayEn?: string;
  zh: string;
  message: string;
  running?: boolean;
  turnId?: string;
  clientTurnSeq?: number;
  timing?: unknown;
}

export const ERROR_CODES = [
  "AUTH_EXPIRED",
  "AUTH_SESSION_CHANGED",
  "PHONE_NOT_REGISTERED",
  "AUDIO_DEVICE_SETUP_REQUIRED",
  "CABLE_CAPTURE_FAILED",
  "GAME_AUDIO_CAPTURE_FAILED",
  "MIC_CAPTURE_FAILED",
  "TTS_OUTPUT_FAILED",
  "OVERLAY_WINDOW_FAILED",
  "STARTUP_CONNECT_FAILED",
  "PTT_HOTKEY_FAILED",
  "HISTORY_HOTKEY_FAILED",
  "TTS_REPLAY_HOTKEY_FAILED",
  "HISTORY_TOGGLE_FAILED",
  "SEND_FAILED",
  "LOCAL_READING_FAILED",
  "CONNECTION_LOST",
  "RATE_LIMITED",
  "AUDIO_DEVICES_LOST",
  "SESSION_REVOKED",
  "SESSION_REPLACED",
  "CONNECT_FAILED",
  "NO_TRANSLATION_CHANNEL",
  "IDLE_TIMEOUT",
  "WS_RECONNECT_LIMIT",
  "PTT_COMMIT_TIMEOUT",
  "PTT_COMMIT_QUEUE_FAILED",
  "CLIENT_UPDATE_REQUIRED",
  "ME_REQUEST_COOLDOWN",
  "ME_REQUEST_BUSY",
  "INTERNAL",
] as const;

export type ErrorCode = (typeof ERROR_CODES)[number];
