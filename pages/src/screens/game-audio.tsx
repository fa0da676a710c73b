// 游戏声音来源: where the teammates' voice is taken from when it is not the
// virtual cable — the whole system output, or one application the user picks
// from its window. Titles and process names come from other programs and are
// only ever set as text.
import type { ComponentChildren } from "preact";
import { signal } from "@preact/signals";
import { invoke } from "../bridge";
import { errorText } from "../errors";
import { chooseGameAudioSource, gameAudioSource, type GameAudioSource } from "../main/state";
import { T } from "../texts";
import { Button, Section } from "../ui/controls";

export interface AudioSourceProcess {
  pid: number;
  name: string;
  windowTitle: string;
  startedAt: string;
  icon: string | null;
}

interface Capability {
  windowsBuild: number;
  processSupported: boolean;
  processes: AudioSourceProcess[];
}

const capability = signal<Capability | null>(null);
const loading = signal(false);
const error = signal<string | null>(null);

async function refresh(): Promise<void> {
  loading.value = true;
  error.value = null;
  try {
    capability.value = await invoke<Capability>("list_game_audio_sources");
  } catch (e) {
    error.value = errorText(e);
  } finally {
    loading.value = false;
  }
}

function same(a: GameAudioSource | null, b: GameAudioSource): boolean {
  if (!a || a.kind !== b.kind) return false;
  return a.kind === "system" || (b.kind === "process" && a.pid === b.pid && a.startedAt === b.startedAt);
}

function Choice(props: { source: GameAudioSource; children: ComponentChildren; label: string }) {
  const chosen = same(gameAudioSource.value, props.source);
  return (
    <li class={`source-item${chosen ? " source-chosen" : ""}`} data-chosen={chosen ? "true" : undefined}>
      {props.children}
      <Button kind={chosen ? "primary" : "secondary"} aria-pressed={chosen} aria-label={props.label}
        data-action="choose-source" onClick={() => chooseGameAudioSource(props.source, props.label)}>
        {chosen ? T.gameAudio.chosen : T.gameAudio.choose}
      </Button>
    </li>
  );
}

export function GameAudioPicker() {
  const c = capability.value;
  const system: GameAudioSource = { kind: "system" };
  return (
    <Section title={T.gameAudio.title} id="check-game-audio">
      <p class="check-device">{T.gameAudio.note}</p>
      <div class="check-actions">
        <Button data-action="refresh-sources" disabled={loading.value} onClick={() => void refresh()}>
          {loading.value ? T.gameAudio.loading : T.gameAudio.refresh}
        </Button>
      </div>
      {error.value ? <p class="field-error" role="alert" data-source-error>{error.value}</p> : null}
      <ul class="source-list" data-sources>
        <Choice source={system} label={T.gameAudio.system}>
          <span class="source-icon source-icon-blank" aria-hidden="true" />
          <span class="source-text">
            <span class="source-title">{T.gameAudio.system}</span>
          </span>
        </Choice>
        {c?.processes.map((p) => (
          <Choice key={`${p.pid}-${p.startedAt}`} source={{ kind: "process", pid: p.pid, startedAt: p.startedAt }}
            label={p.windowTitle || p.name}>
            {p.icon ? <img class="source-icon" src={p.icon} alt="" /> : <span class="source-icon source-icon-blank" aria-hidden="true" />}
            <span class="source-text" data-pid={String(p.pid)}>
              <span class="source-title" data-source-title>{p.windowTitle}</span>
              <span class="source-process" data-source-process>{T.gameAudio.process(p.name, p.pid)}</span>
            </span>
          </Choice>
        ))}
      </ul>
      {c && !c.processSupported ? <p class="check-device" data-unsupported>{T.gameAudio.unsupported}</p> : null}
      {c && c.processSupported && c.processes.length === 0 ? <p class="check-device">{T.gameAudio.empty}</p> : null}
    </Section>
  );
}
