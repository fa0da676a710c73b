// The login as the main page knows it: bootstrap's stored login state,
// renewed once at start with `restore_session`, then kept up to date by
// sign-in, the account windows, "auth:expired" and logout.
import { signal } from "@preact/signals";
import { invoke, listen } from "../bridge";
import { T } from "../texts";
import { showError, showInfo } from "../ui/overlay";

export interface AuthState {
  signedIn: boolean;
  email: string;
  role: string;
  rememberPassword: boolean;
  rememberedPassword: string;
}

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

export async function adoptSession(state: AuthState): Promise<void> {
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
    signedInAs.value = (await invoke<boolean>("restore_session")) ? state.email : null;
  } catch (error) {
    // Unreachable service: the stored login stays and is tried again later.
    signedInAs.value = state.email;
    showError(error);
  } finally {
    restoring.value = false;
  }
}

export async function signOut(): Promise<void> {
  try {
    await invoke("logout");
    signedInAs.value = null;
  } catch (error) {
    showError(error);
  }
}

export function listenToSession(): void {
  // A completed account window: registration has already signed in.
  listen<{ mode: string; email: string }>("auth:completed", (done) => {
    remembered.value = { account: done.email, password: "", remember: false };
    if (done.mode === "register") {
      signedInAs.value = done.email;
      showInfo(T.account.registered);
    } else {
      showInfo(T.account.resetDone);
    }
  }).catch(showError);
  listen("auth:expired", () => {
    signedInAs.value = null;
    showInfo(T.account.expired);
  }).catch(showError);
}
