// The login as the main page knows it: bootstrap's stored login state,
// renewed once at start with `restore_session`, then kept up to date by
// sign-in, the account windows, "auth:expired", logout, and every failure
// or session error that says the login is gone.
import { signal } from "@preact/signals";
import { invoke, listen, watchFailures } from "../bridge";
import { saysLoginLost } from "../errors";
import { go } from "../main/navigation";
import type { AuthState, TranslationEvent } from "../records";
import { T } from "../texts";
import { showError, showInfo } from "../ui/overlay";

export type { AuthState } from "../records";

// The signed-in account ("" when the store names none), or null.
export const signedInAs = signal<string | null>(null);
// What the sign-in form starts with: the stored account and, when the user
// asked for it, the remembered password.
export const remembered = signal<{ account: string; password: string; remember: boolean }>({
  account: "",
  password: "",
  remember: false,
});
// Set while the stored login is being renewed at the service.
export const restoring = signal(false);
// Whether the start card shows the sign-in form: asked for by the user, and
// opened for them when their login has ended.
export const signInOpen = signal(false);

// The sign-in form on the start card.
export function openSignIn(): void {
  signInOpen.value = true;
  void go("");
}

// Counts the page's own changes to the login. Bootstrap's state was read
// when it was asked for; a sign-in or logout made while it was on its way
// is newer and must not be undone by it.
let changes = 0;
export function sessionChanges(): number {
  return changes;
}
export function setSignedIn(account: string | null): void {
  changes++;
  signedInAs.value = account;
}

// `asked`: sessionChanges() when bootstrap was asked for.
export async function adoptSession(state: AuthState, asked: number): Promise<void> {
  if (changes !== asked) return;
  remembered.value = {
    account: state.email,
    password: state.rememberPassword ? state.rememberedPassword : "",
    remember: state.rememberPassword,
  };
  if (!state.signedIn) {
    signedInAs.value = null;
    return;
  }
  restoring.value = true;
  try {
    // false: the service no longer knows the stored session.
    const known = await invoke<boolean>("restore_session");
    if (changes === asked) signedInAs.value = known ? state.email : null;
  } catch (error) {
    // Unreachable service: the stored login stays and is tried again later.
    if (changes === asked) signedInAs.value = state.email;
    showError(error);
  } finally {
    restoring.value = false;
  }
}

export async function signOut(): Promise<void> {
  try {
    await invoke("logout");
    setSignedIn(null);
  } catch (error) {
    showError(error);
  }
}

function expired(): void {
  setSignedIn(null);
  signInOpen.value = true;
  showInfo(T.account.expired);
}

// A text said the login is gone; whether it is, the stored session tells:
// `restore_session` answers false at once when the tokens were cleared, and
// otherwise asks the service. A login made meanwhile is not undone, and an
// unreachable service leaves the page as it is.
let checking = false;
async function checkStoredLogin(): Promise<void> {
  if (checking || signedInAs.value === null) return;
  checking = true;
  const asked = changes;
  try {
    const known = await invoke<boolean>("restore_session");
    if (!known && changes === asked && signedInAs.value !== null) expired();
  } catch {
    // The stored login stays; the next failure asks again.
  } finally {
    checking = false;
  }
}

export function listenToSession(): void {
  // A completed account window: registration has already signed in.
  listen<{ mode: string; email: string }>("auth:completed", (done) => {
    remembered.value = { account: done.email, password: "", remember: false };
    if (done.mode === "register") {
      setSignedIn(done.email);
      showInfo(T.account.registered);
    } else {
      showInfo(T.account.resetDone);
    }
  }).catch(showError);
  listen("auth:expired", expired).catch(showError);
  watchFailures((text) => {
    if (saysLoginLost(text)) void checkStoredLogin();
  });
  listen<TranslationEvent>("translation:event", (e) => {
    if (e.kind === "error" && saysLoginLost(e.message)) void checkStoredLogin();
  }).catch(showError);
}
