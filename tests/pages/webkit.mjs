// The pages in the engine players see: the client's own GTK windows with
// their WebKit views on the test display, driven through WebKit's WebDriver
// (WebKitWebDriver attached to the client's inspector port; the client lets
// it drive its views only in test builds, with TESSARIN_WEBDRIVER=1).
//
// `pageDriver` gives one small interface over both engines, so that a flow
// written once runs in Chromium over the loopback transport and in the real
// window: a feature that works in one engine only fails there.
//   const ui = await webkitClient.ui();   // or chromiumUi(playwrightPage)
//   await ui.click("[data-action=save-image]");
//   await ui.waitFor(".toast", { text: "已保存" });
import { execFileSync, spawn } from "node:child_process";
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { createServer } from "node:net";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { patience, waitFor } from "./harness.mjs";

export const hasWebDriver = (() => {
  try {
    execFileSync("sh", ["-c", "command -v WebKitWebDriver"], { stdio: "ignore" });
    return !!process.env.DISPLAY;
  } catch {
    return false;
  }
})();

function freePort() {
  return new Promise((resolve, reject) => {
    const server = createServer();
    server.on("error", reject);
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

// The element reference key of the WebDriver protocol.
const ELEMENT = "element-6066-11e4-a52e-4f735466cecf";

// One WebDriver session: plain HTTP calls, errors as exceptions that carry
// the driver's message.
function webDriverSession(port, id) {
  const call = async (method, path, body) => {
    // A command the engine never answers fails here rather than hanging the test.
    const res = await fetch(`http://127.0.0.1:${port}/session/${id}${path}`, {
      method,
      headers: { "content-type": "application/json" },
      body: body === undefined ? undefined : JSON.stringify(body),
      signal: AbortSignal.timeout(patience + 10000),
    }).catch((error) => {
      throw new Error(`WebDriver ${method} ${path}: ${error.message}`);
    });
    const reply = await res.json();
    if (!res.ok) throw new Error(`WebDriver ${method} ${path}: ${reply.value?.error}: ${reply.value?.message}`);
    return reply.value;
  };
  return { id, call };
}

// A script run in the page: `fn` with `args`, awaited when it returns a
// promise. Its result comes back as JSON; a throw becomes an Error here.
function scriptOf(fn) {
  return `const done = arguments[arguments.length - 1];
const args = Array.prototype.slice.call(arguments, 0, -1);
Promise.resolve().then(() => (${fn})(...args)).then(
  (value) => done({ ok: value === undefined ? null : value }),
  (error) => done({ err: String(error && error.stack ? error.stack : error) }));`;
}

// What the flows may ask of a page, for WebKit through WebDriver. Selectors
// are CSS; `text` narrows to elements whose text contains it.
function webKitUi(session) {
  const evaluate = async (fn, ...args) => {
    const r = await session.call("POST", "/execute/async", { script: scriptOf(fn), args });
    if (r && "err" in r) throw new Error(`in the page: ${r.err}`);
    return r?.ok;
  };
  // The first element matching, as a WebDriver reference, or null.
  const find = (selector, text) =>
    evaluate(
      (selector, text) => [...document.querySelectorAll(selector)].find((e) => text === null || (e.textContent ?? "").includes(text)) ?? null,
      selector,
      text ?? null,
    );
  const ui = {
    engine: "webkit",
    evaluate,
    async waitFor(selector, { text, gone = false, ms = patience } = {}) {
      const what = `${selector}${text ? ` with "${text}"` : ""}${gone ? " to go" : ""}`;
      return waitFor(async () => {
        const found = await find(selector, text);
        return gone ? !found : found;
      }, what, ms);
    },
    // Once the control takes clicks, as Playwright waits for it: a click on
    // one disabled while a save is under way (slow on a busy machine) is lost.
    async click(selector, { text } = {}) {
      const element = await waitFor(async () => {
        const found = await find(selector, text);
        return found && (await evaluate((e) => !e.matches(":disabled"), found)) ? found : null;
      }, `${selector}${text ? ` with "${text}"` : ""} to take clicks`);
      await session.call("POST", `/element/${element[ELEMENT]}/click`, {});
    },
    async fill(selector, value) {
      const element = await ui.waitFor(selector);
      await session.call("POST", `/element/${element[ELEMENT]}/clear`, {});
      await session.call("POST", `/element/${element[ELEMENT]}/value`, { text: value });
    },
    async text(selector, options = {}) {
      const element = await ui.waitFor(selector, options);
      return evaluate((e) => e.textContent, element);
    },
    attribute: (selector, name) => evaluate((s, n) => document.querySelector(s)?.getAttribute(n) ?? null, selector, name),
    count: (selector) => evaluate((s) => document.querySelectorAll(s).length, selector),
    // The route of the main page (the part after "#/"), loaded anew.
    async goto(route) {
      await session.call("POST", "/url", { url: `tsr://localhost/index.html#/${route}` });
      await evaluate(() => location.reload());
      await waitFor(async () => (await evaluate(() => document.readyState).catch(() => null)) === "complete", "the page loaded");
    },
    async screenshot(file) {
      writeFileSync(file, Buffer.from(await session.call("GET", "/screenshot"), "base64"));
    },
    session,
  };
  return ui;
}

// The same for Chromium, over a Playwright page.
export function chromiumUi(page) {
  const locate = (selector, text) => (text ? page.locator(selector, { hasText: text }) : page.locator(selector)).first();
  const ui = {
    engine: "chromium",
    // As an expression: the pages' content policy forbids building functions from text.
    evaluate: (fn, ...args) => page.evaluate(`(${fn})(...${JSON.stringify(args)})`),
    async waitFor(selector, { text, gone = false, ms = patience } = {}) {
      await locate(selector, text).waitFor({ state: gone ? "detached" : "attached", timeout: ms });
      return true;
    },
    click: (selector, { text } = {}) => locate(selector, text).click(),
    fill: (selector, value) => locate(selector).fill(value),
    async text(selector, { text } = {}) {
      return locate(selector, text).textContent();
    },
    attribute: (selector, name) => locate(selector).getAttribute(name),
    count: (selector) => page.locator(selector).count(),
    async goto(route) {
      const url = new URL(page.url());
      url.hash = `#/${route}`;
      await page.goto(url.toString());
      await page.reload();
    },
    screenshot: (file) => page.screenshot({ path: file }),
  };
  return ui;
}

// The client with its real windows, in folders of its own, with WebDriver
// attached to its views. `env` adds to the client's environment. `ui()`
// resolves to the interface above on the window TESSARIN_WEBDRIVER_WINDOW
// names (the main window by default).
export async function startWebKitClient(program, { env: extra = {} } = {}) {
  try {
    execFileSync("secret-tool", ["clear", "xdg:schema", "app.tessarin.GenericCredential"], { stdio: "ignore" });
  } catch {
    // Nothing stored.
  }
  const root = mkdtempSync(join(tmpdir(), "tsr-webkit-"));
  const runDir = join(root, "run");
  mkdirSync(runDir, { mode: 0o700 });
  const local = join(root, "local");
  const inspector = await freePort();
  const env = {
    ...process.env,
    TESSARIN_LOCALAPPDATA: local,
    XDG_RUNTIME_DIR: runDir,
    XDG_DATA_HOME: join(root, "data"),
    XDG_CACHE_HOME: join(root, "cache"),
    TESSARIN_WEBDRIVER: "1",
    WEBKIT_INSPECTOR_SERVER: `127.0.0.1:${inspector}`,
    ...extra,
  };
  delete env.TESSARIN_LOOPBACK_INFO;
  const child = spawn(program, [], { env, stdio: ["ignore", "inherit", "inherit"] });
  const exited = new Promise((resolve) => child.on("exit", (code, signal) => resolve({ code, signal })));
  const running = () => child.exitCode === null && child.signalCode === null;

  let driver = null;
  let session = null;
  const stop = () => {
    driver?.kill("SIGKILL");
    if (running()) child.kill("SIGKILL");
    // The engine's own processes may still be writing there as they end.
    try {
      rmSync(root, { recursive: true, force: true, maxRetries: 10, retryDelay: 100 });
    } catch {
      // Left in the temporary folder.
    }
  };
  process.on("exit", stop);

  // A session once the client's inspector port listens; a driver whose
  // first try met no port is started anew.
  const attach = async () => {
    const failures = [];
    return waitFor(async () => {
      if (!running()) throw new Error(`the client ended (${child.signalCode ?? `code ${child.exitCode}`}) before WebDriver attached`);
      driver?.kill("SIGKILL");
      const port = await freePort();
      driver = spawn("WebKitWebDriver", [`--port=${port}`, `--target=127.0.0.1:${inspector}`], { stdio: ["ignore", "ignore", "inherit"] });
      for (let i = 0; i < 50; i++) {
        try {
          const res = await fetch(`http://127.0.0.1:${port}/session`, {
            method: "POST",
            headers: { "content-type": "application/json" },
            body: JSON.stringify({ capabilities: { alwaysMatch: { "webkitgtk:browserOptions": {} } } }),
          });
          const reply = await res.json();
          if (res.ok) {
            const s = webDriverSession(port, reply.value.sessionId);
            await s.call("POST", "/timeouts", { script: patience, pageLoad: patience, implicit: 0 });
            return s;
          }
          failures.push(reply.value?.message);
          break;
        } catch (error) {
          // The driver is not listening yet.
          failures.push(error.message);
          await new Promise((r) => setTimeout(r, 100));
        }
      }
      return null;
    }, `WebDriver attached to the client (${failures.slice(-3).join("; ")})`);
  };

  return {
    child,
    exited,
    local,
    root,
    async ui() {
      session ??= await attach();
      const ui = webKitUi(session);
      // The page has run its scripts once the bridge can be reached.
      await waitFor(async () => (await ui.evaluate(() => document.readyState).catch(() => null)) === "complete", "the main page loaded");
      return ui;
    },
    stop,
  };
}
