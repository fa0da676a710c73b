// What the page tests share: the client started on the loopback transport in
// folders of its own, headless Chromium, and a small check runner.
import { execFileSync, spawn } from "node:child_process";
import { chmodSync, existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync } from "node:fs";
import { createRequire } from "node:module";
import { tmpdir } from "node:os";
import { request } from "node:https";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

const here = dirname(fileURLToPath(import.meta.url));
const require = createRequire(join(here, "../../pages/package.json"));
export const { chromium } = require("playwright-core");

// How long a wait may take before the test gives up on it. Generous: the
// suite also runs on two loaded cores, where a page or a program can take
// many seconds to come up. Nothing waits this long when things go right.
export const patience = 60000;

export async function waitFor(predicate, what, ms = patience) {
  const end = Date.now() + ms;
  while (Date.now() < end) {
    const value = await predicate();
    if (value) return value;
    await new Promise((r) => setTimeout(r, 50));
  }
  throw new Error(`timed out waiting for ${what}`);
}

// Waits until the client has opened the window LABEL: until then its pages
// are answered "no such window", and a page loaded too early never connects.
export async function windowOpened(url, token, label) {
  await waitFor(
    async () => (await fetch(`${url}/w/${encodeURIComponent(label)}/index.html?token=${token}`, { method: "HEAD" })).ok,
    `the window ${label} opened`,
  );
}

// Runs named checks, prints TAP-like lines, and ends the process with the
// verdict once `finish` is called.
export function checks() {
  let passed = 0;
  let failed = 0;
  return {
    async check(name, fn) {
      // The time each took shows where a loaded machine stalls.
      const started = performance.now();
      const took = () => `(${((performance.now() - started) / 1000).toFixed(1)} s)`;
      try {
        await fn();
        passed++;
        console.log(`ok - ${name} ${took()}`);
      } catch (error) {
        failed++;
        console.log(`not ok - ${name} ${took()}\n  ${error?.stack ?? error}`);
      }
    },
    fail(error) {
      failed++;
      console.log(`not ok - ${error?.stack ?? error}`);
    },
    finish() {
      console.log(`${passed} passed, ${failed} failed`);
      process.exit(failed === 0 && passed > 0 ? 0 : 1);
    },
  };
}

// The client on the loopback transport. `info` resolves to its
// {url, token}; `stop` kills it if it still runs and removes its folders.
export function startClient(program) {
  // The test session's keyring outlives each client: a login an earlier test
  // stored would be this client's stored login.
  try {
    execFileSync("secret-tool", ["clear", "xdg:schema", "app.tessarin.GenericCredential"], { stdio: "ignore" });
  } catch {
    // Nothing stored, or no keyring to clear.
  }
  const root = mkdtempSync(join(tmpdir(), "tsr-pages-"));
  const infoFile = join(root, "loopback.json");
  // A private runtime folder of its own, so that no other client of the test
  // session counts as an earlier copy of this one.
  const runDir = join(root, "run");
  mkdirSync(runDir, { mode: 0o700 });
  const local = join(root, "local");
  const launch = () => {
    const child = spawn(program, [], {
      env: { ...process.env, TESSARIN_LOOPBACK_INFO: infoFile, TESSARIN_LOCALAPPDATA: local, XDG_RUNTIME_DIR: runDir },
      stdio: ["ignore", "inherit", "inherit"],
    });
    const exited = new Promise((resolve) => child.on("exit", (code, signal) => resolve({ code, signal })));
    const info = waitFor(() => existsSync(infoFile) && JSON.parse(readFileSync(infoFile, "utf8")), "the loopback information file");
    return { child, exited, info };
  };
  return {
    ...launch(),
    local,
    // Ends this client and starts it again on the same folders and stored
    // login, as a player's next start would.
    async restart() {
      if (this.child.exitCode === null && this.child.signalCode === null) this.child.kill("SIGKILL");
      await this.exited;
      rmSync(infoFile, { force: true });
      Object.assign(this, launch());
    },
    // settings.json of the storage folder (one folder under LocalAppData).
    settingsFile() {
      const folders = existsSync(local) ? readdirSync(local) : [];
      const found = folders.map((f) => join(local, f, "settings.json")).find((f) => existsSync(f));
      if (!found) throw new Error(`no settings.json under ${local}`);
      return found;
    },
    readSettings() {
      return JSON.parse(readFileSync(this.settingsFile(), "utf8"));
    },
    stop() {
      if (this.child.exitCode === null && this.child.signalCode === null) this.child.kill("SIGKILL");
      rmSync(root, { recursive: true, force: true });
    },
  };
}

// Known folders and registry roots of their own for the installer and what
// it installs, made under `root`: the variables that point there.
export function installRoots(root) {
  const folders = {
    TESSARIN_PROGRAMFILES: "opt",
    TESSARIN_PROGRAMDATA: "data",
    TESSARIN_APPLICATIONS: "apps",
    TESSARIN_PUBLIC_DESKTOP: "desktop",
    TESSARIN_DESKTOP: "userdesk",
    TESSARIN_TEMP: "tmp",
    TESSARIN_LOCALAPPDATA: "local",
    TESSARIN_ROAMINGAPPDATA: "roaming",
    TESSARIN_REGISTRY_MACHINE: "reg-m",
    TESSARIN_REGISTRY_USER: "reg-u",
  };
  const env = {};
  for (const [name, folder] of Object.entries(folders)) {
    env[name] = join(root, folder);
    mkdirSync(env[name], { recursive: true });
  }
  // Private folders are made in Temp only when others cannot write to it.
  chmodSync(env.TESSARIN_TEMP, 0o755);
  return env;
}

// A launch on a starved machine now and then never finishes its handshake;
// a fresh one is tried, and every attempt's error is kept for the report.
export async function launchBrowser() {
  const errors = [];
  let browser;
  for (let attempt = 1; !browser && attempt <= 3; attempt++) {
    try {
      browser = await chromium.launch({
        executablePath: "/usr/bin/chromium",
        args: ["--headless", "--no-sandbox", "--disable-gpu", "--no-first-run", "--disable-background-networking"],
        timeout: 120_000,
      });
    } catch (e) {
      errors.push(`attempt ${attempt}: ${e.message}`);
    }
  }
  if (!browser) throw new Error(`Chromium did not start:\n${errors.join("\n")}`);
  // Playwright's own 30 s limits are too short on a loaded machine; newPage
  // goes through newContext, so every page gets the same patience.
  const newContext = browser.newContext.bind(browser);
  browser.newContext = async (...options) => {
    const context = await newContext(...options);
    context.setDefaultTimeout(patience);
    context.setDefaultNavigationTimeout(patience);
    return context;
  };
  return browser;
}

// Starts the client, runs `body` with it, then closes the browser if one was
// opened, stops the client and ends the process with the verdict.
// Every message of every watched tab, kept with the tab's name.
export function recordTraffic() {
  const traffic = [];
  const watch = (tab, name) =>
    tab.on("websocket", (ws) => {
      ws.on("framesent", (f) => traffic.push({ name, sent: JSON.parse(f.payload) }));
      ws.on("framereceived", (f) => traffic.push({ name, got: JSON.parse(f.payload) }));
    });
  return { traffic, watch };
}

export async function runPageChecks(program, body) {
  const runner = checks();
  await withClient(program, runner, body);
  runner.finish();
}

// `body` against a client of its own and a browser opened on demand, both
// gone afterwards; a throw counts as a failed check of `runner`.
export async function withClient(program, runner, body) {
  const client = startClient(program);
  let browser;
  const openBrowser = async () => (browser ??= await launchBrowser());
  try {
    await body({ client, check: runner.check, openBrowser });
  } catch (error) {
    runner.fail(error);
  } finally {
    await browser?.close();
    client.stop();
  }
}

// A private PulseAudio for one page test, off the session bus (where another
// one owns the name), with PULSE_SERVER and TESSARIN_PROGRAMDATA of this
// process (and so of the client it starts) pointing into `root`. Resolves to
// pactl against it, whose `kill()` ends the server as a crash would and
// `start()` brings up a new one in its place; the server ends with the
// process. A server that ends at start (it happens on a loaded machine) is
// started again, and if none comes up the error carries each attempt's log.
export async function privateSoundServer(root) {
  const run = join(root, "run");
  mkdirSync(run, { mode: 0o700 });
  mkdirSync(join(root, "programdata"), { recursive: true });
  process.env.PULSE_SERVER = `unix:${run}/pulse/native`;
  process.env.TESSARIN_PROGRAMDATA = join(root, "programdata");
  const pactl = (...args) => execFileSync("pactl", args, { env: process.env, stdio: ["ignore", "pipe", "ignore"] }).toString().trim();
  const answers = () => {
    try {
      pactl("info");
      return true;
    } catch {
      return false;
    }
  };
  const servers = [];
  process.on("exit", () => {
    for (const server of servers) server.kill("SIGKILL");
    rmSync(root, { recursive: true, force: true });
  });
  let current = null;
  let starts = 0;
  const launch = async () => {
    const failures = [];
    for (let attempt = 1; attempt <= 3; attempt++) {
      const log = join(root, `pulse-${++starts}.log`);
      const logText = () => (existsSync(log) ? readFileSync(log, "utf8") : "(no log)");
      // No pid file: a stale one left by a killed server stops the next start.
      // No shared memory: the server aborts now and then on a block a closing
      // client had shared (memblock_replace_import); the socket does not go there.
      const server = spawn(
        "pulseaudio",
        ["--daemonize=no", "-n", "--exit-idle-time=-1", "--disallow-exit", "--use-pid-file=no", "--disable-shm=yes",
          "--load=module-native-protocol-unix auth-anonymous=1", `--log-target=file:${log}`],
        { env: { ...process.env, XDG_RUNTIME_DIR: run, DBUS_SESSION_BUS_ADDRESS: "disabled:" }, stdio: "ignore" },
      );
      servers.push(server);
      let ended = null;
      const exited = new Promise((resolve) => server.on("exit", resolve));
      server.on("exit", (code, signal) => (ended = signal ? `ended on ${signal}` : `ended with code ${code}`));
      server.on("error", (error) => (ended = `could not start: ${error.message}`));
      try {
        await waitFor(() => ended || answers(), "the private sound server");
      } catch {
        ended = "did not answer";
        server.kill("SIGKILL");
      }
      if (!ended) {
        // A server lost in the middle of a test shows in the client only as a
        // refused connection; its log goes with the folder, so print it now.
        const onLost = (code, signal) =>
          console.error(`the private sound server ended during the test (${signal ?? `code ${code}`})\n--- ${log}\n${logText()}`);
        server.on("exit", onLost);
        current = { server, exited, onLost };
        return;
      }
      failures.push(`attempt ${attempt}: pulseaudio ${ended}\n--- ${log}\n${logText()}`);
    }
    throw new Error(`the private sound server did not start\n${failures.join("\n")}`);
  };
  await launch();
  // Ends the server at once, as a crash would; resolves once it is gone.
  pactl.kill = async () => {
    const { server, exited, onLost } = current;
    current = null;
    server.off("exit", onLost);
    server.kill("SIGKILL");
    await exited;
  };
  // A new server in the same place, without the old one's devices.
  pactl.start = launch;
  return pactl;
}

// A player's machine on a private sound server: a microphone fed through
// the sink "mic_feed", headphones, and the own driver's send and receive
// pairs as the system's layer marks them; headphones and microphone are the
// defaults.
export function addPlayerDevices(pactl) {
  addMicrophoneAndHeadphones(pactl);
  for (const [side, title] of [["send", "Send"], ["receive", "Receive"]]) {
    const keys = (filter) =>
      [
        'tessarin.matching_device_id="ROOT\\\\DERORODEVEVAZ"',
        'tessarin.adapter_hardware_ids="ROOT\\\\DERORODEVEVAZ"',
        'tessarin.adapter_service="derorodevevaz"',
        'tessarin.adapter_instance_id="ROOT\\\\MEDIA\\\\0000"',
        `tessarin.connected_device_id="ROOT\\\\MEDIA\\\\0000\\\\topology${side}${filter}"`,
      ].join(" ");
    pactl("load-module", "module-null-sink", `sink_name=tessarin_${side}_input`, "rate=48000",
      `sink_properties='device.description="Tessarin ${title} Input" ${keys("render")}'`);
    pactl("load-module", "module-remap-source", `master=tessarin_${side}_input.monitor`, `source_name=tessarin_${side}_output`,
      `source_properties='device.description="Tessarin ${title} Output" ${keys("capture")}'`);
  }
  pactl("set-default-sink", "headphones");
  pactl("set-default-source", "mic");
}

// The headphones and the microphone fed through "mic_feed", without making
// either the default.
export function addMicrophoneAndHeadphones(pactl) {
  pactl("load-module", "module-null-sink", "sink_name=headphones", "sink_properties='device.description=\"Headphones\"'");
  pactl("load-module", "module-null-sink", "sink_name=mic_feed", "sink_properties='device.description=\"Microphone Feed\"'");
  pactl("load-module", "module-remap-source", "master=mic_feed.monitor", "source_name=mic",
    "source_properties='device.description=\"Microphone\"'");
}

// A private sound server in a fresh temporary folder.
export function startPrivatePulse() {
  return privateSoundServer(mkdtempSync(join(tmpdir(), "tsr-pulse-page-")));
}

// The stand-in service on the client's built-in back-end port (the caller
// runs in a private network namespace), trusted through SSL_CERT_FILE by the
// clients this process starts. Resolves to its control call.
// Port 0 takes a free port; the control function's `port` says which.
export async function startStandinOnBackendPort(port = 38443) {
  const state = mkdtempSync(join(tmpdir(), "tsr-standin-"));
  const readyFile = join(state, "ready.json");
  const standin = spawn(
    "/usr/bin/python3",
    [join(here, "../standin-service/server.py"), "--state-dir", state, "--port", String(port), "--ready-file", readyFile],
    { stdio: ["ignore", "inherit", "inherit"] },
  );
  process.on("exit", () => {
    standin.kill("SIGKILL");
    rmSync(state, { recursive: true, force: true });
  });
  // Its start-up (Python, aiohttp, a fresh certificate authority) is slow on a busy machine.
  const ready = await waitFor(() => existsSync(readyFile) && JSON.parse(readFileSync(readyFile, "utf8")), "the stand-in", 60000);
  const ca = readFileSync(ready.ca_file);
  process.env.SSL_CERT_FILE = ready.ca_file;
  const control = (method, path, body) =>
    new Promise((resolve, reject) => {
      const req = request(
        { host: "127.0.0.1", port: ready.port, method, path, ca, headers: { "content-type": "application/json" } },
        (res) => {
          let text = "";
          res.on("data", (d) => (text += d));
          res.on("end", () => (res.statusCode < 300 ? resolve(text ? JSON.parse(text) : null) : reject(new Error(`${path}: ${res.statusCode} ${text}`))));
        },
      );
      req.on("error", reject);
      req.end(body === undefined ? undefined : JSON.stringify(body));
    });
  control.port = ready.port;
  return control;
}

// Whether keys can be pressed on the display (xdotool on $DISPLAY).
export const hasKeySource = (() => {
  if (!process.env.DISPLAY) return false;
  try {
    execFileSync("sh", ["-c", "command -v xdotool"], { stdio: "ignore" });
    return true;
  } catch {
    return false;
  }
})();

// Whether every one of `tools` is a program on the PATH.
export function haveTools(...tools) {
  return tools.every((tool) => {
    try {
      execFileSync("sh", ["-c", `command -v ${tool}`], { stdio: "ignore" });
      return true;
    } catch {
      return false;
    }
  });
}

// A window manager (openbox, which iconifies, activates and stacks as a
// desktop does) on $DISPLAY, its settings under `home`; ended with the test.
export async function startWindowManager(home) {
  const wm = spawn("openbox", ["--sm-disable"], { stdio: "ignore", env: { ...process.env, HOME: home } });
  process.on("exit", () => wm.kill("SIGKILL"));
  await waitFor(() => {
    try {
      return /window id/.test(execFileSync("xprop", ["-root", "_NET_SUPPORTING_WM_CHECK"], { encoding: "utf8", stdio: ["ignore", "pipe", "ignore"] }));
    } catch {
      return false;
    }
  }, "the window manager");
  return wm;
}

// The client polls the keyboard every 20 to 35 ms, far less often on a
// loaded machine: a press held for a set time can fall between two polls.
// A key that acts when it goes down is held until `taken` holds.
export async function pressKeyUntil(key, taken, what) {
  execFileSync("xdotool", ["keydown", key]);
  try {
    return await waitFor(taken, what);
  } finally {
    execFileSync("xdotool", ["keyup", key]);
  }
}
// A key that is taken once it is up again (a key being recorded) is pressed
// as a person would, and again until `taken` holds.
export function tapKeyUntil(key, taken, what) {
  return waitFor(async () => {
    execFileSync("xdotool", ["keydown", key]);
    execFileSync("sleep", ["0.15"]);
    execFileSync("xdotool", ["keyup", key]);
    return taken();
  }, what);
}
// Top-level windows on the display, bottom to top, with their place.
export function topWindows() {
  const tree = execFileSync("xwininfo", ["-root", "-children"]).toString();
  return [...tree.matchAll(/^\s+(0x[0-9a-f]+) "([^"]*)": \([^)]*\)\s+(\d+)x(\d+)\+(-?\d+)\+(-?\d+)/gm)]
    .map((m) => ({ id: m[1], name: m[2], width: +m[3], height: +m[4], x: +m[5], y: +m[6] }))
    .reverse();
}
// Whether the window `id` is mapped and viewable.
export const viewable = (id) => /Map State: IsViewable/.test(execFileSync("xwininfo", ["-id", id]).toString());
// The viewable top-level window named `name`, or null.
export const shownWindow = (name) => topWindows().find((w) => w.name === name && viewable(w.id)) ?? null;

// Commands on a tab's own connection, under ids the page never uses: the
// program takes any new connection as a newly loaded page.
export async function keepSockets(context) {
  await context.addInitScript(() => {
    const Native = window.WebSocket;
    window.__tsrSockets = [];
    window.WebSocket = class extends Native {
      constructor(...args) {
        super(...args);
        window.__tsrSockets.push(this);
      }
    };
  });
}
// The main window's translate screen in a context of its own, with the page's
// sockets kept for invokeOnPage and its traffic recorded under "main".
export async function openTranslateScreen(browser, { url, token }) {
  const context = await browser.newContext({ viewport: { width: 1180, height: 760 } });
  await keepSockets(context);
  const main = await context.newPage();
  const { traffic, watch } = recordTraffic();
  watch(main, "main");
  await main.goto(`${url}/w/main/index.html?token=${token}#/translate`);
  return { context, main, traffic, watch };
}
export function invokeOnPage(tab, cmd, args = {}) {
  return tab.evaluate(
    ({ id, cmd, args }) =>
      new Promise((resolve, reject) => {
        const ws = window.__tsrSockets.at(-1);
        const onMessage = (m) => {
          const msg = JSON.parse(m.data);
          if (msg.id !== id) return;
          ws.removeEventListener("message", onMessage);
          "ok" in msg ? resolve(msg.ok) : reject(new Error(msg.err));
        };
        ws.addEventListener("message", onMessage);
        const send = () => ws.send(JSON.stringify({ id, cmd, args }));
        if (ws.readyState === WebSocket.OPEN) send();
        else ws.addEventListener("open", send, { once: true });
      }),
    { id: (invokeOnPage.next = (invokeOnPage.next ?? 1e9) + 1), cmd, args },
  );
}

// Puts the test between a tab and the client, to order what a loaded machine
// may order either way. Call before the tab loads its page. `holdCommand(cmd)`
// keeps that command from the client, `holdReply(cmd)` keeps the client's
// answer to it from the page, each until `release(cmd)`. `calls` lists the
// commands the page sent, `answers(cmd)` the replies it was given.
export async function relayMessages(tab) {
  const calls = [];
  const replies = [];
  const commandOf = new Map();
  const holding = { command: new Set(), reply: new Set() };
  const kept = [];
  const frames = [];
  await tab.routeWebSocket(/\/ipc\?/, (page) => {
    const client = page.connectToServer();
    page.onMessage((text) => {
      let cmd;
      try {
        const msg = JSON.parse(text);
        cmd = msg.cmd;
        if (typeof msg.id === "number" && typeof cmd === "string") {
          commandOf.set(msg.id, cmd);
          calls.push(cmd);
        }
      } catch {
        // Not JSON: passed on as it is.
      }
      frames.push({ sent: String(text).slice(0, 200) });
      if (cmd && holding.command.has(cmd)) kept.push({ cmd, go: () => client.send(text) });
      else client.send(text);
    });
    client.onMessage((text) => {
      let cmd;
      try {
        const msg = JSON.parse(text);
        if (typeof msg.id === "number" && commandOf.has(msg.id)) {
          cmd = commandOf.get(msg.id);
          replies.push({ cmd, msg });
        }
      } catch {
        // An event or not JSON: passed on as it is.
      }
      frames.push({ got: String(text).slice(0, 200) });
      if (cmd && holding.reply.has(cmd)) kept.push({ cmd, go: () => page.send(text) });
      else page.send(text);
    });
  });
  return {
    calls,
    frames,
    answers: (cmd) => replies.filter((r) => r.cmd === cmd).map((r) => r.msg),
    holdCommand: (cmd) => holding.command.add(cmd),
    holdReply: (cmd) => holding.reply.add(cmd),
    release(cmd) {
      holding.command.delete(cmd);
      holding.reply.delete(cmd);
      for (const k of kept.filter((k) => k.cmd === cmd)) {
        kept.splice(kept.indexOf(k), 1);
        k.go();
      }
    },
  };
}

// A player's machine for a session test: a private sound server with the
// player's devices, the stand-in on the back-end port and one account on it.
export async function playerMachine(name, { account = "player@example.com", password = "correct-horse-1" } = {}) {
  const pactl = await privateSoundServer(mkdtempSync(join(tmpdir(), `tsr-pulse-${name}-`)));
  addPlayerDevices(pactl);
  const control = await startStandinOnBackendPort();
  await control("POST", "/__control/users", { account, password, role: "user" });
  return { pactl, control, account, password };
}

// The first-run steps marked done, so that a start is not sent to them.
export const firstRunDone = {
  tutorialHeadphoneCheckDone: true,
  tutorialMicCheckDone: true,
  tutorialCableCheckDone: true,
  tutorialWindowedDone: true,
  tutorialGameAudioDone: true,
};
// The devices of addPlayerDevices as the settings name them.
export const playerDeviceSettings = {
  cableDeviceName: "Tessarin Receive Output",
  micDeviceName: "Microphone",
  headphoneDeviceName: "Headphones",
};
// Both channels, the answer spoken into the game's microphone, F8 to talk.
export const speechToGameSettings = {
  meEnabled: true,
  cableEnabled: true,
  ...playerDeviceSettings,
  ttsEnabled: true,
  ttsOutputToGame: true,
  pttVkCode: 0x77,
  ...firstRunDone,
};

// Signs in through `call` and saves the stored settings with `changes` over them.
export async function signInAndSave(call, { account, password }, changes) {
  await call("login", { payload: { account, password } });
  const settings = await call("get_settings");
  await call("save_settings", { settings: { ...settings, ...changes } });
}

// Waits for the reply to the page's "bootstrap" in recorded traffic: its
// check of the devices may rewrite the settings, so a test saves after it.
export function pageStartedUp(traffic, name = "main") {
  return waitFor(() => {
    const asked = traffic.find((t) => t.name === name && t.sent?.cmd === "bootstrap");
    return asked && traffic.some((t) => t.name === name && t.got?.id === asked.sent.id);
  }, "the page's start-up");
}

// The client's log as it stands, or "" before it has one.
export function clientLog(client) {
  const local = client.local;
  const file = existsSync(local) && readdirSync(local).map((f) => join(local, f, "logs", "client.log")).find((f) => existsSync(f));
  return file ? readFileSync(file, "utf8") : "";
}

// The session errors the page shows, or "" when it shows none.
export async function sessionErrorsOn(tab) {
  const errors = tab.getByTestId("session-errors");
  return (await errors.count()) ? await errors.textContent() : "";
}

// The codes of the session errors the page shows (as it marks each line),
// in order; the lines themselves are the player's sentences.
export async function sessionErrorCodes(tab) {
  return tab.locator("[data-testid=session-errors] li").evaluateAll((lines) => lines.map((l) => l.dataset.code));
}

// The first push-to-talk turn: F8 held on the display, `speak` once the
// client has opened the turn, then F8 let go.
export async function pushToTalk(log, speak) {
  execFileSync("xdotool", ["keydown", "F8"]);
  try {
    await waitFor(() => /ptt_down generation=1\b/.test(log()), "the turn to open");
    await speak();
  } finally {
    execFileSync("xdotool", ["keyup", "F8"]);
  }
}
