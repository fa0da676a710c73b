// Where the main window is: the start card or one screen of the full frame.
// The native window is 1180 × 760 but shows only a centred reveal of it: 400 × 580 at start. The start card is drawn exactly
// over that reveal; opening any screen first asks the program for the whole
// window (`set_main_window_reveal`) and only then draws the full frame, and
// going back to the card draws the card first and then shrinks the reveal.
// The route lives in the address (#/settings), so a reload keeps the screen.
import { signal } from "@preact/signals";
import { invoke } from "../bridge";
import { clearToasts, showError } from "../ui/overlay";
import { isScreenId, type ScreenId } from "./routes";

export const START_REVEAL = { width: 400, height: 580 };
export const FULL_REVEAL = { width: 1180, height: 760 };

function routeFromHash(): ScreenId | "" {
  const id = window.location.hash.replace(/^#\/?/, "");
  return isScreenId(id) ? id : "";
}

// "" is the start card; otherwise the id of a screen.
export const route = signal<ScreenId | "">(routeFromHash());

function setHash(id: ScreenId | ""): void {
  const hash = id ? `#/${id}` : "";
  if (window.location.hash !== hash) history.replaceState(null, "", `${window.location.pathname}${window.location.search}${hash}`);
}

export async function go(id: ScreenId | ""): Promise<void> {
  if (id === route.value) return;
  try {
    if (id && !route.value) await invoke("set_main_window_reveal", FULL_REVEAL);
    clearToasts();
    route.value = id;
    setHash(id);
    if (!id) await invoke("set_main_window_reveal", START_REVEAL);
  } catch (error) {
    showError(error);
  }
}

// At load the program's reveal may be either size (a reload keeps it):
// ask for the one the route needs.
export async function settleReveal(): Promise<void> {
  try {
    await invoke("set_main_window_reveal", route.value ? FULL_REVEAL : START_REVEAL);
  } catch (error) {
    route.value = "";
    setHash("");
    showError(error);
  }
}

