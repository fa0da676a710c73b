// subtitle-setup.html in two modes.
// ?mask=LABEL: one full-monitor mask of the subtitle setup. The mask on the
// caption's monitor carries the toolbar: save, cancel, text size, style,
// bring the caption back to the top, default position.
// ?live=1: the live tools beside the caption: a rail of four buttons, each
// opening a panel (style, text size, opacity, font) whose changes go to the
// caption at once. Only the rail and the panel are drawn; the rest of the
// window stays transparent and lets the pointer through.
import { signal } from "@preact/signals";
import { render } from "preact";
import { useEffect, useLayoutEffect, useRef } from "preact/hooks";
import { invoke, listen } from "./bridge";
import { themeLooks } from "./caption-design";
import { fontIds, themeIds, type LiveView, type SetupState, type SubtitleDesign } from "./overlay-types";
import { T } from "./texts";
import { Button, Select, Slider } from "./ui/controls";
import { showError, Toasts } from "./ui/overlay";
import { ThemeTile } from "./ui/theme-tile";

const params = new URLSearchParams(window.location.search);
const maskLabel = params.get("mask");
const S = T.subtitleSetup;

// ---- the setup mask -----------------------------------------------------------

const setup = signal<SetupState | null>(null);
const closing = signal(false);
const busy = signal(false);
const scaleDraft = signal<number | null>(null);

async function run(command: string, args: Record<string, unknown> = {}): Promise<void> {
  busy.value = true;
  try {
    await invoke(command, args);
  } catch (error) {
    showError(error);
  } finally {
    busy.value = false;
  }
}

function Toolbar(props: { s: SetupState }) {
  const s = props.s;
  const ratio = window.devicePixelRatio || 1;
  const c = s.caption;
  // Above the caption when it is known, else at the top centre.
  const style = c
    ? { left: `${Math.max(8, c.left / ratio)}px`, top: `${Math.max(8, c.top / ratio - 64)}px` }
    : { left: "50%", top: "24px", transform: "translateX(-50%)" };
  const design = s.design;
  const scale = scaleDraft.value ?? s.scale;
  return (
    <>
      {c ? (
        <div class="setup-caption-outline" data-testid="caption-outline" aria-label={S.caption}
          style={{ left: `${c.left / ratio}px`, top: `${c.top / ratio}px`, width: `${c.width / ratio}px`, height: `${c.height / ratio}px` }} />
      ) : null}
      <div class="setup-toolbar" role="toolbar" aria-label={S.toolbar} data-testid="setup-toolbar" style={style}>
        <span class="setup-hint">{s.running ? S.running : s.resizable ? S.hint : S.noDesign}</span>
        {s.resizable && design ? (
          <Select label={S.theme} name="theme" value={design.theme}
            options={themeIds.map((id) => [id, S.themes[id] ?? id] as [string, string])}
            onChange={(theme) => run("preview_subtitle_setup_design",
              { design: { ...design, theme, ink: themeLooks[theme].ink, meInk: themeLooks[theme].meInk } })} />
        ) : null}
        {s.resizable && scale !== null ? (
          <Slider label={S.scale} name="scale" value={scale} min={85} max={130} format={(v) => `${v}%`}
            onChange={(v) => {
              scaleDraft.value = v;
              run("set_subtitle_setup_scale", { scale: v }).finally(() => (scaleDraft.value = null));
            }} />
        ) : null}
        <Button data-action="raise" disabled={busy.value} onClick={() => run("raise_subtitle_setup_caption")}>{S.raise}</Button>
        <Button data-action="reset" disabled={busy.value} onClick={() => run("reset_subtitle_setup_position")}>{S.reset}</Button>
        <Button data-action="cancel" disabled={busy.value} onClick={() => run("end_subtitle_setup", { save: false })}>{S.cancel}</Button>
        <Button kind="primary" data-action="save" disabled={busy.value} onClick={() => run("end_subtitle_setup", { save: true })}>{S.save}</Button>
      </div>
    </>
  );
}

function Mask() {
  useEffect(() => {
    // Ready once the mask has been painted.
    requestAnimationFrame(() => requestAnimationFrame(() => invoke("subtitle_setup_mask_ready").catch(showError)));
  }, []);
  if (closing.value) return <div class="setup-mask setup-closing" data-testid="setup-mask" data-closing="true" />;
  const s = setup.value;
  return (
    <div class="setup-mask" data-testid="setup-mask">
      {s && s.toolbar === maskLabel ? <Toolbar s={s} /> : null}
      <Toasts />
    </div>
  );
}

function startMask(): void {
  render(<Mask />, document.getElementById("app")!);
  listen<SetupState>("subtitle-setup:state", (s) => (setup.value = s)).catch(showError);
  listen("subtitle-setup:closing", () => (closing.value = true)).catch(showError);
  invoke<SetupState | null>("get_subtitle_setup_state").then((s) => (setup.value = s ?? setup.value), showError);
}

// ---- the live tools ---------------------------------------------------------------

const live = signal<LiveView | null>(null);
const openPanel = signal<number | null>(null);

type Rect = [number, number, number, number];

function pixels(el: Element): Rect {
  const r = el.getBoundingClientRect();
  const k = window.devicePixelRatio || 1;
  return [Math.round(r.left * k), Math.round(r.top * k), Math.round(r.right * k), Math.round(r.bottom * k)];
}

function edit(change: Record<string, unknown>): void {
  invoke("edit_live_subtitle", { edit: change }).catch(showError);
}

function LivePanel(props: { index: number; design: SubtitleDesign }) {
  const d = props.design;
  switch (props.index) {
    case 0:
      return (
        <div class="live-grid" role="radiogroup" aria-label={S.theme}>
          {themeIds.map((id) => (
            <ThemeTile key={id} theme={id} chosen={d.theme === id} compact
              onChoose={() => edit({ Style: { ...d, theme: id, ink: themeLooks[id].ink, meInk: themeLooks[id].meInk } })} />
          ))}
        </div>
      );
    case 1:
      return <Slider label={S.scale} name="scale" value={d.scale} min={85} max={130} format={(v) => `${v}%`}
        onChange={(v) => edit({ Scale: v })} />;
    case 2:
      return <Slider label={S.opacity} name="opacity" value={d.opacity} min={1} max={100} format={(v) => `${v}%`}
        onChange={(v) => edit({ Style: { ...d, opacity: v } })} />;
    default:
      return (
        <div class="live-list" role="listbox" aria-label={S.font}>
          {fontIds.map((id) => (
            <Button key={id} kind={d.fontId === id ? "primary" : "ghost"} data-font={id} aria-selected={d.fontId === id}
              onClick={() => edit({ Style: { ...d, fontId: id } })}>{S.fonts[id] ?? id}</Button>
          ))}
        </div>
      );
  }
}

function LiveTools() {
  const rail = useRef<HTMLDivElement>(null);
  const panel = useRef<HTMLDivElement>(null);
  const v = live.value;
  const index = openPanel.value;
  // The program tests the pointer against these areas.
  useLayoutEffect(() => {
    if (!v || !rail.current) return;
    const buttons = [...rail.current.querySelectorAll("[data-rail-button]")].map(pixels);
    if (buttons.length !== 4) return;
    const layout = { buttons, panel: index !== null && panel.current ? [index, pixels(panel.current)] : null };
    invoke("layout_live_subtitle_tools", { layout }).catch(showError);
  }, [v, index]);
  if (!v) return <Toasts />;
  const m = v.paintMargin;
  const area = { left: `${m}px`, top: `${m}px`, right: `${m}px`, bottom: `${m}px` };
  return (
    <div class={`live-area${v.leftSide ? " live-left" : ""}`} style={area} data-testid="live-tools">
      <div class="live-rail" ref={rail} style={{ top: `${v.railTop}px` }} role="toolbar" aria-label={S.live}>
        {S.buttons.map((name, i) => (
          <button type="button" key={name} class={`live-button${index === i ? " live-button-open" : ""}`} data-rail-button={i}
            aria-pressed={index === i} title={name} onClick={() => (openPanel.value = index === i ? null : i)}>
            {name.slice(0, 2)}
          </button>
        ))}
      </div>
      {index !== null ? (
        <div class="live-panel" ref={panel} style={{ top: `${v.railTop}px` }} data-testid="live-panel" aria-label={S.buttons[index]}>
          <h2 class="live-panel-title">{S.buttons[index]}</h2>
          <LivePanel index={index} design={v.design} />
        </div>
      ) : null}
      <Toasts />
    </div>
  );
}

function startLive(): void {
  document.body.classList.add("live-tools-page");
  render(<LiveTools />, document.getElementById("app")!);
  listen<LiveView | null>("subtitle-live:state", (view) => {
    live.value = view;
    if (!view) openPanel.value = null;
  }).catch(showError);
  listen<number>("subtitle-live:dismiss", (i) => {
    if (openPanel.value === i) openPanel.value = null;
  }).catch(showError);
  invoke<LiveView | null>("get_live_subtitle_tools").then((view) => (live.value = view ?? live.value), showError);
}

if (params.get("live") === "1") startLive();
else startMask();
