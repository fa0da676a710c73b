// Signing in on the start card: the account form, filled from the stored
// login, and the way to the account windows (创建账号, 找回密码).
import { useEffect, useState } from "preact/hooks";
import { invoke } from "../bridge";
import { errorText } from "../errors";
import { T } from "../texts";
import { Button, Switch, TextField } from "../ui/controls";
import { showError } from "../ui/overlay";
import { remembered, setSignedIn } from "./session";

interface Tokens {
  access: string;
  role: string;
}

export function SignInForm(props: { onBack(): void }) {
  const r = remembered.value;
  const [account, setAccount] = useState(r.account);
  const [password, setPassword] = useState(r.password);
  const [remember, setRemember] = useState(r.remember);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);

  // The stored login may arrive after the form is drawn, and an account
  // window hands its account over: take it unless the user typed already.
  useEffect(() => {
    setAccount((typed) => typed || r.account);
    setPassword((typed) => typed || r.password);
    setRemember((on) => on || r.remember);
  }, [r]);

  async function submit(e: Event) {
    e.preventDefault();
    setBusy(true);
    setError(null);
    try {
      await invoke<Tokens>("login", { payload: { account, password, rememberPassword: remember } });
      remembered.value = { account: account.trim(), password: remember ? password : "", remember };
      setSignedIn(account.trim());
      setPassword("");
    } catch (failure) {
      setError(errorText(failure));
    } finally {
      setBusy(false);
    }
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
