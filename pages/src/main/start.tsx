// The start card: what shows in the 400 × 580 reveal before anything else.
// Signed in, it names the account and leads into the screens, translation
// first; signed out, the account entry turns it into the sign-in form.
// Settings and the about screen need no session. A login that has ended
// brings the form back by itself.
import { restoring, signedInAs, signInOpen, signOut } from "../account/session";
import { SignInForm } from "../account/sign-in";
import { T } from "../texts";
import { Button } from "../ui/controls";
import { TitleBar } from "../ui/title-bar";
import { go } from "./navigation";
import { identity, quitAsked, runtime, runtimeText } from "./state";

function Brand() {
  const id = identity.value;
  const r = runtime.value;
  return (
    <>
      <div class="start-brand">
        <div class="start-logo" aria-hidden="true">岚</div>
        <h1 class="start-name" data-testid="product">{id?.name ?? T.product}</h1>
        <p class="start-version" data-testid="version">{id ? T.start.version(id.version) : T.loading}</p>
      </div>
      <p class={`start-runtime${r && !r.meetsTarget ? " start-runtime-bad" : ""}`}>
        <span class="start-runtime-label">{T.start.runtime}</span>
        <span data-testid="runtime">{runtimeText(r)}</span>
      </p>
    </>
  );
}

function Links() {
  return (
    <div class="start-links">
      <Button onClick={() => void go("settings")} data-nav="settings">
        {T.start.settings}
      </Button>
      <Button onClick={() => void go("about")} data-nav="about">
        {T.start.about}
      </Button>
    </div>
  );
}

function SignedIn(props: { account: string }) {
  return (
    <div class="start-actions" data-testid="signed-in">
      <p class="sign-in-state">{props.account ? T.account.signedIn(props.account) : T.account.signedInNoName}</p>
      <Button kind="primary" data-nav="translate" onClick={() => void go("translate")}>
        {T.start.enter}
      </Button>
      <Button data-nav="guide" onClick={() => void go("guide")}>
        {T.start.guide}
      </Button>
      <Links />
      <Button kind="ghost" data-action="sign-out" onClick={() => void signOut()}>
        {T.account.signOut}
      </Button>
    </div>
  );
}

export function StartCard() {
  const account = signedInAs.value;
  if (account === null && signInOpen.value) {
    return (
      <div class="start-card" data-testid="start-card">
        <TitleBar onQuit={() => (quitAsked.value = true)} />
        <div class="start-body">
          <SignInForm onBack={() => (signInOpen.value = false)} />
        </div>
      </div>
    );
  }
  return (
    <div class="start-card" data-testid="start-card">
      <TitleBar onQuit={() => (quitAsked.value = true)} />
      <div class="start-body">
        <Brand />
        {account !== null ? (
          <SignedIn account={account} />
        ) : (
          <div class="start-actions">
            <Button kind="primary" data-testid="account-entry" disabled={restoring.value} onClick={() => (signInOpen.value = true)}>
              {restoring.value ? T.start.restoring : T.start.account}
            </Button>
            <Links />
            <p class="start-note">{T.start.noSessionNote}</p>
          </div>
        )}
      </div>
    </div>
  );
}
