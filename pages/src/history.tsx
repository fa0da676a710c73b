// history.html: the panel above the caption. It shows the teammates' recent
// lines (the renderer's history panel) or the chat-screenshot translation,
// as the program selects, and reports its height so the window fits it.
import { signal } from "@preact/signals";
import { render } from "preact";
import { useEffect, useRef } from "preact/hooks";
import { invoke, listen } from "./bridge";
import { hotkeyName } from "./keys";
import type { HistoryOverlay, ScreenshotView, UpperView } from "./overlay-types";
import { T } from "./texts";
import { showError, Toasts } from "./ui/overlay";

const panel = signal<HistoryOverlay | null>(null);
const view = signal<UpperView>("hidden");
const shot = signal<ScreenshotView | null>(null);
// The screenshot panel's width in CSS pixels and the caption's scale.
const layout = signal<{ width: number; scale: number } | null>(null);

function HistoryRows(props: { p: HistoryOverlay }) {
  const p = props.p;
  const box = {
    background: p.background,
    color: p.color,
    borderRadius: `${p.radius}px`,
    padding: `${p.marginY}px ${p.marginX}px`,
    display: "grid",
    gap: `${p.spacing}px`,
    fontSize: `${14 * p.scale}px`,
  };
  if (p.rows.length === 0) return <div class="history-panel" style={box}><p class="history-empty">{T.history.empty}</p></div>;
  return (
    <ol class="history-panel history-rows" style={box} aria-label={T.history.title}>
      {p.rows.map((row, i) => (
        <li class="history-row" key={i} data-testid="history-row">
          <span class="history-tag" style={{ color: p.tagColor, width: `${p.tagWidth}px` }}>{row.tag}</span>
          <span class="history-lines">
            <span class="history-primary">{row.primary}</span>
            {row.secondary ? <span class="history-secondary" style={{ color: p.secondaryColor }}>{row.secondary}</span> : null}
          </span>
        </li>
      ))}
    </ol>
  );
}

function ScreenshotPanel(props: { s: ScreenshotView }) {
  const s = props.s;
  return (
    <section class="history-panel screenshot-panel" aria-label={T.history.screenshot} data-testid="screenshot-panel">
      <h2 class="screenshot-title">{T.history.screenshot}</h2>
      {s.pending ? <p class="history-empty">{T.history.pending}</p> : null}
      {!s.pending && s.message ? <p class="history-empty" role="alert" data-testid="screenshot-message">{s.message}</p> : null}
      {!s.pending && s.hasResult && s.items.length === 0 ? <p class="history-empty">{T.history.noResult}</p> : null}
      <ul class="screenshot-items">
        {s.items.map((item, i) => (
          <li key={i} class="screenshot-item" data-testid="screenshot-item">
            {item.sender !== null ? <span class="history-tag">{item.sender}</span> : null}
            <span class="screenshot-translation">{item.translation}</span>
          </li>
        ))}
      </ul>
      <p class="screenshot-hint" data-testid="screenshot-hint">
        {s.translateVkCode ? T.history.hint(hotkeyName(s.translateVkCode, s.translateModifiers)) : T.history.noKey}
      </p>
    </section>
  );
}

// Tells the program how tall the content is whenever it changes.
function report(el: HTMLElement): void {
  const height = Math.ceil(el.getBoundingClientRect().height);
  if (view.value === "screenshot") {
    const s = shot.value;
    const l = layout.value;
    if (!s || !l) return;
    invoke("sync_screenshot_overlay", { height: Math.max(height, 1), width: l.width, scale: l.scale, requestId: s.requestId, pending: s.pending }).catch(showError);
  } else if (view.value === "history") {
    invoke("sync_history_overlay_height", { height }).catch(showError);
  }
}

function HistoryWindow() {
  const content = useRef<HTMLDivElement>(null);
  useEffect(() => {
    const el = content.current;
    if (!el) return;
    const observer = new ResizeObserver(() => report(el));
    observer.observe(el);
    return () => observer.disconnect();
  }, []);
  // A new view, panel or layout may need a new size even when the height stays.
  useEffect(() => {
    if (content.current) report(content.current);
  }, [view.value, panel.value, shot.value, layout.value]);
  const width = view.value === "screenshot" && layout.value ? `${layout.value.width}px` : "100%";
  return (
    <div class="history-window" data-view={view.value} style={{ width }}>
      <div ref={content} class="history-content">
        {view.value === "screenshot" && shot.value ? <ScreenshotPanel s={shot.value} /> : null}
        {view.value !== "screenshot" && panel.value ? <HistoryRows p={panel.value} /> : null}
      </div>
      <Toasts />
    </div>
  );
}

render(<HistoryWindow />, document.getElementById("app")!);

listen<HistoryOverlay>("history:changed", (p) => (panel.value = p)).catch(showError);
listen<UpperView>("upper-overlay:view", (v) => (view.value = v)).catch(showError);
listen<{ width: number | null; scale: number | null }>("upper-overlay:layout", (l) => {
  if (l.width !== null && l.scale !== null) layout.value = { width: l.width, scale: l.scale };
}).catch(showError);
listen<ScreenshotView>("screenshot:changed", (s) => {
  shot.value = s;
  view.value = s.view;
  if (s.width > 0) layout.value = { width: s.width, scale: s.scale };
}).catch(showError);
invoke<HistoryOverlay | null>("get_history_overlay").then((p) => (panel.value = p ?? panel.value), showError);
invoke<ScreenshotView>("get_screenshot_overlay").then((s) => {
  shot.value = s;
  view.value = s.view;
  if (s.width > 0) layout.value = { width: s.width, scale: s.scale };
}, showError);
