// 设备检测: the three audio paths of a session tried before one starts. The
// chime on the chosen headphones and on the teammates' voice endpoint, and
// the chosen microphone heard back on the headphones with its level. The
// program runs one check at a time and reports it as "audio-check:event";
// every text shown here is the program's own, set as text.
import { signal } from "@preact/signals";
import { invoke, listen } from "../bridge";
import { errorText } from "../errors";
import { savedSettings } from "../main/state";
import { T } from "../texts";
import { Button, Section } from "../ui/controls";
import { showError } from "../ui/overlay";
import { GameAudioPicker } from "./game-audio";

export type Route = "cable" | "headphones" | "microphone";

export interface AudioCheckEvent {
  route: Route;
  state: "running" | "level" | "completed" | "stopped" | "error";
  level: number;
  message: string;
  remainingMs: number | null;
}

// The screen that started a route's check: its outcome is shown there,
// with the questions that screen asks about it, and not left on the other.
export type Owner = "guide" | "check";

interface RouteView {
  state: AudioCheckEvent["state"];
  level: number;
  message: string;
  remainingMs: number | null;
  owner: Owner;
}

export const views = signal<Partial<Record<Route, RouteView>>>({});
const owners: Partial<Record<Route, Owner>> = {};

function apply(e: AudioCheckEvent): void {
  const prev = views.value[e.route];
  // "level" events carry no message: the running text stays.
  // A failure's text is read as a command's failure is.
  const message = e.state === "level" ? (prev?.message ?? "") : e.state === "error" ? errorText(e.message) : e.message;
  const level = e.state === "level" ? e.level : 0;
  const owner = owners[e.route] ?? "check";
  views.value = { ...views.value, [e.route]: { state: e.state, level, message, remainingMs: e.remainingMs, owner } };
}

listen<AudioCheckEvent>("audio-check:event", apply).catch(showError);

export async function start(route: Route, command: string, args: Record<string, unknown> = {}, owner: Owner = "check"): Promise<void> {
  owners[route] = owner;
  try {
    await invoke(command, args);
  } catch (error) {
    views.value = { ...views.value, [route]: { state: "error", level: 0, message: errorText(error), remainingMs: null, owner } };
  }
}

// A route's check as `owner` sees it: one the other screen started shows
// only while it runs.
export function viewFor(route: Route, owner: Owner): RouteView | undefined {
  const v = views.value[route];
  if (!v || v.owner === owner) return v;
  return v.state === "running" || v.state === "level" ? v : undefined;
}

export async function stop(): Promise<void> {
  try {
    await invoke<boolean>("stop_audio_check");
  } catch (error) {
    showError(error);
  }
}

function Meter(props: { level: number }) {
  const percent = Math.round(Math.min(Math.max(props.level, 0), 1) * 100);
  return (
    <div class="check-meter" role="meter" aria-valuemin={0} aria-valuemax={100} aria-valuenow={percent} aria-label={T.check.level}>
      <div class="check-meter-fill" style={{ width: `${percent}%` }} />
    </div>
  );
}

export function Status(props: { route: Route; owner?: Owner }) {
  const v = viewFor(props.route, props.owner ?? "check");
  if (!v) return <p class="check-status check-idle">{T.check.idle}</p>;
  const running = v.state === "running" || v.state === "level";
  return (
    <div class={`check-status check-${running ? "running" : v.state}`} data-state={v.state}>
      <p class="check-message" data-check-message>
        {v.message}
      </p>
      {running && v.remainingMs !== null ? (
        <p class="check-remaining" data-remaining>
          {T.check.remaining(v.remainingMs)}
        </p>
      ) : null}
      {running ? <Meter level={v.level} /> : null}
    </div>
  );
}

export function running(route: Route): boolean {
  const s = views.value[route]?.state;
  return s === "running" || s === "level";
}

export function CheckScreen() {
  const s = savedSettings.value;
  const headphones = s?.headphoneDeviceName ?? "";
  const microphone = s?.micDeviceName ?? "";
  return (
    <div class="screen screen-check" data-screen="check">
      <h1 class="screen-title">{T.check.title}</h1>
      <div class="device-toolbar">
        <p class="device-note">{T.check.note}</p>
        <div class="check-actions">
          <Button data-action="open-sound-panel" onClick={() => void invoke("open_windows_sound_panel").catch(showError)}>
            {T.check.soundPanel}
          </Button>
        </div>
      </div>
      <Section title={T.check.headphones} id="check-headphones">
        <p class="check-device">{T.check.device(headphones)}</p>
        <Status route="headphones" />
        <div class="check-actions">
          <Button kind="primary" data-action="play-headphones"
            onClick={() => void start("headphones", "play_headphone_test_sound", { outputDeviceName: headphones })}>
            {T.check.playTone}
          </Button>
          {running("headphones") ? <Button data-action="stop-check" onClick={() => void stop()}>{T.check.stop}</Button> : null}
        </div>
      </Section>
      <Section title={T.check.cable} id="check-cable">
        <p class="check-device">{T.check.cableNote}</p>
        <Status route="cable" />
        <div class="check-actions">
          <Button kind="primary" data-action="play-cable" onClick={() => void start("cable", "play_vb_cable_test_sound")}>
            {T.check.playTone}
          </Button>
          {running("cable") ? <Button data-action="stop-check" onClick={() => void stop()}>{T.check.stop}</Button> : null}
        </div>
      </Section>
      <Section title={T.check.microphone} id="check-microphone">
        <p class="check-device">{T.check.device(microphone)}</p>
        <Status route="microphone" />
        <div class="check-actions">
          {running("microphone") ? (
            <Button data-action="stop-check" onClick={() => void stop()}>{T.check.stopMonitor}</Button>
          ) : (
            <Button kind="primary" data-action="start-monitor"
              onClick={() => void start("microphone", "start_microphone_monitor", { microphoneName: microphone, outputDeviceName: headphones })}>
              {T.check.startMonitor}
            </Button>
          )}
        </div>
      </Section>
      <GameAudioPicker />
    </div>
  );
}
