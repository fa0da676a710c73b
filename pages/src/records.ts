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
