// The frame around the main window's screens: title bar, navigation, the
// current screen, the quit dialog (which also offers the taskbar, as the
// installer promises) and the toasts.
import { useLayoutEffect } from "preact/hooks";
import { T } from "../texts";
import { Button } from "../ui/controls";
import { Nav } from "../ui/nav";
import { Dialog, Toasts } from "../ui/overlay";
import { TitleBar, windowAction } from "../ui/title-bar";
import { go, route } from "./navigation";
import { findScreen, screens } from "./screens";
import { StartCard } from "./start";
import { quitAsked } from "./state";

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
          <TitleBar onCompact={() => void go("")} onQuit={() => (quitAsked.value = true)} />
          <Nav label={T.nav.label} entries={screens} current={screen.id} onSelect={(id) => void go(id)} />
          {/* One scroll area per screen: a screen opens at its top, not where the last one was left. */}
          <main class="content" id="content" key={screen.id}>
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
