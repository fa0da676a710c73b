// The frame around the main window's screens: title bar, navigation, the
// current screen, the quit dialog (which also offers the taskbar, as the
// installer promises) and the toasts.
import { useLayoutEffect } from "preact/hooks";
import { invoke } from "../bridge";
import { T } from "../texts";
import { Button } from "../ui/controls";
import { Nav } from "../ui/nav";
import { Dialog, showError, Toasts } from "../ui/overlay";
import { go, route } from "./navigation";
import { findScreen, screens } from "./screens";
import { StartCard } from "./start";
import { quitAsked } from "./state";

function windowAction(command: string): () => void {
  return () => void invoke(command).catch(showError);
}

export function TitleBar(props: { compact: boolean }) {
  const onDown = (e: MouseEvent) => {
    if (e.button !== 0 || (e.target as HTMLElement).closest("button")) return;
    void invoke("plugin:window|start_dragging").catch(showError);
  };
  return (
    <header class="titlebar" onMouseDown={onDown} title={T.titleBar.dragHint}>
      <span class="titlebar-title">{T.product}</span>
      <div class="titlebar-actions">
        {props.compact ? null : (
          <Button kind="ghost" class="titlebar-btn" onClick={() => void go("")}>
            {T.titleBar.compact}
          </Button>
        )}
        <Button kind="ghost" class="titlebar-btn" aria-label={T.titleBar.minimize} title={T.titleBar.minimize}
          data-action="minimize" onClick={windowAction("plugin:window|minimize")}>
          –
        </Button>
        <Button kind="ghost" class="titlebar-btn" aria-label={T.titleBar.hide} title={T.titleBar.hide}
          data-action="hide" onClick={windowAction("plugin:window|hide")}>
          ▾
        </Button>
        <Button kind="ghost" class="titlebar-btn titlebar-quit" aria-label={T.titleBar.quit} title={T.titleBar.quit}
          data-action="quit" onClick={() => (quitAsked.value = true)}>
          ×
        </Button>
      </div>
    </header>
  );
}

function QuitDialog() {
  return (
    <Dialog
      title={T.about.quit}
      open={quitAsked.value}
      onClose={() => (quitAsked.value = false)}
      actions={
        <>
          <Button onClick={() => (quitAsked.value = false)}>{T.about.cancel}</Button>
          <Button data-action="quit-minimize" onClick={() => {
            quitAsked.value = false;
            windowAction("plugin:window|minimize")();
          }}>
            {T.about.minimizeInstead}
          </Button>
          <Button kind="danger" data-action="quit-confirm" onClick={windowAction("quit_app")}>
            {T.titleBar.quit}
          </Button>
        </>
      }
    >
      <p>{T.about.quitConfirm}</p>
    </Dialog>
  );
}

export function MainFrame() {
  const screen = findScreen(route.value);
  // The page's background is drawn only once the reveal covers the window.
  useLayoutEffect(() => {
    document.body.classList.toggle("reveal-full", !!screen);
  }, [!!screen]);
  return (
    <>
      {screen ? (
        <div class="frame">
          <TitleBar compact={false} />
          <Nav label={T.nav.label} entries={screens} current={screen.id} onSelect={(id) => void go(id)} />
          <main class="content" id="content">
            <screen.view />
          </main>
        </div>
      ) : (
        <StartCard />
      )}
      <QuitDialog />
      <Toasts />
    </>
  );
}
