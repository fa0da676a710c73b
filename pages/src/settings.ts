// The settings record as get_settings and save_settings carry it, and the
// key capture reply. The program validates and repairs on save; the page
// sends what the user entered.
import { invoke } from "./bridge";

export interface Settings {
  foreignStreamer: boolean;
  cableDeviceName: string;
  micDeviceName: string;
  headphoneDeviceName: string;
  teammatePauseShortcut: string;
  overlayLockShortcut: string;
  pttVkCode: number;
  pttVkCode2: number;
  ttsReplayVkCode: number;
  historyToggleVkCode: number;
  screenshotTranslateVkCode: number;
  screenshotToggleVkCode: number;
  screenshotTranslateModifiers: number;
  screenshotToggleModifiers: number;
  meEnabled: boolean;
  cableEnabled: boolean;
  subtitleProfanityFilterEnabled: boolean;
  recognitionWordsEnabled: boolean;
  customBlockedWordsEnabled: boolean;
  customBlockedWords: string[];
  pttAutoCopyEnabled: boolean;
  ttsEnabled: boolean;
  ttsOutputToGame: boolean;
  ttsSynthesisVolume: number;
  ttsRate: number | null;
  streamerMode: boolean;
  streamerDualSubtitleEnabled: boolean;
  summaryContentEnabled: boolean;
  communicationLanguage: string;
  translationModel: string;
  translationRegion: string;
  uiLanguage: string;
  tutorialListenDone: boolean;
  tutorialHeadphoneCheckDone: boolean;
  tutorialMicCheckDone: boolean;
  tutorialCableCheckDone: boolean;
  tutorialGameAudioDone: boolean;
  tutorialWindowedDone: boolean;
  tutorialTeammateVolumeDone: boolean;
  featureTourDismissed: boolean;
  overlayWidth: number;
  overlayHeight: number;
  overlayFixedHeight: number | null;
  overlayScale: number;
  overlayOpacity: number;
  overlayCableColor: string;
  overlayMeColor: string;
}

export interface CapturedShortcut {
  shortcut?: string;
  vkCode: number;
  modifiers: number;
  label: string;
}

export function saveSettings(settings: Settings): Promise<Settings> {
  // foreignStreamer belongs to a running session, never to the page.
  const { foreignStreamer: _, ...record } = settings;
  return invoke<Settings>("save_settings", { settings: record });
}

export type CaptureKind = "key" | "combination" | "modifiers";

// A newcomer reads the screen before pressing: the recorder waits as long
// as the program allows.
export const CAPTURE_TIMEOUT_MS = 30000;

export function captureKeys(kind: CaptureKind): Promise<CapturedShortcut> {
  return invoke<CapturedShortcut>("capture_ptt_key", {
    timeoutMs: CAPTURE_TIMEOUT_MS,
    combination: kind === "combination",
    captureModifiers: kind === "modifiers",
  });
}
