// Signing in on the start card: the account form, the signed-in state, and
// the way to the account windows (创建账号, 找回密码).
import { signal } from "@preact/signals";
import { useEffect, useState } from "preact/hooks";
import { invoke, listen } from "../bridge";
import { T } from "../texts";
import { Button, Switch, TextField } from "../ui/controls";
import { showError, showInfo } from "../ui/overlay";

interface Tokens {
  access: string;
  role: string;
}

// The account the page signed in with, or null.
export const signedInAs = signal<string | null>(null);

// An error text without the leading code the pages recognise.
function readable(error: unknown): string {
  const text = error instanceof Error ? error.message : String(error);
  return text.replace(/^(PHONE_NOT_REGISTERED|AUTH_EXPIRED|AUTH_SESSION_CHANGED): /, "");
}

export function SignInForm(props: { onBack(): void }) {
  const [account, setAccount] = useState("");
  const [password, setPassword] = useState("");
  const [remember, setRemember] = useState(false);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);

  useEffect(() => {
    // A completed account window hands its account over to this form.
    const off = listen<{ mode: string; email: string }>("auth:completed", (done) => {
      if (done.email) setAccount(done.email);
      showInfo(done.mode === "reset" ? T.account.resetDone : T.account.registered);
    });
    return () => void off.then((stop) => stop());
  }, []);

  async function submit(e: Event) {
    e.preventDefault();
    setBusy(true);
    setError(null);
    try {
      await invoke<Tokens>("login", { payload: { account, password, rememberPassword: remember } });
      signedInAs.value = account.trim();
      setPassword("");
    } catch (failure) {
      setError(readable(failure));
    } finally {
      setBusy(false);
    }
  }

  if (signedInAs.value !== null) {
    return (
      <div class="sign-in" data-testid="signed-in">
        <p class="sign-in-state">{T.account.signedIn(signedInAs.value)}</p>
        <Button
          onClick={() =>
            void invoke("logout")
              .then(() => (signedInAs.value = null))
              .catch(showError)
          }
        >
          {T.account.signOut}
        </Button>
      </div>
    );
  }

  const openWindow = (mode: string) => void invoke("open_auth_window", { mode }).catch(showError);
  return (
    <form class="sign-in" data-testid="sign-in" onSubmit={(e) => void submit(e)}>
      <TextField label={T.account.account} name="account" value={account} onChange={setAccount} autoComplete="username" />
      <TextField
        label={T.account.password}
        name="password"
        value={password}
        onChange={setPassword}
        secret
        autoComplete="current-password"
      />
      <Switch label={T.account.remember} name="rememberPassword" checked={remember} onChange={setRemember} />
      {error ? (
        <p class="field-error" role="alert" data-testid="sign-in-error">
          {error}
        </p>
      ) : null}
      <button type="submit" class="btn btn-primary" disabled={busy} data-action="sign-in">
        {busy ? T.account.signingIn : T.account.signIn}
      </button>
      <div class="start-links">
        <Button kind="ghost" onClick={() => openWindow("register")} data-action="open-register">
          {T.account.noAccount}
          {T.account.register}
        </Button>
        <Button kind="ghost" onClick={() => openWindow("reset")} data-action="open-reset">
          {T.account.forgot}
        </Button>
        <Button kind="ghost" onClick={props.onBack}>
          {T.account.back}
        </Button>
      </div>
    </form>
  );
}
