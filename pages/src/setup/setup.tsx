// The installer window's page: one card with its own title bar, the brand
// column and five stages. Every action is one of the installer's commands;
// what a running install does arrives as its events.
import { signal } from "@preact/signals";
import { render, type JSX } from "preact";
import { invoke, listen } from "../bridge";
import { failureText, S, statusText } from "./texts";

type Stage = "ready" | "running" | "installing" | "done" | "error";

interface SetupInfo {
  test_build: boolean;
  version: string;
  install_dir: string;
  upgrade: boolean;
  running: boolean;
  auto_update: boolean;
}

interface Done {
  ok: boolean;
  code: unknown;
}

const stage = signal<Stage>("ready");
const version = signal("");
const brand = signal<string>(S.brand);
const readyHeading = signal<string>(S.ready.heading);
const installText = signal<string>(S.ready.install);
const installingHeading = signal<string>(S.installing.heading);
const doneHeading = signal<string>(S.done.heading);
const folder = signal("—");
const moveNote = signal(false);
const hideManualChoices = signal(false);
const runningWarning = signal(false);
const status = signal<string>(S.installing.preparing);
const percent = signal(0);
const note = signal<string>(S.installing.note);
const driverNote = signal(false);
const tip = signal("");
const tipVisible = signal(true);
const linkTips = signal<Record<"site" | "support", string>>({ site: "", support: "" });
const runtimeLine = signal<string | null>(null);
const repairBusy = signal(false);
const shortcut = signal(true);
const errorText = signal<string>(S.error.initial);

// Page state of the running window.
let installing = false;
let upgrade = false;
let autoUpdate = false;
let startingFolder = "";
let audioStep = false;
let finished = false;
let runtimeRevision = 0;
let tipIndex = 0;
let tipTimer: number | undefined;

function showProgress(v: number): void {
  percent.value = Math.round(v * 100);
  status.value = statusText(v, upgrade, audioStep);
  note.value = audioStep ? S.installing.audioNote : S.installing.note;
  driverNote.value = audioStep;
}

function nextTip(): void {
  tipVisible.value = false;
  window.setTimeout(() => {
    tip.value = S.tips[tipIndex % S.tips.length];
    tipIndex++;
    tipVisible.value = true;
  }, 300);
}

function stopTips(): void {
  if (tipTimer !== undefined) window.clearInterval(tipTimer);
  tipTimer = undefined;
}

async function applyShortcutChoice(): Promise<void> {
  if (autoUpdate) return;
  await invoke("set_desktop_shortcut", { enabled: shortcut.value });
}

async function refreshRuntime(): Promise<void> {
  const revision = ++runtimeRevision;
  try {
    const s = await invoke<{ meetsTarget: boolean }>("webview_runtime_status");
    if (revision !== runtimeRevision) return;
    runtimeLine.value = s.meetsTarget ? null : S.done.runtimeLater;
  } catch {
    if (revision !== runtimeRevision) return;
    runtimeLine.value = S.done.runtimeUnknown;
  }
}

async function repairRuntime(): Promise<void> {
  runtimeRevision++;
  repairBusy.value = true;
  let failed = false;
  try {
    await invoke("repair_webview_runtime");
  } catch {
    failed = true;
  }
  await refreshRuntime();
  if (failed) runtimeLine.value = S.done.repairFailed;
  repairBusy.value = false;
}

async function attempt(): Promise<void> {
  if (installing) return;
  installing = true;
  let info: SetupInfo;
  try {
    info = await invoke<SetupInfo>("setup_info");
  } catch {
    installing = false;
    errorText.value = S.error.cannotRead;
    stage.value = "error";
    return;
  }
  if (info.running && !autoUpdate) {
    installing = false;
    runningWarning.value = false;
    stage.value = "running";
    return;
  }
  audioStep = false;
  stage.value = "installing";
  showProgress(0);
  nextTip();
  tipTimer = window.setInterval(nextTip, 4200);

  let settled = false;
  let unlisten: (() => void) | null = null;
  const settle = (done: Done) => {
    if (settled) return;
    settled = true;
    unlisten?.();
    stopTips();
    installing = false;
    if (done.ok) {
      finished = true;
      showProgress(1);
      status.value = autoUpdate ? S.installing.updated : S.installing.installed;
      window.setTimeout(() => {
        if (autoUpdate) invoke("plugin:window|close").catch(() => undefined);
        else stage.value = "done";
      }, 350);
    } else {
      errorText.value = failureText(autoUpdate, done.code);
      stage.value = "error";
    }
  };
  try {
    unlisten = await listen<Done>("install-done", (d) => settle(d));
    await invoke("start_install");
  } catch (error) {
    settle({ ok: false, code: error instanceof Error ? error.message : error });
  }
}

async function closeAndContinue(): Promise<void> {
  runningWarning.value = false;
  try {
    if (await invoke<boolean>("close_running_app")) void attempt();
    else runningWarning.value = true;
  } catch {
    // a failed call changes nothing
  }
}

async function changeFolder(): Promise<void> {
  let picked: string | null;
  try {
    picked = await invoke<string | null>("pick_install_dir");
  } catch {
    return;
  }
  if (!picked) return;
  folder.value = picked;
  moveNote.value = upgrade && picked.toLowerCase() !== startingFolder.toLowerCase();
}

async function startApp(): Promise<void> {
  try {
    await applyShortcutChoice();
  } catch {
    return;
  }
  invoke("launch_app").catch(() => undefined);
}

async function closeWindow(): Promise<void> {
  if (installing) return;
  if (finished) {
    try {
      await applyShortcutChoice();
    } catch {
      return;
    }
  }
  invoke("plugin:window|close").catch(() => undefined);
}

async function openVendor(which: "site" | "support"): Promise<void> {
  try {
    await invoke("open_vb_audio_page", { support: which === "support" });
  } catch {
    linkTips.value = { ...linkTips.value, [which]: S.installing.browserFailed };
  }
}

// The page area must measure 600 by 420 CSS pixels whatever the scaling.
let fitting = false;
async function fitWindow(): Promise<void> {
  const w = window.innerWidth;
  const h = window.innerHeight;
  if (fitting || w === 0 || h === 0) return;
  if (Math.abs(w - 600) <= 1 && Math.abs(h - 420) <= 1) return;
  fitting = true;
  try {
    const inner = await invoke<{ width: number; height: number }>("plugin:window|inner_size");
    const monitor = await invoke<{ workArea: { position: { x: number; y: number }; size: { width: number; height: number } } } | null>(
      "plugin:window|current_monitor",
    );
    const cw = window.innerWidth;
    const ch = window.innerHeight;
    if (!monitor || cw === 0 || ch === 0) return;
    const area = monitor.workArea;
    const width = Math.min(area.size.width, Math.ceil((inner.width * 600) / cw));
    const height = Math.min(area.size.height, Math.ceil((inner.height * 420) / ch));
    if (width === inner.width && height === inner.height) return;
    await invoke("plugin:window|set_size", { width, height });
    await invoke("plugin:window|set_position", {
      x: area.position.x + Math.floor((area.size.width - width) / 2),
      y: area.position.y + Math.floor((area.size.height - height) / 2),
    });
  } catch (error) {
    console.warn("Installer window sizing failed:", error);
  } finally {
    fitting = false;
  }
}

let fitTimer: number | undefined;
function scheduleFit(): void {
  if (fitTimer !== undefined) window.clearTimeout(fitTimer);
  fitTimer = window.setTimeout(() => void fitWindow(), 100);
}

// Presses on the bare parts of the title bar, the main area and the brand
// column move the window.
function drag(event: MouseEvent): void {
  if (event.button !== 0) return;
  const target = event.target as HTMLElement;
  if (target !== event.currentTarget && !target.dataset.drag) return;
  invoke("plugin:window|start_dragging").catch(() => undefined);
}

function TitleBar() {
  const busy = stage.value === "installing";
  return (
    <header class="titlebar" onMouseDown={drag}>
      <img class="title-icon" src="/app_icon.png" alt="" data-drag="1" />
      <span class="title-text" data-drag="1">
        {S.title}
        <span class="title-version" data-drag="1">{version.value}</span>
      </span>
      <span class="title-tools">
        <button class="tool" aria-label={S.minimize} onClick={() => invoke("plugin:window|minimize").catch(() => undefined)}>
          <svg viewBox="0 0 12 12" aria-hidden="true"><path d="M2 6h8" /></svg>
        </button>
        <button class="tool tool-close" aria-label={S.close} disabled={busy} onClick={() => void closeWindow()}>
          <svg viewBox="0 0 12 12" aria-hidden="true"><path d="M2.5 2.5l7 7M9.5 2.5l-7 7" /></svg>
        </button>
      </span>
    </header>
  );
}

function Ready() {
  return (
    <section class="stage" data-stage="ready">
      <h1>{readyHeading.value}</h1>
      <p class="text">{S.ready.line}</p>
      <div class="folder-box">
        <span class="folder-label">{S.ready.folderLabel}</span>
        <span class="folder" title={folder.value}>{folder.value}</span>
        {hideManualChoices.value ? null : (
          <button class="change" onClick={() => void changeFolder()}>{S.ready.change}</button>
        )}
      </div>
      <p class="move-note" hidden={!moveNote.value}>{S.ready.moveNote}</p>
      <button class="primary" onClick={() => void attempt()}>{installText.value}</button>
      <p class="fine-print">{S.ready.finePrint}</p>
    </section>
  );
}

function Running() {
  return (
    <section class="stage" data-stage="running">
      <h1>{S.running.heading}</h1>
      <p class="text">{S.running.line}</p>
      <div class="folder-box">{S.running.box}</div>
      <button class="primary" onClick={() => void closeAndContinue()}>{S.running.button}</button>
      <p class="warning" hidden={!runningWarning.value}>{S.running.warning}</p>
    </section>
  );
}

function Installing() {
  return (
    <section class="stage" data-stage="installing">
      <h1>{installingHeading.value}</h1>
      <p class="text status">{status.value}</p>
      <div class="bar">
        <div class="fill" style={{ width: `${percent.value}%` }} />
      </div>
      <div class="progress-row">
        <span class="progress-note">{note.value}</span>
        <span class="percent">{`${percent.value}%`}</span>
      </div>
      <div class="tip" hidden={driverNote.value} style={{ opacity: tipVisible.value ? "1" : "0" }}>{tip.value}</div>
      <div class="driver-note" hidden={!driverNote.value}>
        <span>{S.installing.driver}</span>
        <span class="driver-links">
          <button class="link" title={linkTips.value.site} onClick={() => void openVendor("site")}>{S.installing.site}</button>
          <button class="link" title={linkTips.value.support} onClick={() => void openVendor("support")}>{S.installing.support}</button>
        </span>
      </div>
    </section>
  );
}

function Done() {
  return (
    <section class="stage" data-stage="done">
      <svg class="check" viewBox="0 0 54 54" aria-hidden="true">
        <circle cx="27" cy="27" r="24" />
        <path d="M16 28l7 7 15-16" />
      </svg>
      <h1>{doneHeading.value}</h1>
      <p class="text">{S.done.line}</p>
      <p class="runtime-line" hidden={runtimeLine.value === null}>{runtimeLine.value ?? ""}</p>
      <label class="checkbox">
        <input type="checkbox" checked={shortcut.value} onChange={(e) => (shortcut.value = (e.target as HTMLInputElement).checked)} />
        <span>{S.done.shortcut}</span>
      </label>
      <div class="actions">
        <button class="primary" onClick={() => void startApp()}>{S.done.start}</button>
        <button class="link" hidden={runtimeLine.value === null} disabled={repairBusy.value} onClick={() => void repairRuntime()}>
          {S.done.repair}
        </button>
      </div>
    </section>
  );
}

function Failed() {
  return (
    <section class="stage" data-stage="error">
      <h1>{S.error.heading}</h1>
      <p class="text error-text">{errorText.value}</p>
      <div class="actions">
        <button class="primary" onClick={() => void attempt()}>{S.error.retry}</button>
        {hideManualChoices.value ? null : (
          <button class="link" onClick={() => invoke("standard_install").catch(() => undefined)}>{S.error.standard}</button>
        )}
      </div>
    </section>
  );
}

const stages: Record<Stage, () => JSX.Element> = {
  ready: Ready,
  running: Running,
  installing: Installing,
  done: Done,
  error: Failed,
};

function Page() {
  const Current = stages[stage.value];
  return (
    <div class={stage.value === "installing" ? "card spinning" : "card"}>
      <div class="decor" aria-hidden="true">
        <i class="blob sky" />
        <i class="blob pink" />
        <i class="blob violet" />
      </div>
      <TitleBar />
      <main class="main" onMouseDown={drag}>
        <aside class="brand" onMouseDown={drag}>
          <div class="emblem">
            <span class="ring" />
            <span class="ring-outer" />
            <img class="emblem-icon" src="/app_icon.png" alt="" />
          </div>
          <div class="brand-name">{brand.value}</div>
          <div class="brand-line">{S.brandLine}</div>
        </aside>
        <Current key={stage.value} />
      </main>
    </div>
  );
}

function applyInfo(info: SetupInfo): void {
  version.value = `v${info.version}`;
  upgrade = info.upgrade === true;
  autoUpdate = info.auto_update === true;
  if (info.test_build === true) {
    brand.value = S.brandTest;
    readyHeading.value = upgrade ? S.ready.headingTestUpgrade : S.ready.headingTest;
  }
  startingFolder = info.install_dir;
  folder.value = info.install_dir;
  if (upgrade) {
    readyHeading.value = S.ready.headingUpgrade;
    installText.value = S.ready.update;
    installingHeading.value = S.installing.headingUpgrade;
    doneHeading.value = S.done.headingUpgrade;
  }
  if (autoUpdate) {
    hideManualChoices.value = true;
    void attempt();
  }
}

async function open(): Promise<void> {
  void fitWindow();
  window.addEventListener("resize", scheduleFit);
  window.addEventListener("focus", () => {
    scheduleFit();
    if (finished && !autoUpdate) void refreshRuntime();
  });
  document.addEventListener("contextmenu", (e) => e.preventDefault());
  const whenInstalling = <T,>(fn: (payload: T) => void) => (payload: T) => {
    if (installing) fn(payload);
  };
  try {
    await Promise.all([
      listen<number>("install-progress", whenInstalling((v) => showProgress(v))),
      listen<boolean>("install-audio-step", whenInstalling((on) => (audioStep = on === true))),
      listen<boolean>("install-waiting", whenInstalling(() => (status.value = S.installing.waiting))),
      listen<Done>("install-done", (d) => {
        if (d.ok && !autoUpdate) void refreshRuntime();
      }),
    ]);
  } catch (error) {
    console.warn(error);
  }
  try {
    applyInfo(await invoke<SetupInfo>("setup_info"));
  } catch {
    // the ready stage keeps its first texts
  }
}

render(<Page />, document.getElementById("app")!);
void open();
