// subtitle-setup.html: the caption set-up window (?mask=LABEL) and the live
// subtitle tools (?live=1). Their controls come with the overlay; this is
// the frame they are drawn in.
import { render } from "preact";
import { T } from "./texts";
import { Toasts } from "./ui/overlay";

function SetupFrame() {
  const live = new URLSearchParams(window.location.search).get("live") === "1";
  return (
    <div class="setup-frame" data-testid="subtitle-setup">
      <h1 class="screen-title">{live ? T.subtitleSetup.live : T.subtitleSetup.title}</h1>
      <p class="start-reason">{T.subtitleSetup.pending}</p>
      <Toasts />
    </div>
  );
}

render(<SetupFrame />, document.getElementById("app")!);
