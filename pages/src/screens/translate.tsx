// 翻译: start and stop a translation session, its status as the program
// words it, the live transcript from "translation:event" (the player's own
// lines and the teammates', a partial line replaced by its final one) and
// each session error in the player's words; a failed stream of the running
// session shows in the status line, and a session that ended by itself says
// why under it, with the way to mend it. Every text from the program or the
// service is set as text.
import { signal } from "@preact/signals";
import { useEffect, useState } from "preact/hooks";
import { openSignIn, signedInAs } from "../account/session";
import { invoke, listen } from "../bridge";
import {
  deviceSetupKind,
  endsSession,
  errorText,
  missingSetupSteps,
  programText,
  readError,
  saysLoginLost,
  type ErrorFix,
  type ReadError,
} from "../errors";
import { go } from "../main/navigation";
import {
  chooseGameAudioSource,
  gameAudioSource,
  gameAudioSourceLabel,
  refreshDevices,
  reloadSettings,
  saveSettingsPatch,
  startupDone,
  translationStatus,
  type TranslationStatus,
} from "../main/state";
import type { TranslationEvent } from "../records";
import { conditionStates, type Condition } from "../start-check";
import { T } from "../texts";
import { Button, Section, Select } from "../ui/controls";
import { showError } from "../ui/overlay";
import { openGuide, startView, stepOfName } from "./guide";

interface Line {
  key: number;
  source: string;
  text: string;
  translation: string;
  partial: boolean;
}

const lines = signal<Line[]>([]);
const errors = signal<({ key: number; source: string } & ReadError)[]>([]);
// Why the session ended when the player did not stop it: the error that
// ended it, else the last one it had.
const endReason = signal<ReadError | null>(null);
let stoppedByPlayer = false;
// A refusal of the start, with the ways to mend it. It goes once what it
// names holds again (the conditions the page can see), or at the next start.
interface Fix {
  label: string;
  name: string;
  run(): void;
}
interface Refusal {
  text: string;
  hint?: string;
  fixes: Fix[];
  resolved?(): boolean;
}
const refusal = signal<Refusal | null>(null);
const busy = signal<"starting" | "stopping" | null>(null);
// The streams of the running session that failed, by the code their error
// event begins with; the status line says so instead of "running".
const STREAM_OF_CODE: Record<string, string> = {
  MIC_CAPTURE_FAILED: "microphone",
  CABLE_CAPTURE_FAILED: "teammates",
  GAME_AUDIO_CAPTURE_FAILED: "teammates",
  TTS_OUTPUT_FAILED: "speech",
};
const STREAM_ORDER = ["microphone", "teammates", "speech"];
const lostStreams = signal<string[]>([]);
// When the status last said "running" with its elapsed seconds.
const runningSince = signal<number | null>(null);
let nextKey = 1;

function speaker(source: string): string {
  return source === "cable" ? T.translate.teammates : T.translate.me;
}

// Whether every one of `conditions` holds again. Only a condition the page
// itself saw failing when the start refused counts: where the page's view
// disagrees with the start's, the refusal stays until the next start.
function holding(conditions: Condition[]): () => boolean {
  const holds = () => {
    const v = startView.value;
    if (!v) return false;
    const states = conditionStates(v);
    return conditions.every((c) => states[c].holds);
  };
  const seenFailing = !holds();
  return () => seenFailing && holds();
}

const toGuide = (step: Condition | null): Fix => ({
  label: T.translate.toGuide(step ? T.guide.names[step] : T.guide.title),
  name: "to-guide",
  run: () => openGuide(step),
});

function refusalOf(error: unknown): Refusal {
  const text = errorText(error);
  const steps = missingSetupSteps(error);
  if (steps) {
    const named = steps.map(stepOfName).filter((c): c is Condition => c !== null);
    return { text, fixes: [toGuide(named[0] ?? null)], resolved: holding(named) };
  }
  const guided = (step: Condition, extra: Partial<Refusal> = {}): Refusal => ({
    text,
    fixes: [toGuide(step)],
    resolved: holding([step]),
    ...extra,
  });
  const kind = deviceSetupKind(error);
  if (kind === "cable") return guided("teammateDevice");
  if (kind === "driver")
    return guided("teammateDevice", { fixes: [{ label: T.translate.toDevices, name: "to-devices", run: () => void go("devices") }] });
  if (kind === "microphone")
    return { text, fixes: [{ label: T.translate.toDevices, name: "to-devices", run: () => void go("devices") }], resolved: holding(["micSelect"]) };
  const known = programText(error);
  if (known === "no-channel") return guided("channels");
  if (known === "pause-key-unbound") return guided("pauseKey");
  if (known === "cable-unavailable")
    return guided("cable", { fixes: [{ label: T.translate.toCable, name: "to-cable", run: () => void go("cable") }, toGuide("cable")] });
  if (known === "voice-endpoint-unavailable") {
    const toHeadphones: Fix = {
      label: T.guide.voiceToHeadphones,
      name: "voice-to-headphones",
      run: () => void saveSettingsPatch({ ttsOutputToGame: false }).catch(showError),
    };
    return guided("voice", { hint: T.translate.ownDriverHint, fixes: [toHeadphones, toGuide("voice")] });
  }
  if (known === "ptt-key-unbound") return guided("pttKey");
  if (saysLoginLost(error))
    return { text, fixes: [{ label: T.translate.toSignIn, name: "to-sign-in", run: openSignIn }], resolved: () => signedInAs.value !== null };
  if (known === "audio-source-unchosen")
    return { text, fixes: [{ label: T.translate.toCheck, name: "to-check", run: () => void go("check") }], resolved: () => gameAudioSource.value !== null };
  return { text, fixes: [] };
}

function adopt(status: TranslationStatus): void {
  translationStatus.value = status;
  if (!status.running) lostStreams.value = [];
  runningSince.value = status.state === "running" ? Date.now() - status.elapsedSeconds * 1000 : null;
}

function apply(e: TranslationEvent): void {
  switch (e.kind) {
    case "status": {
      const prev = translationStatus.value;
      const state = e.state ?? prev.state;
      const title = state === "running" ? "翻译进行中" : state === "connecting" ? "正在连接" : "准备就绪";
      translationStatus.value = { ...prev, running: !!e.running, state, title, message: e.message };
      if (state === "running" && runningSince.value === null) runningSince.value = Date.now();
      if (state !== "running") runningSince.value = null;
      if (!e.running) lostStreams.value = [];
      break;
    }
    case "subtitle":
    case "subtitle_partial": {
      const line: Line = {
        key: nextKey++,
        source: e.source,
        text: e.displayEn ?? e.en,
        translation: e.zh,
        partial: e.kind === "subtitle_partial",
      };
      const kept = lines.value.filter((l) => !(l.partial && l.source === e.source));
      lines.value = [...kept, line].slice(-200);
      break;
    }
    case "subtitle_clear":
      lines.value = lines.value.filter((l) => !(l.partial && l.source === e.source));
      break;
    case "error": {
      const read = readError(e.message);
      errors.value = [...errors.value, { key: nextKey++, source: e.source, ...read }].slice(-50);
      const stream = STREAM_OF_CODE[read.code ?? ""];
      if (stream && e.running !== false && !lostStreams.value.includes(stream))
        lostStreams.value = STREAM_ORDER.filter((s) => s === stream || lostStreams.value.includes(s));
      if (!stoppedByPlayer && (endsSession(read.code) || !endsSession(endReason.value?.code ?? null)))
        endReason.value = read;
      break;
    }
  }
}

listen<TranslationEvent>("translation:event", apply).catch(showError);

export async function startTranslation(sceneId: string): Promise<void> {
  refusal.value = null;
  busy.value = "starting";
  try {
    lines.value = [];
    errors.value = [];
    lostStreams.value = [];
    endReason.value = null;
    stoppedByPlayer = false;
    await startupDone;
    // The teammates' voice from the source chosen on the check screen, if any.
    adopt(await invoke<TranslationStatus>("start_translation", { sceneId, gameAudioSource: gameAudioSource.value }));
  } catch (error) {
    // The page's view of the settings and the devices is what tells when the
    // cause is gone: taken afresh, as the start took them. A device change
    // told just before (the own driver's endpoints gone, say) may not have
    // reached the lists yet, and a refusal made on them would never go.
    await Promise.all([reloadSettings(), refreshDevices().catch(showError)]);
    refusal.value = refusalOf(error);
  } finally {
    busy.value = null;
  }
}

async function stopTranslation(): Promise<void> {
  busy.value = "stopping";
  stoppedByPlayer = true;
  endReason.value = null;
  try {
    adopt(await invoke<TranslationStatus>("stop_translation"));
  } catch (error) {
    refusal.value = refusalOf(error);
  } finally {
    busy.value = null;
  }
}

// The program's own idle sentence names the guide in English; the page says
// it in its own words. Any other idle message (why a session ended) stays.
function statusLine(s: TranslationStatus): string {
  if (s.state === "idle" && (!s.message || programText(s.message) === "translation-idle")) return T.translate.idle;
  if (s.running && lostStreams.value.length)
    return T.translate.streamsLost(lostStreams.value.map((name) => T.translate.streamNames[name]));
  return s.message;
}

function Elapsed() {
  const [, tick] = useState(0);
  useEffect(() => {
    const t = setInterval(() => tick((n) => n + 1), 1000);
    return () => clearInterval(t);
  }, []);
  const since = runningSince.value;
  if (since === null) return null;
  return <p class="translate-elapsed">{T.translate.elapsed(Math.max(0, Math.floor((Date.now() - since) / 1000)))}</p>;
}

const FIX_LABELS: Record<ErrorFix, () => string> = {
  "sign-in": () => T.translate.toSignIn,
  devices: () => T.translate.toDevices,
  check: () => T.translate.toCheck,
  settings: () => T.translate.toSettings,
  about: () => T.translate.toAbout,
};
function mend(fix: ErrorFix): void {
  if (fix === "sign-in") openSignIn();
  else void go(fix);
}

// Why a session that the player did not stop has ended, once it has.
function EndReason() {
  const r = endReason.value;
  if (!r || translationStatus.value.running) return null;
  return (
    <div class="translate-refusal">
      <p class="field-error" role="alert" data-testid="session-end-reason" data-code={r.code ?? ""}>
        {r.text}
      </p>
      {r.fix ? (
        <div class="check-actions">
          <Button data-action={`mend-${r.fix}`} onClick={() => mend(r.fix!)}>
            {FIX_LABELS[r.fix]()}
          </Button>
        </div>
      ) : null}
    </div>
  );
}

function RefusalLine() {
  const r = refusal.value;
  if (!r || r.resolved?.()) return null;
  return (
    <div class="translate-refusal">
      <p class="field-error" role="alert" data-testid="translation-refusal">
        {r.text}
      </p>
      {r.hint ? <p class="field-hint" data-testid="refusal-hint">{r.hint}</p> : null}
      {r.fixes.length ? (
        <div class="check-actions">
          {r.fixes.map((f) => (
            <Button key={f.name} data-action={f.name} onClick={f.run}>
              {f.label}
            </Button>
          ))}
        </div>
      ) : null}
    </div>
  );
}

export function TranslateScreen() {
  const [scene, setScene] = useState("valorant");
  const s = translationStatus.value;
  return (
    <div class="screen screen-translate" data-screen="translate">
      <h1 class="screen-title">{T.translate.title}</h1>
      <p class="device-note">{T.translate.note}</p>
      <Section title={s.title} id="translate-status">
        <div class="translate-status" data-testid="translation-status" data-state={s.state}>
          <p class="translate-message" data-status-message>
            {statusLine(s)}
          </p>
          <Elapsed />
        </div>
        {s.running ? null : (
          <Select label={T.translate.scene} name="sceneId" value={scene} options={T.translate.scenes} onChange={setScene} />
        )}
        <p class="translate-source" data-testid="game-audio-source">
          {T.translate.source(gameAudioSource.value ? gameAudioSourceLabel.value : null)}
        </p>
        {gameAudioSource.value && !s.running ? (
          <div class="check-actions">
            <Button data-action="clear-source" onClick={() => chooseGameAudioSource(null, null)}>
              {T.translate.useCable}
            </Button>
          </div>
        ) : null}
        <div class="check-actions">
          {s.running ? (
            <Button kind="danger" data-action="stop-translation" disabled={busy.value !== null} onClick={() => void stopTranslation()}>
              {busy.value === "stopping" ? T.translate.stopping : T.translate.stop}
            </Button>
          ) : (
            <Button kind="primary" data-action="start-translation" disabled={busy.value !== null} onClick={() => void startTranslation(scene)}>
              {busy.value === "starting" ? T.translate.starting : T.translate.start}
            </Button>
          )}
        </div>
        {/* Below the button, so that a refusal coming or going never moves it. */}
        <RefusalLine />
        <EndReason />
      </Section>
      <Section title={T.translate.transcript} id="translate-transcript">
        {lines.value.length === 0 ? <p class="check-idle">{T.translate.empty}</p> : null}
        <ol class="transcript" data-testid="transcript">
          {lines.value.map((l) => (
            <li key={l.key} class={`transcript-line${l.partial ? " transcript-partial" : ""}`} data-source={l.source}
              data-partial={l.partial ? "true" : "false"}>
              <span class="transcript-speaker">{speaker(l.source)}</span>
              <span class="transcript-text">{l.text}</span>
              {l.translation ? <span class="transcript-translation">{l.translation}</span> : null}
            </li>
          ))}
        </ol>
      </Section>
      {errors.value.length ? (
        <Section title={T.translate.errors} id="translate-errors">
          <ul class="translate-errors" data-testid="session-errors">
            {errors.value.map((e) => (
              <li key={e.key} data-source={e.source} data-code={e.code ?? ""}>
                {e.text}
              </li>
            ))}
          </ul>
        </Section>
      ) : null}
    </div>
  );
}
