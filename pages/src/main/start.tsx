// The start card: what shows in the 400 × 580 reveal before anything else.
// The account entry turns the card into the sign-in form; settings and the
// about screen need no session.
import { useState } from "preact/hooks";
import { SignInForm, signedInAs } from "../account/sign-in";
import { T } from "../texts";
import { Button } from "../ui/controls";
import { TitleBar } from "./frame";
import { go } from "./navigation";
import { identity, runtime, runtimeText } from "./state";

export function StartCard() {
  const id = identity.value;
  const r = runtime.value;
  const [signingIn, setSigningIn] = useState(false);
  if (signingIn || signedInAs.value !== null) {
    return (
      <div class="start-card" data-testid="start-card">
        <TitleBar compact />
        <div class="start-body">
          <SignInForm onBack={() => setSigningIn(false)} />
        </div>
      </div>
    );
  }
  return (
    <div class="start-card" data-testid="start-card">
      <TitleBar compact />
      <div class="start-body">
        <div class="start-brand">
          <div class="start-logo" aria-hidden="true">岚</div>
          <h1 class="start-name" data-testid="product">{id?.name ?? T.product}</h1>
          <p class="start-version" data-testid="version">{id ? T.start.version(id.version) : T.loading}</p>
        </div>
        <p class={`start-runtime${r && !r.meetsTarget ? " start-runtime-bad" : ""}`}>
          <span class="start-runtime-label">{T.start.runtime}</span>
          <span data-testid="runtime">{runtimeText(r)}</span>
        </p>
        <div class="start-actions">
          <Button kind="primary" data-testid="account-entry" onClick={() => setSigningIn(true)}>
            {T.start.account}
          </Button>
          <div class="start-links">
            <Button onClick={() => void go("settings")} data-nav="settings">
              {T.start.settings}
            </Button>
            <Button onClick={() => void go("about")} data-nav="about">
              {T.start.about}
            </Button>
          </div>
          <p class="start-note">{T.start.noSessionNote}</p>
        </div>
      </div>
    </div>
  );
}
