// The main page's view of the client, held in signals and fed only by
// command replies and events.
import { signal } from "@preact/signals";
import { adoptSession, sessionChanges, type AuthState } from "../account/session";
import { invoke, listen } from "../bridge";
import type { RuntimeStatus, TranslationStatus, VbCableStatus } from "../records";
import { saveSettings, type Settings } from "../settings";
import { T } from "../texts";
import { showError } from "../ui/overlay";

// Where the teammates' voice comes from when it is not the cable; chosen on
// the device-check screen and handed to a session's start.
export type GameAudioSource = { kind: "system" } | { kind: "process"; pid: number; startedAt: string };
// The choice is kept in the page's storage so that a reload or a restart
// keeps it; the client keeps none. A process that has ended since is
// refused by the start with the client's own text.
const SOURCE_KEY = "tessarin.gameAudioSource";

function storedSource(): { source: GameAudioSource; label: string } | null {
  try {
    const kept = JSON.parse(window.localStorage.getItem(SOURCE_KEY) ?? "null") as unknown;
    if (!kept || typeof kept !== "object") return null;
    const { source, label } = kept as { source?: Partial<GameAudioSource> & { pid?: unknown; startedAt?: unknown }; label?: unknown };
    if (typeof label !== "string" || !source) return null;
    if (source.kind === "system") return { source: { kind: "system" }, label };
    if (source.kind === "process" && Number.isSafeInteger(source.pid) && typeof source.startedAt === "string")
      return { source: { kind: "process", pid: source.pid as number, startedAt: source.startedAt }, label };
  } catch {
    // Unreadable or unavailable storage: nothing was chosen.
  }
  return null;
}

const kept = storedSource();
export const gameAudioSource = signal<GameAudioSource | null>(kept?.source ?? null);
// How the chosen source was shown in the picker, for the translation screen.
export const gameAudioSourceLabel = signal<string | null>(kept?.label ?? null);

export function chooseGameAudioSource(source: GameAudioSource | null, label: string | null): void {
  gameAudioSource.value = source;
  gameAudioSourceLabel.value = label;
  try {
    if (source && label !== null) window.localStorage.setItem(SOURCE_KEY, JSON.stringify({ source, label }));
    else window.localStorage.removeItem(SOURCE_KEY);
  } catch {
    // Storage refused: the choice lasts as long as the page.
  }
}

export type { EndpointRef, RuntimeStatus, TranslationStatus } from "../records";
// The virtual cable as the program reports it after one recovery step.
export type CableStatus = VbCableStatus;

export interface AudioDevice {
  index: number;
  name: string;
  hostApi: string;
  channels: number;
  rate: number;
  // Output lists only.
  isDefault?: boolean;
  isVbCable: boolean;
  audioRole: "send" | "receive" | null;
  endpointId: string;
  identityError: string | null;
}

const IDLE: TranslationStatus = {
  running: false,
  teammatePaused: false,
  state: "idle",
  title: "准备就绪",
  message: "",
  elapsedSeconds: 0,
};

export const translationStatus = signal<TranslationStatus>(IDLE);

interface Bootstrap {
  edition: string;
  brandName: string;
  settings: Settings;
  session: AuthState;
  audioDevices: AudioDevice[];
  outputAudioDevices: AudioDevice[];
  cable: CableStatus;
  translation?: TranslationStatus;
}

export const identity = signal<{ name: string; version: string } | null>(null);
export const runtime = signal<RuntimeStatus | null>(null);
export const edition = signal<string | null>(null);
export const devLogEnabled = signal<boolean | null>(null);
// The record as the program last gave it (bootstrap, get_settings, save).
export const savedSettings = signal<Settings | null>(null);
export const inputDevices = signal<AudioDevice[]>([]);
export const outputDevices = signal<AudioDevice[]>([]);
// False until the first lists arrived: an empty list before that says
// nothing about the machine.
export const devicesKnown = signal(false);
export const cableStatus = signal<CableStatus | null>(null);

let devicesAsked = 0;

// Both lists afresh; a reply overtaken by a later request is dropped.
export async function refreshDevices(): Promise<void> {
  const asked = ++devicesAsked;
  const [inputs, outputs] = await Promise.all([
    invoke<AudioDevice[]>("list_audio_devices"),
    invoke<AudioDevice[]>("list_output_audio_devices"),
  ]);
  if (asked !== devicesAsked) return;
  inputDevices.value = inputs;
  outputDevices.value = outputs;
  devicesKnown.value = true;
}

// The program tells of every change the sound server announces.
listen("audio-devices-changed", () => void refreshDevices().catch(showError)).catch(showError);

async function settle<T>(work: Promise<T>, use: (value: T) => void): Promise<void> {
  try {
    use(await work);
  } catch (error) {
    showError(error);
  }
}

export async function reloadSettings(): Promise<void> {
  await settle(invoke<Settings>("get_settings"), (s) => (savedSettings.value = s));
}

// Saves the stored record with some fields changed. Some failures come after
// the record was written: what is stored is read back before the error goes on.
export async function saveSettingsPatch(patch: Partial<Settings>): Promise<void> {
  const base = savedSettings.value ?? (await invoke<Settings>("get_settings"));
  try {
    savedSettings.value = await saveSettings({ ...base, ...patch });
  } catch (error) {
    await reloadSettings();
    throw error;
  }
}

// Settles once bootstrap has answered or failed. Its device check may
// repair the stored settings, and a translation started before that would
// read them unrepaired: the start waits for it.
let startupSettled: () => void = () => undefined;
export const startupDone = new Promise<void>((resolve) => (startupSettled = resolve));

// Everything the first screen needs; each part shows its own failure.
export async function loadClientState(): Promise<void> {
  const asked = sessionChanges();
  await Promise.all([
    settle(Promise.all([invoke<string>("plugin:app|name"), invoke<string>("plugin:app|version")]), ([name, version]) => {
      identity.value = { name, version };
    }),
    settle(invoke<RuntimeStatus>("webview_runtime_status"), (r) => (runtime.value = r)),
    settle(invoke<boolean>("dev_log_enabled"), (on) => (devLogEnabled.value = on)),
    // bootstrap checks the devices and the cable and may repair the
    // settings; without it the stored settings are still shown.
    invoke<Bootstrap>("bootstrap").then(
      (b) => {
        edition.value = b.edition;
        savedSettings.value = b.settings;
        // A change told meanwhile brought newer lists.
        if (!devicesKnown.value) {
          inputDevices.value = b.audioDevices;
          outputDevices.value = b.outputAudioDevices;
          devicesKnown.value = true;
        }
        cableStatus.value = b.cable;
        if (b.translation) translationStatus.value = b.translation;
        void adoptSession(b.session, asked);
      },
      async (error) => {
        showError(error);
        await Promise.all([reloadSettings(), refreshDevices().catch(showError)]);
      },
    ).finally(() => startupSettled()),
  ]);
}

// The quit confirmation, asked for from the title bar and the about screen.
export const quitAsked = signal(false);

export function runtimeText(r: RuntimeStatus | null): string {
  if (!r) return T.loading;
  if (!r.installedVersion) return T.start.runtimeMissing;
  return r.meetsTarget ? T.start.runtimeOk(r.installedVersion) : T.start.runtimeOld(r.installedVersion, r.targetVersion);
}
