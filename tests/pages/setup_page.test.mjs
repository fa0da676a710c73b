// The installer's page in headless Chromium against the real installer on
// the loopback transport. The installer is a copy that carries a stand-in
// package, held at a gate file, so each stage can be looked at; events the
// test wants at exact values are put into the page's own connection.
//   node setup_page.test.mjs BUILD_DIR SCREENSHOT_DIR
import assert from "node:assert/strict";
import { execFileSync, spawn } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { checks, installRoots, launchBrowser, waitFor } from "./harness.mjs";

const [buildDir, shots] = process.argv.slice(2);
mkdirSync(shots, { recursive: true });
const root = mkdtempSync(join(tmpdir(), "tsr-setup-page-"));
const path = (...p) => join(root, ...p);
const roots = installRoots(root);

// The stand-in package: records its arguments, waits at the gate, installs a
// client (a script that notes its start) into the folder of "/D=", or the
// recorded one for an update.
writeFileSync(
  path("package"),
  `#!/bin/sh
printf '%s\\n' "$@" > "${path("package-args")}"
dir="${path("opt", "tessarin-translator")}"
for a in "$@"; do case "$a" in /D=*) dir="\${a#/D=}";; esac; done
while [ ! -e "${path("gate")}" ]; do sleep 0.05; done
mkdir -p "$dir"
printf '#!/bin/sh\\necho "$@" > "${path("client-started")}"\\n' > "$dir/tessarin-client"
chmod 755 "$dir/tessarin-client"
exit "$(cat "${path("gate")}" 2>/dev/null || echo 0)"
`,
  { mode: 0o755 },
);
writeFileSync(path("size"), "1000");
const installer = path("tessarin-setup");
execFileSync(join(buildDir, "setup", "tsr-setup-append"), [
  installer,
  join(buildDir, "setup", "tessarin-setup-image"),
  path("size"),
  `package=${path("package")}`,
  `tessarin-runtime-repair=${join(buildDir, "runtime", "tessarin-runtime-repair")}`,
]);

const env = {
  ...process.env,
  ...roots,
  TESSARIN_TEST_ADMIN: "1",
  TESSARIN_TEST_WEB_RUNTIME: "160.0.0.0",
  TESSARIN_RUNTIME_UPDATER: "none",
  TESSARIN_TEST_FOLDER_PICKS: path("picks"),
};

let started = 0;
function startInstaller(args = []) {
  const info = path(`loopback-${started++}.json`);
  const child = spawn(installer, args, { env: { ...env, TESSARIN_LOOPBACK_INFO: info }, stdio: ["ignore", "inherit", "inherit"] });
  const exited = new Promise((resolve) => child.on("exit", (code, signal) => resolve({ code, signal })));
  installers.push(child);
  return {
    child,
    exited,
    info: waitFor(() => existsSync(info) && JSON.parse(readFileSync(info, "utf8")), "the installer's loopback file"),
  };
}

// A tab on the installer's page whose connection the test sees: `sent`
// lists the commands the page called; `inject` hands the page a message as
// if the installer had sent it; `hold(name)` keeps the page from getting
// events of that name, and `delayReply(cmd, fn)` lets the test release the
// next reply to that command, altered by `fn`; `replies` holds every reply
// the installer sent, by id.
async function openInstallerPage(browser, installerInfo, viewport = { width: 600, height: 420 }) {
  const tab = await browser.newPage({ viewport });
  const consoleLines = [];
  tab.on("console", (m) => consoleLines.push(`${m.type()}: ${m.text()}`));
  tab.on("pageerror", (e) => consoleLines.push(`error: ${e.message}`));
  const sent = [];
  const calls = [];
  const events = [];
  const replies = new Map();
  const held = new Set();
  const delayed = new Map();
  const waitingIds = new Map();
  let toPage;
  let toServer;
  await tab.routeWebSocket(/\/ipc/, (ws) => {
    const server = ws.connectToServer();
    toPage = (message) => ws.send(message);
    toServer = (message) => server.send(message);
    ws.onMessage((text) => {
      const m = JSON.parse(text);
      sent.push(m.cmd);
      calls.push({ ...m, at: Date.now() });
      if (delayed.has(m.cmd)) {
        waitingIds.set(m.id, delayed.get(m.cmd));
        delayed.delete(m.cmd);
      }
      server.send(text);
    });
    server.onMessage((text) => {
      const m = JSON.parse(text);
      if (m.event) events.push({ ...m, at: Date.now() });
      else if (m.id !== undefined) replies.set(m.id, m);
      if (m.event && held.has(m.event)) return;
      const waiting = m.id !== undefined && waitingIds.get(m.id);
      if (waiting) {
        waitingIds.delete(m.id);
        waiting.resolve(m);
        return;
      }
      ws.send(text);
    });
  });
  const { url, token } = await installerInfo;
  await tab.goto(`${url}/w/main/index.html?token=${token}`);
  return {
    tab,
    sent,
    calls,
    events,
    replies,
    consoleLines,
    inject: (message) => toPage(JSON.stringify(message)),
    toServer: (message) => toServer(JSON.stringify(message)),
    event: (event, payload) => toPage(JSON.stringify({ event, payload })),
    hold: (name) => held.add(name),
    release: (name) => held.delete(name),
    delayReply(cmd) {
      let resolve;
      const reply = new Promise((r) => (resolve = r));
      delayed.set(cmd, { resolve });
      return reply;
    },
  };
}

const runner = checks();
const check = runner.check;
const browser = await launchBrowser();
const shot = (tab, name) => tab.screenshot({ path: join(shots, `setup-${name}.png`) });
const stageOf = (tab) => tab.locator("section.stage").getAttribute("data-stage");
const textOf = (tab, selector) => tab.locator(selector).first().textContent();
const visible = (tab, selector) => tab.locator(selector).first().isVisible();
const openedFolder = path("opt", "tessarin-translator");
const installers = [];

try {
  const first = startInstaller();
  const p = await openInstallerPage(browser, first.info);
  const { tab } = p;

  await check("the page opens on the ready stage with the installation state", async () => {
    await waitFor(async () => (await textOf(tab, ".folder")) === openedFolder, "the folder");
    assert.equal(await stageOf(tab), "ready");
    assert.equal(await textOf(tab, "h1"), "欢迎安装岚音桥");
    assert.equal(await textOf(tab, ".title-version"), "v3.7.0");
    assert.equal(await textOf(tab, "button.primary"), "立即安装");
    assert.equal(await tab.locator(".folder").getAttribute("title"), openedFolder);
    assert.equal(await visible(tab, ".move-note"), false);
    // The style element applies (its nonce matched), and the page area is the window's.
    assert.equal(await tab.evaluate(() => getComputedStyle(document.querySelector(".card")).borderRadius), "20px");
    await shot(tab, "ready");
  });

  await check("a picked folder gets the install folder's name and is shown", async () => {
    writeFileSync(path("picks"), `${path("Games")}\n\n`);
    await tab.getByRole("button", { name: "更改" }).click();
    const want = path("Games", "tessarin-translator");
    await waitFor(async () => (await textOf(tab, ".folder")) === want, "the picked folder");
    assert.equal(await visible(tab, ".move-note"), false, "no move note outside an upgrade");
    await tab.getByRole("button", { name: "更改" }).click();
    await waitFor(() => p.sent.filter((c) => c === "pick_install_dir").length === 2, "the second pick");
    await new Promise((r) => setTimeout(r, 200));
    assert.equal(await textOf(tab, ".folder"), want, "a cancelled pick keeps the folder");
  });

  await check("events while no install runs change nothing", async () => {
    p.event("install-progress", 0.5);
    p.event("install-waiting", true);
    p.event("install-done", { ok: true, code: 0 });
    await new Promise((r) => setTimeout(r, 200));
    assert.equal(await stageOf(tab), "ready");
  });

  await check("the install runs with its progress texts and ends on the done stage", async () => {
    p.hold("install-progress");
    p.hold("install-audio-step");
    await tab.getByRole("button", { name: "立即安装" }).click();
    await waitFor(async () => (await stageOf(tab)) === "installing", "the installing stage");
    assert.equal(await textOf(tab, "h1"), "正在安装…");
    assert.equal(await tab.getByRole("button", { name: "关闭" }).isDisabled(), true);
    await waitFor(() => existsSync(path("package-args")), "the package started");
    const cases = [
      [0.119, "正在准备文件", "12%"],
      [0.12, "正在安装岚音桥", "12%"],
      [0.85, "正在创建快捷方式", "85%"],
      [0.884, "正在创建快捷方式", "88%"],
    ];
    for (const [v, status, percent] of cases) {
      p.event("install-progress", v);
      await waitFor(async () => (await textOf(tab, ".percent")) === percent && (await textOf(tab, ".status")) === status, `${v}`);
    }
    assert.equal(await tab.evaluate(() => document.querySelector(".fill").style.width), "88%");
    assert.equal(await visible(tab, ".tip"), true);
    await shot(tab, "installing");

    // The audio step shows with the next progress value.
    p.event("install-audio-step", true);
    await new Promise((r) => setTimeout(r, 200));
    assert.equal(await textOf(tab, ".status"), "正在创建快捷方式");
    p.event("install-progress", 0.9);
    await waitFor(async () => (await textOf(tab, ".status")) === "正在安装 VB-CABLE 驱动，请勿关闭安装器", "the audio text");
    assert.equal(await textOf(tab, ".progress-note"), "最多等待 45 秒，随后自动完成安装");
    assert.equal(await visible(tab, ".tip"), false);
    assert.equal(await visible(tab, ".driver-note"), true);
    p.event("install-waiting", true);
    await waitFor(async () => (await textOf(tab, ".status")) === "安装耗时较长，正在等待安装程序完成，请勿关闭", "the waiting text");
    await shot(tab, "audio-step");

    // A close request is refused while the run holds the lock. The gate
    // opens only after the installer answered it: handled later, the close
    // would find the run over and end the window.
    p.toServer({ id: 900001, cmd: "plugin:window|close", args: {} });
    await waitFor(() => p.replies.has(900001), "the close request handled");
    assert.equal(first.child.exitCode, null, "the installer still runs");
    assert.equal(await stageOf(tab), "installing");
    writeFileSync(path("gate"), "0");
    await waitFor(async () => (await stageOf(tab)) === "done", "the done stage");
    assert.equal(await textOf(tab, "h1"), "安装完成");
    assert.equal(await visible(tab, ".runtime-line"), false, "the runtime meets its target");
    const args = readFileSync(path("package-args"), "utf8");
    assert.equal(args, `/S\n/WEBVIEWATTEMPTED\n/D=${path("Games", "tessarin-translator")}\n`);
    await shot(tab, "done");
  });

  await check("a second result for the attempt is ignored", async () => {
    p.event("install-done", { ok: false, code: 5 });
    await new Promise((r) => setTimeout(r, 300));
    assert.equal(await stageOf(tab), "done");
    assert.equal(await textOf(tab, "h1"), "安装完成");
  });

  await check("a runtime status reply overtaken by a later one is ignored", async () => {
    const stale = p.delayReply("webview_runtime_status");
    await tab.evaluate(() => window.dispatchEvent(new Event("focus")));
    const first = await stale;
    await tab.evaluate(() => window.dispatchEvent(new Event("focus")));
    await waitFor(() => p.sent.filter((c) => c === "webview_runtime_status").length >= 3, "the second refresh");
    await new Promise((r) => setTimeout(r, 200));
    // The first answer, released late and saying the runtime is missing.
    p.inject({ id: first.id, ok: { installedVersion: null, targetVersion: "154.0.0.0", meetsTarget: false } });
    await new Promise((r) => setTimeout(r, 300));
    assert.equal(await visible(tab, ".runtime-line"), false);
  });

  await check("unticking the shortcut and starting removes the shortcut, starts the client and ends", async () => {
    const shortcut = path("desktop", "岚音桥.desktop");
    writeFileSync(shortcut, "[Desktop Entry]\n");
    await tab.locator(".checkbox input").uncheck();
    await tab.getByRole("button", { name: "开始使用" }).click();
    const { code } = await first.exited;
    assert.equal(code, 0);
    assert.equal(existsSync(shortcut), false);
    const sentNow = p.sent.filter((c) => c === "set_desktop_shortcut" || c === "launch_app");
    assert.deepEqual(sentNow, ["set_desktop_shortcut", "launch_app"]);
    // The recorded folder is the default one here (the stand-in records
    // nothing), so the client is looked for there.
  });
  await p.tab.close();

  // An update: the client installed in the default folder, the installer
  // started with the updater flags.
  rmSync(path("gate"), { force: true });
  rmSync(path("package-args"), { force: true });
  mkdirSync(openedFolder, { recursive: true });
  writeFileSync(join(openedFolder, "tessarin-client"), "#!/bin/sh\n", { mode: 0o755 });
  const update = startInstaller(["/UPDATE", "/NS", "/R", "/ARGS", "--minimized"]);
  const u = await openInstallerPage(browser, update.info);

  await check("an update installs without a click and closes 350 ms after success", async () => {
    await waitFor(async () => (await stageOf(u.tab)) === "installing", "the installing stage without a click");
    assert.equal(await textOf(u.tab, "h1"), "正在更新…");
    await waitFor(() => existsSync(path("package-args")), "the package started");
    await shot(u.tab, "update");
    writeFileSync(path("gate"), "0");
    await waitFor(async () => (await textOf(u.tab, ".status")) === "更新完成", "the update's status");
    const { code } = await update.exited;
    assert.equal(code, 0);
    // Both times are taken on the page's connection, so a slow test does not shorten the gap.
    const doneAt = u.events.find((m) => m.event === "install-done").at;
    const closeAt = u.calls.find((m) => m.cmd === "plugin:window|close").at;
    assert.ok(closeAt - doneAt >= 330, `the window waits before it closes (${closeAt - doneAt} ms)`);
    assert.equal(readFileSync(path("package-args"), "utf8"), "/S\n/WEBVIEWATTEMPTED\n/UPDATE\n/NS\n/R\n/ARGS\n--minimized\n");
    assert.ok(!u.sent.includes("set_desktop_shortcut"), "no shortcut command in update mode");
    assert.ok(!u.sent.includes("pick_install_dir"));
    assert.deepEqual(
      u.sent.filter((c) => !c.startsWith("plugin:event")),
      ["setup_info", "setup_info", "start_install", "plugin:window|close"],
    );
  });

  await u.tab.close();

  // Retries from the error stage, each answered with a result put in by the
  // test: the error text each code gives.
  async function retriesShow(page, cases) {
    for (const [code, text] of cases) {
      await page.tab.getByRole("button", { name: "重试", exact: true }).click();
      await waitFor(async () => (await stageOf(page.tab)) === "installing", `the retry for ${code}`);
      page.event("install-done", { ok: false, code });
      await waitFor(async () => (await stageOf(page.tab)) === "error", `the error stage for ${code}`);
      assert.equal(await textOf(page.tab, ".error-text"), text);
    }
  }

  // A package that fails: the error stage carries the run's own code, as a
  // number or as the run's text, after the fixed words of each mode.
  rmSync(path("gate"), { force: true });
  rmSync(path("package-args"), { force: true });
  const failing = startInstaller();
  const e = await openInstallerPage(browser, failing.info);

  await check("a failed install shows the error stage with the run's code", async () => {
    await waitFor(async () => (await textOf(e.tab, ".folder")) === openedFolder, "the folder");
    await e.tab.getByRole("button", { name: /^立即(安装|更新)$/ }).click();
    await waitFor(() => existsSync(path("package-args")), "the package started");
    writeFileSync(path("gate"), "3");
    await waitFor(async () => (await stageOf(e.tab)) === "error", "the error stage");
    assert.equal(await textOf(e.tab, "h1"), "安装没有完成");
    assert.equal(await textOf(e.tab, ".error-text"), "安装没有完成：3。请重试。");
    assert.equal(await e.tab.getByRole("button", { name: "重试", exact: true }).isVisible(), true);
    assert.equal(await e.tab.getByRole("button", { name: "使用标准安装" }).isVisible(), true);
    await shot(e.tab, "error");

    // Each retry gets a result put in by the test; the real runs' results
    // are kept from the page.
    e.hold("install-done");
    rmSync(path("gate"), { force: true });
    const cases = [
      [-2, "安装没有完成：-2。请重试。"],
      [-3, "安装没有完成：-3。请重试。"],
      [0, "安装没有完成：0。请重试。"],
      [1, "安装没有完成：1。请重试。"],
      ["无法准备安装目录：权限不够", "安装没有完成：无法准备安装目录：权限不够。请重试。"],
    ];
    await retriesShow(e, cases);
    writeFileSync(path("gate"), "0");
  });
  await e.tab.close();

  rmSync(path("gate"), { force: true });
  rmSync(path("package-args"), { force: true });
  const failingUpdate = startInstaller(["/UPDATE", "/NS", "/R", "/ARGS", "--minimized"]);
  const fu = await openInstallerPage(browser, failingUpdate.info);

  await check("a failed update shows the error stage in the update's words", async () => {
    await waitFor(async () => (await stageOf(fu.tab)) === "installing", "the installing stage without a click");
    await waitFor(() => existsSync(path("package-args")), "the package started");
    writeFileSync(path("gate"), "3");
    await waitFor(async () => (await stageOf(fu.tab)) === "error", "the error stage");
    assert.equal(await textOf(fu.tab, ".error-text"), "更新没有完成：3。请重试。");
    assert.equal(await fu.tab.getByRole("button", { name: "使用标准安装" }).isVisible(), false, "no classic wizard in update mode");
    fu.hold("install-done");
    rmSync(path("gate"), { force: true });
    await retriesShow(fu, [
      [-3, "更新没有完成：-3。请重试。"],
      ["未找到原安装位置", "更新没有完成：未找到原安装位置。请重试。"],
    ]);
    writeFileSync(path("gate"), "0");
  });
  await fu.tab.close();

  // A page area smaller than the window's (text scaled up): the window grows
  // to fit and is centred on its monitor's work area.
  const scaled = startInstaller();
  const f = await openInstallerPage(browser, scaled.info, { width: 500, height: 350 });
  await check("the window is fitted to the page area on its monitor", async () => {
    await waitFor(() => f.sent.includes("plugin:window|set_position"), "the window's move").catch((error) => {
      const answered = f.calls.map((c) => `${c.cmd}${f.replies.has(c.id) ? ` -> ${JSON.stringify(f.replies.get(c.id))}` : ""}`);
      throw new Error(`${error.message}\ncalls:\n${answered.join("\n")}\nconsole:\n${f.consoleLines.join("\n")}`);
    });
    const args = (cmd) => f.calls.find((m) => m.cmd === cmd).args;
    assert.ok(f.sent.includes("plugin:window|current_monitor"));
    assert.deepEqual(args("plugin:window|set_size"), { width: 720, height: 504 });
    assert.deepEqual(args("plugin:window|set_position"), { x: 600, y: 288 });
  });
} catch (error) {
  runner.fail(error);
} finally {
  for (const child of installers) if (child.exitCode === null && child.signalCode === null) child.kill("SIGKILL");
  await browser.close();
  rmSync(root, { recursive: true, force: true });
}
runner.finish();
