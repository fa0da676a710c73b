// index.html: the main window, and the account windows, which open the same
// page with ?auth=register or ?auth=reset.
import { render } from "preact";
import { AuthWindow } from "../account/auth-window";
import { collapseWithOverlay } from "./collapse";
import { listenToSession } from "../account/session";
import { keepSubtitleDesign } from "../caption-design";
import { MainFrame } from "./frame";
import { settleReveal } from "./navigation";
import { loadClientState } from "./state";

const root = document.getElementById("app")!;
const auth = new URLSearchParams(window.location.search).get("auth");
if (auth) {
  render(<AuthWindow mode={auth} />, root);
} else {
  listenToSession();
  render(<MainFrame />, root);
  collapseWithOverlay();
  void settleReveal();
  void loadClientState();
  keepSubtitleDesign();
}
