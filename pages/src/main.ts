import { invoke, listen } from "./bridge";
import { errorText, setText } from "./dom";

// The first main page: shows that the shell answers commands and delivers
// events. Later pages build the application on the same bridge.

async function showIdentity(): Promise<void> {
  const [name, version] = await Promise.all([
    invoke<string>("plugin:app|name"),
    invoke<string>("plugin:app|version"),
  ]);
  setText("product", `${name} ${version}`);
}

async function showDevLog(): Promise<void> {
  const enabled = await invoke<boolean>("dev_log_enabled");
  setText("dev-log", enabled ? "on" : "off");
}

async function watchEvents(): Promise<void> {
  const show = (name: string) => (payload: unknown) => setText("last-event", `${name} ${JSON.stringify(payload)}`);
  await listen("shell:ping", show("shell:ping"));
  for (const kind of ["shown", "hidden", "moved", "resized", "focused", "unfocused"]) {
    await listen(`shell:window-${kind}`, show(`shell:window-${kind}`));
  }
}

function wirePing(): void {
  const button = document.getElementById("ping");
  button?.addEventListener("click", () => {
    invoke("plugin:event|emit", { event: "shell:ping", payload: { at: Date.now() } })
      .then(() => setText("ping-reply", "sent"))
      .catch((error) => setText("ping-reply", errorText(error)));
  });
}

async function start(): Promise<void> {
  const mode = new URLSearchParams(window.location.search).get("auth");
  if (mode) setText("mode", mode === "register" ? "创建账号" : mode === "reset" ? "找回密码" : "");
  wirePing();
  try {
    await Promise.all([showIdentity(), showDevLog(), watchEvents()]);
    setText("status", "ready");
  } catch (error) {
    setText("status", `error: ${errorText(error)}`);
  }
}

void start();
