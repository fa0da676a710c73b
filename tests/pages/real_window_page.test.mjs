// The main window's screens as users see them: in the client's own GTK
// window with its WebKit view on the test display, not in Chromium. The
// places to click and the boxes of the form controls are measured first in
// Chromium on a client of the same state; the real window is then driven
// with the pointer, each screen is kept as a PNG, and every form control's
// box must be drawn dark (the engine's native controls are light boxes).
//   node real_window_page.test.mjs PATH/TO/tessarin-client PATH/TO/tsr-screen-shot SHOTS_DIR
import assert from "node:assert/strict";
import { execFileSync, spawn } from "node:child_process";
import { mkdirSync, mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { hasKeySource, runPageChecks, waitFor } from "./harness.mjs";
import { near, readShot } from "./screen_shot.mjs";

const [program, shooter, shots] = process.argv.slice(2);
mkdirSync(shots, { recursive: true });
if (!process.env.DISPLAY || !hasKeySource) {
  console.log("no X display with xdotool");
  process.exit(77);
}

const WINDOW = { width: 1180, height: 760 };
const START = { x: (1180 - 400) / 2, y: (760 - 580) / 2 };
// Every control the page draws for the user to fill in or play.
// A colour input shows the chosen colour, light or not.
const CONTROLS = "select, textarea, input:not([type=hidden]):not([type=color]), .player, [role=switch]";

const luminance = ([r, g, b]) => {
  const c = (v) => ((v /= 255) <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4);
  return 0.2126 * c(r) + 0.7152 * c(g) + 0.0722 * c(b);
};

// The median luminance inside a box (its border left out): a control drawn
// for the dark theme is dark there whatever its text.
function medianLuminance(shot, box) {
  const values = [];
  for (let y = Math.ceil(box.y + 3); y < box.y + box.height - 3; y++)
    for (let x = Math.ceil(box.x + 3); x < box.x + box.width - 3; x++) values.push(luminance(shot.rgb(x, y)));
  values.sort((a, b) => a - b);
  return values[Math.floor(values.length / 2)] ?? 0;
}

// The client with real windows, in folders of its own.
function startWindowedClient() {
  try {
    execFileSync("secret-tool", ["clear", "xdg:schema", "app.tessarin.GenericCredential"], { stdio: "ignore" });
  } catch {
    // Nothing stored.
  }
  const root = mkdtempSync(join(tmpdir(), "tsr-real-window-"));
  const runDir = join(root, "run");
  mkdirSync(runDir, { mode: 0o700 });
  const env = {
    ...process.env,
    TESSARIN_LOCALAPPDATA: join(root, "local"),
    XDG_RUNTIME_DIR: runDir,
    XDG_DATA_HOME: join(root, "data"),
    XDG_CACHE_HOME: join(root, "cache"),
  };
  delete env.TESSARIN_LOOPBACK_INFO;
  const child = spawn(program, [], { env, stdio: ["ignore", "inherit", "inherit"] });
  return {
    child,
    // The web processes may still write their caches as the client goes:
    // its end is awaited and the folder's removal tried again for a while.
    async stop() {
      if (child.exitCode === null && child.signalCode === null) {
        const gone = new Promise((resolve) => child.once("exit", resolve));
        child.kill("SIGKILL");
        await gone;
      }
      rmSync(root, { recursive: true, force: true, maxRetries: 50, retryDelay: 100 });
    },
  };
}

function mainWindow(pid) {
  try {
    const ids = execFileSync("xdotool", ["search", "--onlyvisible", "--pid", String(pid), "--name", "^岚音桥$"]).toString().trim();
    if (!ids) return null;
    const id = ids.split("\n")[0];
    const shell = execFileSync("xdotool", ["getwindowgeometry", "--shell", id]).toString();
    const value = (k) => Number(shell.match(new RegExp(`^${k}=(-?\\d+)`, "m"))[1]);
    return { id, x: value("X"), y: value("Y"), width: value("WIDTH"), height: value("HEIGHT") };
  } catch {
    return null;
  }
}

const grab = (win, file) => {
  execFileSync(shooter, [String(win.x), String(win.y), String(win.width), String(win.height), file]);
  return readShot(file);
};
const click = (win, point) => execFileSync("xdotool", ["mousemove", String(win.x + Math.round(point.x)), String(win.y + Math.round(point.y)), "click", "1"]);
const centre = (box) => ({ x: box.x + box.width / 2, y: box.y + box.height / 2 });
const same = (a, b) => a.raw.equals(b.raw);

await runPageChecks(program, async ({ client, check, openBrowser }) => {
  // Where things are, from Chromium on the loopback transport.
  const { url, token } = await client.info;
  const browser = await openBrowser();
  const tab = await (await browser.newContext({ viewport: WINDOW })).newPage();
  await tab.goto(`${url}/w/main/index.html?token=${token}`);
  await tab.getByTestId("start-card").waitFor();
  const settingsButton = await tab.locator(".start-card [data-nav=settings]").boundingBox();
  await tab.click(".start-card [data-nav=settings]");
  await tab.locator(".frame").waitFor();
  const ids = await tab.locator(".nav [data-nav]").evaluateAll((els) => els.map((e) => e.getAttribute("data-nav")));
  const plan = [];
  for (const id of ids) {
    await tab.click(`.nav [data-nav="${id}"]`);
    await tab.locator(`[data-screen="${id}"], .content > *`).first().waitFor();
    await tab.evaluate(() => document.fonts.ready);
    const nav = await tab.locator(`.nav [data-nav="${id}"]`).boundingBox();
    // Only controls in the window's fixed view: the real window is not scrolled.
    const controls = await tab.locator(`.content ${CONTROLS.split(", ").join(", .content ")}`).evaluateAll((els, view) =>
      els
        .map((e) => {
          const r = e.getBoundingClientRect();
          return { what: `${e.tagName.toLowerCase()}${e.className ? "." + e.className : ""}`, x: r.x, y: r.y, width: r.width, height: r.height, visible: getComputedStyle(e).display !== "none" };
        })
        .filter((b) => b.visible && b.width > 12 && b.height > 12 && b.y >= 0 && b.y + b.height <= view.height && b.x + b.width <= view.width), WINDOW);
    plan.push({ id, nav, controls });
  }
  assert.ok(plan.length >= 8, `screens found: ${ids.join(", ")}`);
  assert.ok(plan.some((p) => p.controls.some((c) => c.what.startsWith("select"))), "a screen with a drop-down");

  const real = startWindowedClient();
  try {
    const work = mkdtempSync(join(tmpdir(), "tsr-real-shots-"));
    process.on("exit", () => rmSync(work, { recursive: true, force: true }));
    const scratch = join(work, "now.png");
    // A wait on the window ends at once, and says so, when the client ended.
    const shown = (predicate, what) =>
      waitFor(() => {
        const { exitCode, signalCode } = real.child;
        if (exitCode !== null || signalCode !== null)
          throw new Error(`the real client ended (${signalCode ?? `code ${exitCode}`}) while waiting for ${what}`);
        return predicate();
      }, what);
    let win = await shown(() => mainWindow(real.child.pid), "the real main window");
    assert.deepEqual([win.width, win.height], [WINDOW.width, WINDOW.height]);

    await check("the real window shows the start card, drawn by WebKit", async () => {
      // The card's plain surface below its title bar (#1f2840 to #171e2e).
      await shown(() => {
        win = mainWindow(real.child.pid) ?? win;
        const rgb = grab(win, scratch).rgb(START.x + 8, START.y + 120);
        return rgb[2] >= 0x2e - 4 && rgb[2] <= 0x40 + 4 && rgb[0] <= 0x1f + 4;
      }, "the start card in the real window");
      execFileSync("cp", [scratch, join(shots, "real-start.png")]);
    });

    await check("every screen, reached with the pointer, draws its form controls dark", async () => {
      click(win, centre(settingsButton));
      // The full frame: the navigation's surface at the left edge.
      await shown(() => near(grab(win, scratch).rgb(4, 400), "#171e2e"), "the full frame in the real window");
      let before = grab(win, scratch);
      let current = "settings";
      const light = [];
      for (const { id, nav, controls } of plan) {
        const moved = id !== current;
        if (moved) click(win, centre(nav));
        current = id;
        // Drawn once the navigation marks the entry and the picture settles.
        let last = null;
        const shot = await shown(() => {
          const now = grab(win, join(work, `${id}.png`));
          const marked = near(now.rgb(Math.round(nav.x) + 4, Math.round(centre(nav).y)), "#1f2840");
          const settled = last && same(last, now) && (!moved || !same(before, now));
          last = now;
          return marked && settled ? now : null;
        }, `the ${id} screen in the real window`);
        execFileSync("cp", [join(work, `${id}.png`), join(shots, `real-${id}.png`)]);
        before = shot;
        for (const box of controls) {
          const l = medianLuminance(shot, box);
          if (l > 0.3) light.push(`${id}: ${box.what} at ${Math.round(box.x)},${Math.round(box.y)} (${l.toFixed(2)})`);
        }
      }
      assert.deepEqual(light, [], "controls left light by the engine");
    });
  } finally {
    await real.stop();
  }
});
