// history.html: the teammate-history panel over the game. Its rows come
// with the overlay; until then the frame shows that nothing is there yet.
import { signal } from "@preact/signals";
import { render } from "preact";
import { listen } from "./bridge";
import { T } from "./texts";
import { showError, Toasts } from "./ui/overlay";

const changed = signal(0);

function HistoryPanel() {
  return (
    <div class="history-panel" aria-label={T.history.title} data-changes={changed.value}>
      <p class="history-empty">{T.history.empty}</p>
      <Toasts />
    </div>
  );
}

render(<HistoryPanel />, document.getElementById("app")!);
listen("history:changed", () => (changed.value += 1)).catch(showError);
