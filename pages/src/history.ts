import { listen } from "./bridge";
import { errorText, setText } from "./dom";

// The teammate-history panel; it only listens until its content arrives.
listen("history:changed", () => setText("status", "updated"))
  .then(() => setText("status", "ready"))
  .catch((error) => setText("status", `error: ${errorText(error)}`));
