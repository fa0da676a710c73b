// 赛事: the schedule from the community statistics site, fetched through the
// program. Leaving the screen cancels a fetch still running; an empty reply
// (the site has nothing) shows an empty state.
import { signal } from "@preact/signals";
import { useEffect } from "preact/hooks";
import { invoke } from "../bridge";
import { errorText } from "../errors";
import { T } from "../texts";
import { Button, Section } from "../ui/controls";

// The statistics site's schedule, on the host the program is built to allow.
export const SCHEDULE_URL = "https://stats.esports.test/esports/schedule";

interface Match {
  id?: string;
  start?: string;
  league?: string;
  teams?: string[];
}

type ScheduleState =
  | { kind: "loading" }
  | { kind: "empty" }
  | { kind: "error"; text: string }
  | { kind: "ready"; matches: Match[] };

const schedule = signal<ScheduleState>({ kind: "loading" });
let generation = 0;

function readSchedule(text: string): ScheduleState {
  if (text === "") return { kind: "empty" };
  try {
    const value = JSON.parse(text) as { matches?: unknown };
    if (!Array.isArray(value.matches)) return { kind: "error", text: T.esports.unreadable };
    const matches = value.matches.filter((m): m is Match => typeof m === "object" && m !== null);
    return matches.length === 0 ? { kind: "empty" } : { kind: "ready", matches };
  } catch {
    return { kind: "error", text: T.esports.unreadable };
  }
}

async function load(): Promise<void> {
  const mine = ++generation;
  schedule.value = { kind: "loading" };
  try {
    const text = await invoke<string>("esports_fetch", { url: SCHEDULE_URL });
    if (mine === generation) schedule.value = readSchedule(text);
  } catch (error) {
    if (mine === generation) schedule.value = { kind: "error", text: errorText(error) };
  }
}

function when(start?: string): string {
  if (!start) return "";
  const d = new Date(start);
  return Number.isNaN(d.getTime())
    ? start
    : d.toLocaleString("zh-CN", { month: "long", day: "numeric", hour: "2-digit", minute: "2-digit" });
}

export function EsportsScreen() {
  useEffect(() => {
    void load();
    return () => {
      // A reply after leaving is dropped; the program stops the transfer.
      generation++;
      void invoke("esports_cancel_requests").catch(() => undefined);
    };
  }, []);
  const s = schedule.value;
  return (
    <div class="screen screen-esports" data-screen="esports">
      <h1 class="screen-title">{T.esports.title}</h1>
      <Section title={T.esports.schedule}>
        {s.kind === "loading" ? <p class="field-hint" data-esports-loading>{T.esports.loading}</p> : null}
        {s.kind === "empty" ? <p class="check-device" data-esports-empty>{T.esports.empty}</p> : null}
        {s.kind === "error" ? (
          <div>
            <p class="field-error" role="alert" data-esports-error>{s.text}</p>
            <Button onClick={() => void load()} data-action="esports-retry">{T.esports.retry}</Button>
          </div>
        ) : null}
        {s.kind === "ready" ? (
          <ul class="esports-list" data-esports-matches>
            {s.matches.map((m, i) => (
              <li key={m.id ?? i} class="esports-match">
                <span class="esports-time">{when(m.start)}</span>
                <span class="esports-league">{m.league ?? ""}</span>
                <span class="esports-teams">{(m.teams ?? []).join(` ${T.esports.versus} `)}</span>
              </li>
            ))}
          </ul>
        ) : null}
      </Section>
    </div>
  );
}
