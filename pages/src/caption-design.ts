// The caption's look as the main page keeps it. The program forgets the
// design at every start, so the page stores the last one it applied (or the
// live tools saved) and hands it back to the program when the page loads.
// Each theme comes with ink chosen to read on its card; the renderer's
// tests measure that contrast on the drawn caption from the same table.
import { signal } from "@preact/signals";
import { invoke, listen } from "./bridge";
import looks from "./caption-themes.json";
import type { SubtitleDesign } from "./overlay-types";
import type { Settings } from "./settings";

export interface ThemeLook {
  card: string;
  ink: string;
  meInk: string;
  // Where the theme draws the player's own lane on a card of its own.
  meCard?: string;
}

export const themeLooks: Record<string, ThemeLook> = looks;

const STORE_KEY = "tessarin.subtitleDesign";

// The last design the program accepted, as far as this page knows.
export const keptDesign = signal<SubtitleDesign | null>(null);

const hex = /^#[0-9a-fA-F]{6}$/;
const inRange = (v: unknown, lo: number, hi: number) => Number.isInteger(v) && (v as number) >= lo && (v as number) <= hi;

// A stored value is the user's own file: only a whole, valid design is used.
export function readDesign(value: unknown): SubtitleDesign | null {
  if (!value || typeof value !== "object") return null;
  const d = value as Record<string, unknown>;
  const ok =
    typeof d.theme === "string" && d.theme in themeLooks &&
    inRange(d.width, 350, 900) && inRange(d.scale, 85, 130) && inRange(d.opacity, 1, 100) &&
    typeof d.ink === "string" && hex.test(d.ink) && typeof d.meInk === "string" && hex.test(d.meInk) &&
    ["original", "showTeam", "showMe", "showLabels"].every((k) => typeof d[k] === "boolean") &&
    ["plain", "anime", "signature"].includes(d.brandStyle as string) && typeof d.fontId === "string" &&
    typeof d.effectStrength === "number" && d.effectStrength >= 0.25 && d.effectStrength <= 1;
  if (!ok) return null;
  const { theme, width, scale, opacity, ink, meInk, original, showTeam, showMe, showLabels, brandStyle, fontId, effectStrength } =
    d as unknown as SubtitleDesign;
  return { theme, width, scale, opacity, ink, meInk, original, showTeam, showMe, showLabels, brandStyle, fontId, effectStrength };
}

function store(design: SubtitleDesign | null): void {
  keptDesign.value = design;
  try {
    if (design) localStorage.setItem(STORE_KEY, JSON.stringify(design));
    else localStorage.removeItem(STORE_KEY);
  } catch {
    // No storage in this view: the design lasts until the page closes.
  }
}

function stored(): SubtitleDesign | null {
  try {
    const text = localStorage.getItem(STORE_KEY);
    return text ? readDesign(JSON.parse(text)) : null;
  } catch {
    return null;
  }
}

// The design a theme gives: the theme's ink over the current design, or over
// one made from the saved caption settings when there is none yet.
export function designWithTheme(theme: string, base: SubtitleDesign | null, settings: Settings | null): SubtitleDesign {
  const look = themeLooks[theme] ?? themeLooks.neon;
  const from: SubtitleDesign = base ?? {
    theme,
    width: Math.min(900, Math.max(350, settings?.overlayWidth ?? 420)),
    scale: Math.min(130, Math.max(85, settings?.overlayScale ?? 100)),
    opacity: Math.min(100, Math.max(1, 100 - (settings?.overlayOpacity ?? 24))),
    ink: look.ink,
    meInk: look.meInk,
    original: true,
    showTeam: true,
    showMe: true,
    showLabels: true,
    brandStyle: "plain",
    fontId: "notosanssc",
    effectStrength: 0.75,
  };
  return { ...from, theme, ink: look.ink, meInk: look.meInk };
}

// Applies a design and keeps it once the program took it.
export async function applyDesign(design: SubtitleDesign): Promise<void> {
  await invoke("set_subtitle_design", { design });
  store(design);
}

// Once per page: give the program the kept design again, and keep what the
// live tools save.
export function keepSubtitleDesign(): void {
  listen<SubtitleDesign>("subtitle-live:saved", (design) => {
    const d = readDesign(design);
    if (d) store(d);
  }).catch(() => undefined);
  const design = stored();
  if (!design) return;
  keptDesign.value = design;
  // A design the program refuses is not kept: the next start would fail again.
  invoke("set_subtitle_design", { design }).catch(() => store(null));
}
