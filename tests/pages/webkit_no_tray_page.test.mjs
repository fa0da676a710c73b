// Hiding to the tray on a desktop without a tray host, in the real window:
// on a display of the test's own with a window manager (openbox, which
// iconifies and activates windows as a desktop does) and no system tray,
// ▼ minimises the main window instead of hiding it, and the window comes
// back as a taskbar brings it back (_NET_ACTIVE_WINDOW). The quit dialog
// offers the taskbar too, as the installer's last page promises.
//   node webkit_no_tray_page.test.mjs PATH/TO/tessarin-client
import assert from "node:assert/strict";
import { execFileSync, spawn } from "node:child_process";
import { existsSync, mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { checks, haveTools, startWindowManager, waitFor } from "./harness.mjs";
import { hasWebDriver, startWebKitClient } from "./webkit.mjs";

const [program] = process.argv.slice(2);
if (!hasWebDriver || !haveTools("Xvfb", "openbox", "xdotool", "xprop")) {
  console.log("no WebKitWebDriver, Xvfb, openbox, xdotool or xprop");
  process.exit(77);
}

// The display and its window manager, ended with the test.
const root = mkdtempSync(join(tmpdir(), "tsr-no-tray-"));
const displayFile = join(root, "display");
const xvfb = spawn("sh", ["-c", `exec Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp -noreset 3>"${displayFile}"`], { stdio: "ignore" });
process.on("exit", () => {
  xvfb.kill("SIGKILL");
  rmSync(root, { recursive: true, force: true });
});
await waitFor(() => existsSync(displayFile) && readFileSync(displayFile, "utf8").trim() !== "", "the test's display");
process.env.DISPLAY = `:${readFileSync(displayFile, "utf8").trim()}`;
const x = (tool, ...args) => execFileSync(tool, args, { encoding: "utf8", env: process.env, stdio: ["ignore", "pipe", "ignore"] });
await startWindowManager(root);

const runner = checks();
const client = await startWebKitClient(program);
try {
  const ui = await client.ui();
  const mainWindow = () => {
    try {
      return x("xdotool", "search", "--onlyvisible", "--pid", String(client.child.pid), "--name", "^岚音桥$").trim().split("\n")[0] || null;
    } catch {
      return null;
    }
  };
  // Found once it is shown; a minimised window is unmapped.
  const id = await waitFor(mainWindow, "the main window shown");
  const state = () => {
    try {
      return /window state: (\w+)/.exec(x("xprop", "-id", id, "WM_STATE"))?.[1] ?? null;
    } catch {
      return null;
    }
  };
  await waitFor(() => state() === "Normal", "the main window shown");

  await runner.check("▼ minimises the window and the taskbar brings it back", async () => {
    // Clicked from the page: WebDriver's own click waits for the page to
    // draw again, which a window minimised by the click may never do.
    await ui.waitFor("[data-action=hide]");
    await ui.evaluate(() => document.querySelector("[data-action=hide]").click());
    await waitFor(() => state() === "Iconic", "the window minimised");
    x("xdotool", "windowactivate", id);
    await waitFor(() => state() === "Normal", "the window back");
    assert.match(x("xdotool", "search", "--onlyvisible", "--pid", String(client.child.pid), "--name", "^岚音桥$"), new RegExp(id));
  });

  await runner.check("the quit dialog offers the taskbar, and the client keeps running", async () => {
    await ui.click("[data-action=quit]");
    await ui.waitFor("[data-action=quit-minimize]", { text: "最小化到任务栏" });
    // Clicked from the page: WebDriver's own click waits for the page to
    // draw again, which a minimised window does not do.
    await ui.evaluate(() => document.querySelector("[data-action=quit-minimize]").click());
    await waitFor(() => state() === "Iconic", "the window minimised");
    assert.equal(client.child.exitCode, null);
    x("xdotool", "windowactivate", id);
    await waitFor(() => state() === "Normal", "the window back");
  });
} catch (error) {
  runner.fail(error);
} finally {
  client.stop();
}
runner.finish();
