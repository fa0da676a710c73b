// The history key in the client's own GTK window with its WebKit views, on
// the test display: with a caption theme chosen (its card sits inside a
// margin of the caption's window), a translation of the teammates' voice
// runs, two of their lines come back, and the history key shows the panel
// of the earlier one above the caption's card, as wide as the card and as
// tall as its rows, in front of the caption's window rather than behind it.
// The places to click are measured in Chromium on a client of the same
// state, which also signs in and stores the settings; the real window is
// then driven with the pointer, as real_window_page.test.mjs does.
//   node real_history_page.test.mjs PATH/TO/tessarin-client PATH/TO/tsr-screen-shot SHOTS_DIR
import assert from "node:assert/strict";
import { execFile, execFileSync, spawn } from "node:child_process";
import { mkdirSync, mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { promisify } from "node:util";
import {
  firstRunDone,
  hasKeySource,
  invokeOnPage,
  keepSockets,
  playerDeviceSettings,
  playerMachine,
  pressKeyUntil,
  runPageChecks,
  shownWindow as find,
  signInAndSave,
  topWindows as windows,
  viewable,
  waitFor,
} from "./harness.mjs";
import { near, readShot } from "./screen_shot.mjs";
import { speechWav } from "./speech.mjs";

const [program, shooter, shots] = process.argv.slice(2);
if (!process.env.DISPLAY || !hasKeySource) {
  console.log("no X display with xdotool");
  process.exit(77);
}
mkdirSync(shots, { recursive: true });
const work = mkdtempSync(join(tmpdir(), "tsr-real-history-"));
process.on("exit", () => rmSync(work, { recursive: true, force: true }));

const player = await playerMachine("real-history", { account: "history@example.com", password: "history-key-1" });
const { control } = player;
const ANSWER = "rotate to the other site";
await control("POST", "/__control/translate/config", { texts: { src: ANSWER, zh: "转到另一个点" } });
const teammate = speechWav(work, "teammate", "enemy spotted near the middle door");

await runPageChecks(program, async ({ client, check, openBrowser }) => {
  // Signed in and set up by a client on the loopback transport, which also
  // shows where things are.
  const { url, token } = await client.info;
  const browser = await openBrowser();
  const context = await browser.newContext({ viewport: { width: 1180, height: 760 } });
  await keepSockets(context);
  const tab = await context.newPage();
  await tab.goto(`${url}/w/main/index.html?token=${token}`);
  await tab.getByTestId("start-card").waitFor();
  const call = (cmd, args) => invokeOnPage(tab, cmd, args);
  await waitFor(async () => (await tab.locator("[data-testid=account-entry]").count()) > 0, "the start card's sign-in");
  await signInAndSave(call, player, {
    meEnabled: false,
    cableEnabled: true,
    ...playerDeviceSettings,
    historyToggleVkCode: 0x78,
    ...firstRunDone,
  });
  await tab.reload();
  const card = tab.locator("[data-testid=signed-in] [data-nav=translate]");
  await card.waitFor();
  const places = { card: await card.boundingBox() };
  await card.click();
  await tab.locator("[data-screen=translate]").waitFor();
  places.caption = await tab.locator('nav [data-nav="caption"]').boundingBox();
  places.translate = await tab.locator('nav [data-nav="translate"]').boundingBox();
  places.start = await tab.locator("[data-action=start-translation]").boundingBox();
  await tab.click('nav [data-nav="caption"]');
  places.tile = await tab.locator("[data-screen=caption] .theme-grid [data-theme=paper]").boundingBox();
  await browser.close();
  // The real client takes over the folders and the stored login.
  const local = client.local;
  client.child.kill("SIGKILL");
  await client.exited;

  const root = mkdtempSync(join(tmpdir(), "tsr-real-history-client-"));
  const runDir = join(root, "run");
  mkdirSync(runDir, { mode: 0o700 });
  const env = { ...process.env, TESSARIN_LOCALAPPDATA: local, XDG_RUNTIME_DIR: runDir, XDG_DATA_HOME: join(root, "data"),
    XDG_CACHE_HOME: join(root, "cache") };
  delete env.TESSARIN_LOOPBACK_INFO;
  const real = spawn(program, [], { env, stdio: ["ignore", "inherit", "inherit"] });
  try {
    const alive = (predicate, what) => () => {
      if (real.exitCode !== null || real.signalCode !== null) throw new Error(`the real client ended while waiting for ${what}`);
      return predicate();
    };
    const shown = (predicate, what) => waitFor(alive(predicate, what), what);
    const pressUntil = (key, predicate, what) => pressKeyUntil(key, alive(predicate, what), what);
    // Where the main window is now: it is placed once it is shown.
    const mainWindow = () => windows().find((w) => w.name === "岚音桥" && w.width === 1180 && viewable(w.id));
    await shown(mainWindow, "the real main window");
    const click = (box) => {
      const main = mainWindow();
      execFileSync("xdotool", ["mousemove", String(main.x + Math.round(box.x + box.width / 2)), String(main.y + Math.round(box.y + box.height / 2)),
        "click", "1"]);
    };
    const turns = async () => (await control("GET", "/__control/translate/turns")).turns.filter((t) => t.channel === "cable").length;

    const grab = () => {
      const file = join(work, "main.png");
      const main = mainWindow();
      execFileSync(shooter, [String(main.x), String(main.y), String(main.width), String(main.height), file]);
      return readShot(file);
    };
    // Clicks until the picture says it took: a page still starting may
    // not have drawn the control yet.
    const clickUntil = async (box, drawn, what) => {
      const until = Date.now() + 60000;
      while (Date.now() < until) {
        if (real.exitCode !== null || real.signalCode !== null) throw new Error(`the real client ended before ${what}`);
        click(box);
        for (let i = 0; i < 20; i++) {
          if (drawn(grab())) return;
          await new Promise((r) => setTimeout(r, 100));
        }
      }
      execFileSync("cp", [join(work, "main.png"), join(shots, "real-history-stuck.png")]);
      throw new Error(`timed out waiting for ${what} (the window as it was: real-history-stuck.png)`);
    };

    await check("with a theme chosen in the real window, a translation shows the teammates' caption", async () => {
      // The full frame: the navigation's surface at the left edge.
      await clickUntil(places.card, (shot) => near(shot.rgb(4, 400), "#171e2e"), "the full frame");
      click(places.caption);
      // The chosen tile wears the accent colour on its border.
      const edge = { x: Math.round(places.tile.x), y: Math.round(places.tile.y + places.tile.height / 2) };
      await clickUntil(places.tile, (shot) => [-2, -1, 0, 1, 2].some((d) => near(shot.rgb(edge.x + d, edge.y), "#4f7cff", 30)),
        "the theme chosen");
      // The start is pressed once the translate screen is drawn: a click
      // made while a busy machine still draws the caption screen is lost.
      // The start button wears the accent colour across its width.
      const startY = Math.round(places.start.y + places.start.height / 2);
      const startEdges = [Math.round(places.start.x + 4), Math.round(places.start.x + places.start.width - 4)];
      await clickUntil(places.translate, (shot) => startEdges.every((x) => near(shot.rgb(x, startY), "#4f7cff", 30)),
        "the translate screen");
      click(places.start);
      // The theme's card sits inside a margin of the caption's window.
      await shown(() => find("岚音桥字幕源（显卡采集）")?.width > 420, "the themed caption on the display");
      for (const n of [1, 2]) {
        await promisify(execFile)("paplay", ["--device=tessarin_receive_input", teammate]);
        await shown(async () => (await turns()) >= n, `the teammates' turn ${n}`);
      }
    });

    await check("the history key shows the panel above the card, in front of the caption's window", async () => {
      const panel = await pressUntil("F9", () => find("岚音桥队友历史"), "the history window shown");
      const caption = find("岚音桥字幕源（显卡采集）");
      // The window fits its rows once the page has measured them.
      const settled = await shown(() => {
        const now = find("岚音桥队友历史");
        return now && now.height > 40 ? now : null;
      }, "the history window at its panel's height");
      const margin = (caption.width - settled.width) / 2;
      assert.ok(margin > 0, "as wide as the card, inside the window's margin");
      assert.equal(settled.x, caption.x + margin);
      const bottom = settled.y + settled.height;
      assert.ok(bottom > caption.y && bottom <= caption.y + margin, `its bottom ${bottom} on the card's top (window at ${caption.y})`);
      const order = windows().map((w) => w.id);
      await shown(() => {
        const now = windows().map((w) => w.id);
        return now.indexOf(panel.id) > now.indexOf(caption.id);
      }, `the history window in front of the caption (${order.join(" ")})`);
      const file = join(shots, "real-history.png");
      execFileSync(shooter, [String(caption.x - 20), String(settled.y - 20), String(caption.width + 40),
        String(caption.y + caption.height - settled.y + 40), file]);
      await pressUntil("F9", () => !find("岚音桥队友历史"), "the history window hidden again");
    });
  } finally {
    // The web processes may still write their storage as the client goes:
    // its end is awaited and the folder's removal tried again for a while.
    if (real.exitCode === null && real.signalCode === null) {
      const gone = new Promise((resolve) => real.once("exit", resolve));
      real.kill("SIGKILL");
      await gone;
    }
    rmSync(root, { recursive: true, force: true, maxRetries: 50, retryDelay: 100 });
  }
});
