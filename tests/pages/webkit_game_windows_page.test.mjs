// The windows around the caption in front of a game, in the client's real
// GTK windows with their WebKit views (the engine players see), on a display
// of the test's own with a window manager (openbox) and no compositor, as a
// newcomer's desktop is: a helper window under the game's file name fills
// the monitor in borderless full screen and holds the focus. Against the
// stand-in on the client's built-in back-end address (in a network
// namespace of its own) and a private sound server laid out as a player's.
//   - every screen opens at its top, whatever the last one was scrolled to;
//   - the guide's recorder waits longer than a newcomer reads, and takes a
//     key tapped quicker than it polls;
//   - the chat-screenshot key pressed at once after 开始翻译 is answered;
//   - the screenshot and history panel lies above the game and the caption
//     in X's stacking order, and shows every line of the history;
//   - the history key pressed as soon as the session runs opens the panel;
//   - dragging the caption in set-up leaves no copy of the toolbar behind.
// The screenshots go to SHOTS_DIR as game-windows-*.png.
//   node webkit_game_windows_page.test.mjs PATH/TO/tessarin-client PATH/TO/tsr-screen-shot SHOTS_DIR
import assert from "node:assert/strict";
import { execFile, execFileSync, spawn } from "node:child_process";
import { copyFileSync, mkdirSync, mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { promisify } from "node:util";
import {
  checks,
  clientLog,
  firstRunDone,
  hasKeySource,
  haveTools,
  playerDeviceSettings,
  playerMachine,
  shownWindow,
  startWindowManager,
  topWindows,
  waitFor,
} from "./harness.mjs";
import { near, readShot } from "./screen_shot.mjs";
import { speechWav } from "./speech.mjs";
import { hasWebDriver, startWebKitClient } from "./webkit.mjs";

const [program, shooter, shots] = process.argv.slice(2);
if (!hasWebDriver || !hasKeySource || !haveTools("openbox", "xprop", "xwininfo")) {
  console.log("no X display with WebKitWebDriver, xdotool, openbox, xprop and xwininfo");
  process.exit(77);
}
mkdirSync(shots, { recursive: true });
const work = mkdtempSync(join(tmpdir(), "tsr-game-windows-"));
let game;
process.on("exit", () => {
  game?.kill("SIGKILL");
  rmSync(work, { recursive: true, force: true });
});
const x = (tool, ...args) => execFileSync(tool, args, { encoding: "utf8", env: process.env, stdio: ["ignore", "pipe", "ignore"] });
await startWindowManager(work);

const player = await playerMachine("game-windows", { account: "newcomer@example.com", password: "game-windows-1" });
const { control } = player;
// Long lines: the history's rows wrap, and its panel grows tall.
const ANSWER = "rotate to the other site and wait for the smoke before you push through the long corridor";
await control("POST", "/__control/translate/config", { texts: { src: ANSWER, zh: "转到另一个点，等烟雾落下后再从长廊推进，注意右边的角落" } });
const teammate = speechWav(work, "teammate", "enemy spotted near the middle door");
const received = async () => (await control("GET", "/__control/screenshot")).received;
const cableTurns = async () => (await control("GET", "/__control/translate/turns")).turns.filter((t) => t.channel === "cable").length;

// A key as a player presses it, held a little.
const press = (key) => {
  execFileSync("xdotool", ["keydown", key]);
  execFileSync("sleep", ["0.1"]);
  execFileSync("xdotool", ["keyup", key]);
};
const shoot = (name, area = { x: 0, y: 0, width: 1920, height: 1080 }) => {
  const file = join(shots, `game-windows-${name}.png`);
  execFileSync(shooter, [String(area.x), String(area.y), String(area.width), String(area.height), file]);
  return file;
};
// Top-level windows bottom to top as X stacks them (XQueryTree of the
// root): a managed window counts by its manager's frame.
const stacking = () => topWindows().map((w) => w.id);
const topLevelOf = (id) => {
  for (;;) {
    const parent = /Parent window id: (0x[0-9a-f]+)/.exec(x("xwininfo", "-id", id, "-children"))?.[1];
    if (!parent || /\(the root window\)/.test(x("xwininfo", "-id", parent))) return id;
    id = parent;
  }
};
const above = (a, b) => stacking().indexOf(a) > stacking().indexOf(b);
// A window that goes away while it is looked at counts as not shown.
const shown = (name) => {
  try {
    return shownWindow(name);
  } catch {
    return null;
  }
};
const HISTORY = "岚音桥队友历史";
const CAPTION = "岚音桥字幕源（显卡采集）";

const runner = checks();
// A check that fails leaves the screen as it was: game-windows-NAME-failed.png.
const check = (what, name, fn) =>
  runner.check(what, async () => {
    try {
      await fn();
    } catch (error) {
      shoot(`${name}-failed`);
      throw error;
    }
  });
const client = await startWebKitClient(program);
try {
  const ui = await client.ui();
  // A command of the page's own, through the view's message handler.
  const call = (cmd, args = {}) =>
    ui.evaluate((cmd, args) => new Promise((resolve, reject) => {
      const id = 1000000 + Math.floor(Math.random() * 1000000);
      const on = (e) => {
        let m;
        try {
          m = JSON.parse(e.detail);
        } catch {
          return;
        }
        if (m.id !== id) return;
        window.removeEventListener("tsr:message", on);
        if ("err" in m) reject(new Error(m.err));
        else resolve(m.ok ?? null);
      };
      window.addEventListener("tsr:message", on);
      window.webkit.messageHandlers.tsr.postMessage(JSON.stringify({ id, cmd, args }));
    }), cmd, args);
  // The WebDriver session drives one view at a time: `page` names the one
  // (by its page address) that `fn` runs in.
  const mainView = await ui.session.call("GET", "/window");
  const inView = async (page, fn) => {
    await waitFor(async () => {
      for (const handle of await ui.session.call("GET", "/window/handles")) {
        await ui.session.call("POST", "/window", { handle });
        if ((await ui.evaluate(() => location.href).catch(() => "")).includes(page)) return true;
      }
      return false;
    }, `the ${page} view`).catch(async (error) => {
      await ui.session.call("POST", "/window", { handle: mainView });
      throw error;
    });
    try {
      return await fn();
    } finally {
      await ui.session.call("POST", "/window", { handle: mainView });
    }
  };
  // A view found among the handles can go before the script reaches it, as
  // a window of the set-up does while it comes up: a wait takes that as
  // "not yet".
  const inViewOnceThere = (page, fn) => inView(page, fn).catch((error) => {
    if (/no such window/.test(error.message)) return null;
    throw error;
  });
  const STATUS = "[data-testid=translation-status]";
  const state = () => ui.attribute(STATUS, "data-state");
  const settings = () => call("get_settings");

  await call("login", { payload: { account: player.account, password: player.password } });
  await call("save_settings", { settings: { ...(await settings()), meEnabled: false, cableEnabled: true, ...playerDeviceSettings,
    historyToggleVkCode: 0x78, screenshotTranslateVkCode: 0x79, screenshotTranslateModifiers: 0, ...firstRunDone } });

  await check("each screen opens at its top, not where the last one was scrolled to", "scroll", async () => {
    await ui.goto("settings");
    await ui.waitFor("[data-screen=settings] [data-capture=historyToggleVkCode]");
    // Scrolled to its end once its fields are all there.
    await waitFor(() => ui.evaluate(() => {
      const c = document.getElementById("content");
      c.scrollTop = c.scrollHeight;
      return c.scrollTop > 200;
    }), "the settings screen scrolled down");
    shoot("scrolled-settings", { x: 370, y: 160, width: 1180, height: 760 });
    for (const id of ["caption", "voices", "guide", "devices", "settings"]) {
      await ui.click(`nav [data-nav=${id}]`);
      await ui.waitFor(`[data-screen=${id}]`);
      assert.equal(await ui.evaluate(() => document.getElementById("content").scrollTop), 0, id);
    }
    await ui.click("nav [data-nav=caption]");
    await ui.waitFor("[data-screen=caption]");
    shoot("caption-at-top", { x: 370, y: 160, width: 1180, height: 760 });
  });

  await check("the guide's recorder waits past eight seconds and takes a key tapped quicker than it polls", "recorder", async () => {
    await ui.click("nav [data-nav=guide]");
    await ui.click("[data-step=pttKey] [data-action=open-step]");
    await ui.click("[data-step=pttKey] [data-action=record-ptt-key]");
    await ui.waitFor("[data-step=pttKey] [data-action=record-ptt-key]", { text: "请按下想用的键…" });
    // A newcomer reads the step first: longer than the recorder once waited.
    await new Promise((r) => setTimeout(r, 9000));
    assert.equal(await ui.count("[data-record-error]"), 0, "still waiting");
    // Down and up at once: no 20 ms poll sees it held. Tapped again only
    // while the recorder still waits.
    const began = Date.now();
    let taps = 0;
    await waitFor(async () => {
      if ((await settings()).pttVkCode === 0x73) return true;
      execFileSync("xdotool", ["key", "--delay", "0", "F4"]);
      taps++;
      return false;
    }, "the tapped key stored");
    console.log(`# the key stored after ${taps} taps in ${Date.now() - began} ms`);
    assert.equal(await ui.count("[data-record-error]"), 0);
  });

  await check("the game fills the monitor in borderless full screen, in front and focused", "game", async () => {
    const exe = join(work, "VALORANT-Win64-Shipping.exe");
    copyFileSync(join(dirname(dirname(program)), "tests", "tsr-game-window"), exe);
    game = spawn(exe, ["1920", "1080", "borderless"], { stdio: ["ignore", "pipe", "inherit"] });
    await waitFor(() => game.stdout.read()?.toString().includes("ready"), "the game window");
    const id = x("xdotool", "search", "--name", "^tsr-game-window$").trim().split("\n")[0];
    // As a player switches to the game.
    execFileSync("xdotool", ["windowactivate", "--sync", id]);
    await waitFor(() => x("xprop", "-root", "_NET_ACTIVE_WINDOW").includes(Number(id).toString(16)), "the game focused");
    const frame = topLevelOf(id);
    const geometry = x("xwininfo", "-id", frame);
    assert.match(geometry, /Width: 1920/);
    assert.match(geometry, /Height: 1080/);
    // The window manager stacks it over every window it manages.
    const managed = x("xprop", "-root", "_NET_CLIENT_LIST_STACKING").match(/0x[0-9a-f]+/g);
    assert.equal(Number(managed.at(-1)), Number(id), `the game on top of ${managed}`);
    game.frame = frame;
  });

  await check("the chat-screenshot key pressed at once after 开始翻译 is answered, in a panel above the game", "screenshot-panel", async () => {
    await ui.goto("translate");
    await ui.click("[data-action=start-translation]");
    // Pressed as soon as the start is under way, long before the session is ready.
    const at = await waitFor(async () => {
      const now = await state();
      return now !== "idle" ? now : null;
    }, "the start under way");
    press("F10");
    console.log(`# F10 pressed while the status was "${at}"`);
    await waitFor(async () => (await received()).length === 1, "the screenshot request").catch(async (error) => {
      // What the panel shows and what the client logged tell a lost press
      // from an unready panel.
      const shownText = await inView("history.html", () => ui.evaluate(() => document.body.innerText)).catch((e) => `(${e.message})`);
      const log = clientLog(client).split("\n").slice(-40).join("\n");
      throw new Error(`${error.message}; the panel ${shown(HISTORY) ? "shown" : "not shown"}: ${JSON.stringify(shownText)}\nthe client's log ends:\n${log}`);
    });
    const panel = await waitFor(() => shown(HISTORY), "the screenshot panel shown");
    await inView("history.html", () => ui.waitFor("[data-testid=screenshot-item]", { text: "左边有人" }));
    await waitFor(() => above(panel.id, game.frame), `the panel above the game (${stacking().join(" ")})`);
    const caption = shown(CAPTION);
    assert.ok(caption, "the caption on the display");
    assert.ok(above(caption.id, game.frame), "the caption above the game");
    shoot("screenshot-panel");
  });

  await check("the history key shows every line of the panel, above the caption and the game", "history", async () => {
    for (const n of [1, 2, 3]) {
      await promisify(execFile)("paplay", ["--device=tessarin_receive_input", teammate]);
      await waitFor(async () => (await cableTurns()) >= n, `the teammates' turn ${n}`);
    }
    press("F9");
    const caption = shown(CAPTION);
    const fits = await waitFor(async () => {
      const panel = shown(HISTORY);
      if (!panel) return null;
      const page = await inView("history.html", () => ui.evaluate(() => ({
        view: document.querySelector(".history-window")?.dataset.view,
        height: innerHeight,
        rows: [...document.querySelectorAll("[data-testid=history-row]")].map((r) => r.getBoundingClientRect().bottom),
        content: document.querySelector(".history-content")?.getBoundingClientRect().height,
      })));
      return page.view === "history" && page.rows.length >= 2 && panel.height === page.height &&
        Math.ceil(page.content) <= page.height ? { panel, page } : null;
    }, "the history panel at the height of its rows");
    assert.ok(fits.page.rows.every((bottom) => bottom <= fits.page.height), `rows end at ${fits.page.rows} in ${fits.page.height}`);
    // Where the panel and the caption's window overlap, the panel is in front.
    await waitFor(() => above(fits.panel.id, caption.id) && above(fits.panel.id, game.frame),
      `the panel above the caption and the game (${stacking().join(" ")})`);
    // Drawn to its bottom: the last row's bottom line is the panel's colour, not the black of the caption's margin.
    const file = shoot("history", { x: fits.panel.x, y: fits.panel.y, width: fits.panel.width, height: fits.panel.height });
    const picture = readShot(file);
    const bottom = fits.panel.height - 4;
    assert.ok(!near(picture.rgb(Math.round(fits.panel.width / 2), bottom), "#000000", 8), "the panel's bottom is drawn");
    shoot("history-over-game");
    press("F9");
    await waitFor(() => !shown(HISTORY), "the history panel hidden");
  });

  await check("the history key pressed as soon as the session runs opens the panel once the caption shows", "early-history", async () => {
    await ui.click("[data-action=stop-translation]");
    await waitFor(async () => (await state()) === "idle", "the idle status");
    await waitFor(() => !shown(CAPTION), "the caption gone");
    await ui.click("[data-action=start-translation]");
    await waitFor(async () => (await state()) === "running", "the running status", 60000);
    const captionAtPress = !!shown(CAPTION);
    press("F9");
    console.log(`# F9 pressed at "running", the caption ${captionAtPress ? "already" : "not yet"} shown`);
    const panel = await waitFor(() => shown(HISTORY), "the history panel shown");
    assert.ok(above(panel.id, game.frame), "above the game");
    press("F9");
    await waitFor(() => !shown(HISTORY), "the history panel hidden");
    await ui.click("[data-action=stop-translation]");
    await waitFor(async () => (await state()) === "idle", "the idle status");
  });

  await check("dragging the caption in set-up leaves no copy of the toolbar on the mask", "setup", async () => {
    game.kill("SIGKILL");
    await waitFor(() => !topWindows().some((w) => w.id === game.frame), "the game gone");
    await ui.goto("caption");
    await ui.click("[data-screen=caption] [data-action=begin-setup]");
    const caption = await waitFor(() => shown(CAPTION), "the caption in set-up");
    // The toolbar on the mask, which covers the monitor from its corner.
    const { toolbar, mask } = await waitFor(() => inViewOnceThere("subtitle-setup.html", () => ui.evaluate(() => {
      const r = document.querySelector("[data-testid=setup-toolbar]")?.getBoundingClientRect();
      return r && r.width > 0 ? { toolbar: { x: r.x, y: r.y, width: r.width, height: r.height }, mask: { x: screenX, y: screenY } } : null;
    })), "the set-up toolbar");
    const before = readShot(shoot("setup-before"));
    const cx = caption.x + Math.round(caption.width / 2), cy = caption.y + Math.round(caption.height / 2);
    execFileSync("xdotool", ["mousemove", String(cx), String(cy), "mousedown", "1"]);
    for (let i = 1; i <= 16; i++) {
      execFileSync("xdotool", ["mousemove", String(cx - 25 * i), String(cy - 30 * i)]);
      await new Promise((r) => setTimeout(r, 50));
    }
    execFileSync("xdotool", ["mouseup", "1"]);
    const moved = await waitFor(() => {
      const now = shown(CAPTION);
      return now && now.y < caption.y - 200 ? now : null;
    }, "the caption moved");
    // The toolbar follows the caption; where it and the caption were, only the mask is left.
    await waitFor(() => inViewOnceThere("subtitle-setup.html", () => ui.evaluate((top) => {
      const r = document.querySelector("[data-testid=setup-toolbar]")?.getBoundingClientRect();
      return r && r.y < top - 150;
    }, toolbar.y)), "the toolbar moved with the caption");
    const after = readShot(shoot("setup-after"));
    const maskColour = before.rgb(mask.x + 40, mask.y + 40);
    const same = (a, b) => a.every((v, i) => Math.abs(v - b[i]) <= 6);
    const left = [];
    for (let y = Math.round(mask.y + toolbar.y + 4); y < mask.y + toolbar.y + toolbar.height - 4; y += 6)
      for (let x = Math.round(mask.x + toolbar.x + 8); x < mask.x + toolbar.x + toolbar.width - 8; x += 12) {
        if (x >= moved.x && x < moved.x + moved.width && y >= moved.y && y < moved.y + moved.height) continue;
        if (!same(after.rgb(x, y), maskColour)) left.push([x, y, after.rgb(x, y)]);
      }
    assert.deepEqual(left.slice(0, 5), [], `pixels of an old toolbar left on the mask (game-windows-setup-after.png)`);
    await inView("subtitle-setup.html", async () => {
      await ui.click("[data-action=cancel]");
      await ui.waitFor("[data-closing=true]");
    });
  });
} catch (error) {
  runner.fail(error);
} finally {
  client.stop();
}
runner.finish();
