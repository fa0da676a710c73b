// The self-update from end to end, in folders and registry roots of its own:
// the installer built from this checkout installs the client; that client
// (on the loopback transport, started as through pkexec) finds the same
// installer published by the stand-in service as a newer version, and its
// about screen's install button hands it over. The client ends; the
// installer's page, opened where the installer's loopback file points,
// updates the installation without a click and closes; the package starts
// the client again as the desktop user with its arguments.
//   node update_page.test.mjs BUILD_DIR SCREENSHOT_DIR
// Runs in a private network namespace (the stand-in takes the client's
// built-in back-end port).
import assert from "node:assert/strict";
import { execFileSync, spawn } from "node:child_process";
import { chmodSync, existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, readlinkSync, rmSync, statSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { checks, installRoots, launchBrowser, privateSoundServer, startStandinOnBackendPort, waitFor } from "./harness.mjs";

const [buildDir, shots] = process.argv.slice(2);
mkdirSync(shots, { recursive: true });
const root = mkdtempSync(join(tmpdir(), "tsr-update-e2e-"));
const path = (...p) => join(root, ...p);
const roots = installRoots(root);
for (const d of ["bin", "run", "sound"]) mkdirSync(path(d));
chmodSync(path("run"), 0o700);
const installer = join(buildDir, "setup", "tessarin-setup");
const installed = path("opt", "tessarin-translator");
const client = join(installed, "tessarin-client");
const infoFile = path("loopback.json");
const passThrough = ["--minimized", "a b"];

// Nothing here may reach the real pkexec: the client is the administrator,
// as pkexec made it, and so is every program it starts.
writeFileSync(path("bin", "pkexec"), `#!/bin/sh\nprintf '%s\\n' "$@" >> "${path("pkexec-calls")}"\nexit 126\n`, { mode: 0o755 });

await privateSoundServer(path("sound"));
try {
  execFileSync("secret-tool", ["clear", "xdg:schema", "app.tessarin.GenericCredential"], { stdio: "ignore" });
} catch {
  // Nothing stored, or no keyring to clear.
}
const control = await startStandinOnBackendPort();
const uid = String(process.getuid());
const env = {
  ...process.env,
  ...roots,
  PATH: `${path("bin")}:${process.env.PATH}`,
  XDG_RUNTIME_DIR: path("run"),
  TESSARIN_TEST_ADMIN: "1",
  TESSARIN_TEST_WEB_RUNTIME: "160.0.0.0",
  TESSARIN_RUNTIME_UPDATER: "none",
  // The desktop user who had the client elevated.
  PKEXEC_UID: uid,
};

const runner = checks();
const check = runner.check;
const shot = (tab, name) => tab.screenshot({ path: join(shots, `update-${name}.png`) });
const readInfo = () => (existsSync(infoFile) ? JSON.parse(readFileSync(infoFile, "utf8")) : null);
// A loopback file written by another program than the one before.
const nextInfo = (before, what) => waitFor(() => {
  const info = readInfo();
  return info && info.token !== before?.token ? info : null;
}, what);
// Processes of this test's installation and update folder, with their arguments.
const ours = () =>
  readdirSync("/proc")
    .filter((p) => /^\d+$/.test(p))
    .flatMap((pid) => {
      try {
        const exe = readlinkSync(`/proc/${pid}/exe`).replace(/ \(deleted\)$/, "");
        if (!exe.startsWith(root)) return [];
        const argv = readFileSync(`/proc/${pid}/cmdline`, "utf8").split("\0").slice(0, -1);
        // An exiting process still shows its program but no longer its
        // arguments: it is no longer ours to count.
        if (argv.length === 0) return [];
        return [{ pid: Number(pid), exe, argv, status: readFileSync(`/proc/${pid}/status`, "utf8") }];
      } catch {
        return [];
      }
    });
const updateFolders = () => readdirSync(path("tmp")).filter((n) => n.startsWith("tessarin-update-"));

let browser;
let first;
try {
  await check("the installer installs the client into the private roots", async () => {
    execFileSync(installer, ["--native-install", installed], { env, stdio: ["ignore", "ignore", "inherit"], timeout: 300000 });
    assert.ok(existsSync(client));
  });
  const before = statSync(client);
  // The same installer, published as the next version.
  await control("POST", "/__control/update", { version: "3.8.0", path: installer });

  first = spawn(client, passThrough, { env: { ...env, TESSARIN_LOOPBACK_INFO: infoFile }, stdio: ["ignore", "inherit", "inherit"] });
  const firstExit = new Promise((resolve) => first.on("exit", (code, signal) => resolve({ code, signal })));
  const clientInfo = await nextInfo(null, "the client's loopback file");
  browser = await launchBrowser();
  const tab = await (await browser.newContext({ viewport: { width: 1180, height: 760 } })).newPage();
  const sent = [];
  tab.on("websocket", (ws) => ws.on("framesent", (f) => sent.push(JSON.parse(f.payload))));

  await check("the about screen finds the update and hands it to the installer; the client ends with 0", async () => {
    await tab.goto(`${clientInfo.url}/w/main/index.html?token=${clientInfo.token}#/about`);
    await tab.click("[data-action=check-update]");
    await tab.locator("[data-update=found]").waitFor();
    assert.equal(await tab.locator("[data-fact=new-version]").textContent(), "3.8.0");
    await shot(tab, "found");
    await tab.click("[data-action=install-update]");
    const ended = await Promise.race([firstExit, new Promise((r) => setTimeout(() => r(null), 120000))]);
    assert.deepEqual(ended, { code: 0, signal: null });
    const install = sent.find((m) => m.cmd === "plugin:updater|download_and_install");
    assert.equal(install.args.rid, Number(await tab.locator("[data-update=found]").getAttribute("data-rid")));
  });

  const setupInfo = await nextInfo(clientInfo, "the installer's loopback file");
  const setupTab = await browser.newPage({ viewport: { width: 600, height: 420 } });
  const setupSent = [];
  setupTab.on("websocket", (ws) => ws.on("framesent", (f) => setupSent.push(JSON.parse(f.payload).cmd)));

  await check("the installer, started from a private folder with the updater flags, updates without a click", async () => {
    const [setup] = ours().filter((p) => p.argv[0].endsWith("/tessarin-setup"));
    assert.ok(setup, "the installer runs");
    assert.match(setup.exe, new RegExp(`^${path("tmp")}/tessarin-update-[A-Za-z0-9]{6}/tessarin-setup$`));
    assert.deepEqual(setup.argv.slice(1), ["/UPDATE", "/NS", "/R", "/ARGS", ...passThrough]);
    await setupTab.goto(`${setupInfo.url}/w/main/index.html?token=${setupInfo.token}`);
    await waitFor(async () => (await setupTab.locator("section.stage").getAttribute("data-stage")) === "installing", "the installing stage");
    assert.equal(await setupTab.locator("h1").first().textContent(), "正在更新…");
    await shot(setupTab, "installing");
  });

  const clientAgainInfo = await nextInfo(setupInfo, "the client's loopback file after the update");

  await check("the installation is updated, the installer closes and takes its folder along", async () => {
    const after = statSync(client);
    assert.notEqual(after.ino, before.ino, "the client program was written again");
    await waitFor(() => !ours().some((p) => p.argv[0].endsWith("/tessarin-setup")), "the installer's end");
    // The browser reports a sent frame on its own time, possibly after the
    // installer it went to has ended.
    await waitFor(() => setupSent.includes("plugin:window|close"), "the page closing its window");
    assert.ok(!setupSent.includes("set_desktop_shortcut"));
    assert.deepEqual(updateFolders(), []);
    assert.ok(!existsSync(path("pkexec-calls")), "nothing asked pkexec");
  });

  await check("the client comes back as the desktop user with its arguments", async () => {
    const [again] = ours().filter((p) => p.exe === client);
    assert.ok(again, "the client runs");
    assert.deepEqual(again.argv, [client, ...passThrough]);
    assert.match(again.status, new RegExp(`^Uid:\\s+${uid}\\s`, "m"));
    const tab2 = await browser.newPage();
    await tab2.goto(`${clientAgainInfo.url}/w/main/index.html?token=${clientAgainInfo.token}#/about`);
    await tab2.locator("[data-screen=about] [data-fact=version]").waitFor();
    await shot(tab2, "back");
  });
} catch (error) {
  runner.fail(error);
} finally {
  await browser?.close();
  if (first && first.exitCode === null && first.signalCode === null) first.kill("SIGKILL");
  for (const p of ours()) {
    try {
      process.kill(p.pid, "SIGKILL");
    } catch {
      // Already gone.
    }
  }
  rmSync(root, { recursive: true, force: true });
}
runner.finish();
