// The overlay has come up over the game: the main window gets out of its way.
// The program brings it back itself (unminimize, show, focus) when the
// translation stops.
import { invoke, listen } from "../bridge";
import { showError } from "../ui/overlay";

export function collapseWithOverlay(): void {
  listen<null>("main-window:collapse", () => {
    invoke("plugin:window|minimize").catch(showError);
  }).catch(showError);
}
