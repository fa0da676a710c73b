// The window's own title bar (the window has no system frame): dragging it
// moves the window; its buttons minimise, hide and ask to quit, and in the
// full frame one more goes back to the start card.
import { invoke } from "../bridge";
import { T } from "../texts";
import { Button } from "./controls";
import { showError } from "./overlay";

export function windowAction(command: string): () => void {
  return () => void invoke(command).catch(showError);
}

export function TitleBar(props: { onCompact?: () => void; onQuit: () => void }) {
  const onDown = (e: MouseEvent) => {
    if (e.button !== 0 || (e.target as HTMLElement).closest("button")) return;
    void invoke("plugin:window|start_dragging").catch(showError);
  };
  return (
    <header class="titlebar" onMouseDown={onDown} title={T.titleBar.dragHint}>
      <span class="titlebar-title">{T.product}</span>
      <div class="titlebar-actions">
        {props.onCompact ? (
          <Button kind="ghost" class="titlebar-btn" onClick={props.onCompact}>
            {T.titleBar.compact}
          </Button>
        ) : null}
        <Button kind="ghost" class="titlebar-btn" aria-label={T.titleBar.minimize} title={T.titleBar.minimize}
          data-action="minimize" onClick={windowAction("plugin:window|minimize")}>
          –
        </Button>
        <Button kind="ghost" class="titlebar-btn" aria-label={T.titleBar.hide} title={T.titleBar.hide}
          data-action="hide" onClick={windowAction("plugin:window|hide")}>
          ▾
        </Button>
        <Button kind="ghost" class="titlebar-btn titlebar-quit" aria-label={T.titleBar.quit} title={T.titleBar.quit}
          data-action="quit" onClick={props.onQuit}>
          ×
        </Button>
      </div>
    </header>
  );
}
