// The account windows: 创建账号 (registration with a code sent to the phone
// or e-mail) and 找回密码 (a new password with a code). Completing one tells
// the main window, which then closes this one.
import { useState } from "preact/hooks";
import { invoke } from "../bridge";
import { errorText } from "../errors";
import { T } from "../texts";
import { Button, Switch, TextField } from "../ui/controls";
import { showInfo, Toasts } from "../ui/overlay";

// The version of the user agreement that the checkbox accepts.
const TERMS_VERSION = "2024-06";

function message(error: unknown): string {
  return errorText(error);
}

function useAction() {
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  async function run(work: () => Promise<unknown>) {
    setBusy(true);
    setError(null);
    try {
      await work();
    } catch (failure) {
      setError(message(failure));
    } finally {
      setBusy(false);
    }
  }
  return { busy, error, run };
}

function FormError(props: { error: string | null }) {
  return props.error ? (
    <p class="field-error" role="alert" data-testid="auth-error">
      {props.error}
    </p>
  ) : null;
}

// The verification code with its send button, and the new password.
function CodeAndPassword(props: {
  code: string;
  setCode(v: string): void;
  password: string;
  setPassword(v: string): void;
  passwordLabel: string;
  passwordName: string;
  busy: boolean;
  send(): Promise<void>;
}) {
  return (
    <>
      <div class="auth-code">
        <TextField label={T.account.code} name="verificationCode" value={props.code} onChange={props.setCode} />
        <Button disabled={props.busy} data-action="send-code" onClick={() => void props.send()}>
          {T.account.sendCode}
        </Button>
      </div>
      <TextField
        label={props.passwordLabel}
        name={props.passwordName}
        value={props.password}
        onChange={props.setPassword}
        secret
        autoComplete="new-password"
        hint={T.account.passwordHint}
      />
    </>
  );
}

function RegisterForm() {
  const [phone, setPhone] = useState("");
  const [email, setEmail] = useState("");
  const [code, setCode] = useState("");
  const [password, setPassword] = useState("");
  const [terms, setTerms] = useState(false);
  const { busy, error, run } = useAction();
  const account = phone.trim() ? phone : email;
  return (
    <form
      class="auth-form"
      onSubmit={(e) => {
        e.preventDefault();
        void run(async () => {
          await invoke("register", {
            payload: { phone, email, password, verificationCode: code, termsVersion: terms ? TERMS_VERSION : "" },
          });
          await invoke("complete_auth_window", { label: "auth-register", mode: "register", email: account });
        });
      }}
    >
      <TextField label={T.account.phone} name="phone" value={phone} onChange={setPhone} hint={T.account.phoneHint} />
      <TextField label={T.account.email} name="email" value={email} onChange={setEmail} autoComplete="email" />
      <CodeAndPassword
        code={code}
        setCode={setCode}
        password={password}
        setPassword={setPassword}
        passwordLabel={T.account.password}
        passwordName="password"
        busy={busy}
        send={() => run(() => invoke("send_register_code", { account }).then(() => showInfo(T.account.codeSent)))}
      />
      <Switch label={T.account.terms} name="terms" checked={terms} onChange={setTerms} />
      <FormError error={error} />
      <button type="submit" class="btn btn-primary" disabled={busy} data-action="submit">
        {T.account.create}
      </button>
    </form>
  );
}

function ResetForm() {
  const [account, setAccount] = useState("");
  const [code, setCode] = useState("");
  const [password, setPassword] = useState("");
  const { busy, error, run } = useAction();
  return (
    <form
      class="auth-form"
      onSubmit={(e) => {
        e.preventDefault();
        void run(async () => {
          await invoke("confirm_password_reset", {
            payload: { account, verificationCode: code, newPassword: password },
          });
          await invoke("complete_auth_window", { label: "auth-reset", mode: "reset", email: account });
        });
      }}
    >
      <TextField label={T.account.account} name="account" value={account} onChange={setAccount} autoComplete="username" />
      <CodeAndPassword
        code={code}
        setCode={setCode}
        password={password}
        setPassword={setPassword}
        passwordLabel={T.account.newPassword}
        passwordName="newPassword"
        busy={busy}
        send={() =>
          run(() => invoke("send_password_reset_code", { account }).then(() => showInfo(T.account.codeSent)))
        }
      />
      <FormError error={error} />
      <button type="submit" class="btn btn-primary" disabled={busy} data-action="submit">
        {T.account.confirmReset}
      </button>
    </form>
  );
}

export function AuthWindow(props: { mode: string }) {
  const reset = props.mode === "reset";
  const label = reset ? "auth-reset" : "auth-register";
  return (
    <div class="auth-window" data-testid="auth-window" data-mode={reset ? "reset" : "register"}>
      <h1 class="screen-title">{reset ? T.account.reset : T.account.register}</h1>
      {reset ? <ResetForm /> : <RegisterForm />}
      <Button kind="ghost" onClick={() => void invoke("close_auth_window", { label }).catch(() => undefined)}>
        {T.account.close}
      </Button>
      <Toasts />
    </div>
  );
}
