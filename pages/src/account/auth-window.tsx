// The account windows (创建账号, 找回密码). Their forms are not built yet: the
// window says so and can be closed; it never pretends to sign anyone in.
import { invoke } from "../bridge";
import { T } from "../texts";
import { Button } from "../ui/controls";
import { showError, Toasts } from "../ui/overlay";

export function AuthWindow(props: { mode: string }) {
  const title = props.mode === "reset" ? T.account.reset : T.account.register;
  const label = props.mode === "reset" ? "auth-reset" : "auth-register";
  return (
    <div class="auth-window" data-testid="auth-window">
      <h1 class="screen-title">{title}</h1>
      <p class="start-reason">{T.account.pending}</p>
      <Button onClick={() => void invoke("close_auth_window", { label }).catch(showError)}>{T.account.close}</Button>
      <Toasts />
    </div>
  );
}
