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

export const SYSTEM_ERROR_SENTENCES: readonly (readonly [string, string])[] = [
  ["Permission denied", "没有权限访问这个文件或文件夹"],
  ["Operation not permitted", "系统不允许这项操作，可能是权限不足或文件被锁定"],
  ["No space left on device", "磁盘空间不足"],
  ["Disk quota exceeded", "磁盘配额已用完"],
  ["Read-only file system", "磁盘是只读的，不能写入"],
  ["No such file or directory", "找不到这个文件或文件夹"],
  ["Not a directory", "路径中有一项不是文件夹"],
  ["Is a directory", "这里是一个文件夹，不是文件"],
  ["File exists", "同名的文件或文件夹已经存在"],
  ["Directory not empty", "文件夹不是空的"],
  ["Device or resource busy", "文件正被其他程序使用"],
  ["Text file busy", "文件正被其他程序使用"],
  ["File name too long", "文件名或路径太长"],
  ["Too many levels of symbolic links", "路径中有符号链接，已拒绝访问"],
  ["Input/output error", "磁盘读写出错"],
  ["File too large", "文件太大"],
  ["Too many open files", "打开的文件太多"],
  ["Too many open files in system", "打开的文件太多"],
  ["Cannot allocate memory", "内存不足"],
  ["Invalid cross-device link", "不能跨磁盘移动文件"],
  ["No such device or address", "这个设备或文件不可用"],
  ["No such device", "这个设备不可用"],
  ["Resource temporarily unavailable", "系统资源暂时不足，请稍后重试"],
  ["Invalid argument", "参数无效"],
  ["Exec format error", "这个文件不是能运行的程序"],
  ["No such process", "找不到这个进程"],
  ["Broken pipe", "连接已断开"],
  ["Connection reset by peer", "连接被对方断开"],
  ["Connection refused", "连接被拒绝"],
  ["Connection timed out", "连接超时"],
];

export const HRESULT_SENTENCES: Readonly<Record<string, string>> = {
  "88890010": "声音服务已停止",
  "88890004": "设备已断开或被移除",
  "80070490": "找不到这个设备",
  "80070005": "没有权限使用这个设备",
  "8889000A": "设备正被其他程序独占",
  "88890008": "设备不支持这种声音格式",
};

export const HRESULT_OTHER = "设备出错";
