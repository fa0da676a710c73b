// Chat translation end to end: the real client with a running session of the
// default scene, the stand-in service on the client's built-in back-end
// address (in a network namespace of its own, see run_in_private_network.sh),
// a helper window copied under the game's file name filling the display as
// the active window, and the chat-translation key pressed with xdotool. The
// history page shows what "screenshot:changed" brings.
//   node screenshot_page.test.mjs PATH/TO/tessarin-client SHOTS_DIR
import assert from "node:assert/strict";
import { execFileSync, spawn } from "node:child_process";
import { copyFileSync, mkdirSync, mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import {
  hasKeySource, invokeOnPage, openTranslateScreen, pageStartedUp, playerMachine, runPageChecks, signInAndSave, speechToGameSettings,
  waitFor,
} from "./harness.mjs";

const program = process.argv[2];
const shots = process.argv[3];
mkdirSync(shots, { recursive: true });
const work = mkdtempSync(join(tmpdir(), "tsr-screenshot-"));
process.on("exit", () => rmSync(work, { recursive: true, force: true }));

const player = await playerMachine("screenshot");
const { control } = player;
const PATH = "/v1/translate/screenshot";
const received = async () => (await control("GET", "/__control/screenshot")).received;
const sentTo = async () => (await control("GET", "/__control/requests")).filter((r) => r.path === PATH);

// The helper window as the game, filling the 1920 × 1080 test display.
const game = join(work, "VALORANT-Win64-Shipping.exe");
copyFileSync(join(dirname(dirname(program)), "tests", "tsr-game-window"), game);
const F10 = 0x79;
// The client polls the keyboard: on a loaded machine a short press can fall
// between two polls, so the key is held until the client has taken the press.
// A press the client drops (the history window still making room for the
// panel, the session's channels not yet connected) is pressed again, as a
// player would, after a few seconds held.
const pressUntil = (taken, what) => waitFor(async () => {
  execFileSync("xdotool", ["keydown", "F10"]);
  try {
    return await waitFor(taken, what, 3000);
  } catch {
    return false;
  } finally {
    execFileSync("xdotool", ["keyup", "F10"]);
    await new Promise((r) => setTimeout(r, 200));
  }
}, what);
// A press that must not be taken: long enough for any poll to see it.
const pressBriefly = async () => {
  execFileSync("xdotool", ["keydown", "F10"]);
  await new Promise((r) => setTimeout(r, 500));
  execFileSync("xdotool", ["keyup", "F10"]);
};

await runPageChecks(program, async ({ client, check, openBrowser }) => {
  const { url, token } = await client.info;
  const browser = await openBrowser();
  const { context, main, traffic, watch } = await openTranslateScreen(browser, { url, token });
  const status = main.getByTestId("translation-status");
  const history = await context.newPage();
  watch(history, "history");
  await history.goto(`${url}/w/history/history.html?token=${token}`);
  const views = () => traffic.filter((t) => t.name === "history" && t.got?.event === "screenshot:changed").map((t) => t.got.payload);
  let gameWindow;

  await check("signed in, a session of the default scene runs and the game fills the display", async () => {
    assert.ok(hasKeySource, "xdotool and a display");
    // The page's start-up check may rewrite the settings; the test saves after it.
    await pageStartedUp(traffic);
    await main.locator("[data-action=start-translation]").waitFor();
    await signInAndSave((cmd, args) => invokeOnPage(main, cmd, args), player, {
      ...speechToGameSettings,
      screenshotTranslateVkCode: F10,
      screenshotTranslateModifiers: 0,
    });
    await main.locator("[data-action=start-translation]").click();
    const refusal = main.getByTestId("translation-refusal");
    const errors = main.getByTestId("session-errors");
    await waitFor(async () => (await status.getAttribute("data-state")) === "running" || (await refusal.count()) ||
      (await errors.count()), "the running status");
    assert.equal(await refusal.count() ? await refusal.textContent() : "", "");
    assert.equal(await errors.count() ? await errors.textContent() : "", "");
    gameWindow = spawn(game, ["1920", "1080", "activate"], { stdio: ["ignore", "pipe", "inherit"] });
    await waitFor(() => gameWindow.stdout.read()?.toString().includes("ready"), "the game window");
  });

  await check("a press sends one WebP of the chat corner and its items reach the history page", async () => {
    // The session's channels connect after the start: presses before that
    // are ignored. Pressed again only while none was taken, so that a slow
    // first request is not joined by a second.
    const taken = async () => views().some((v) => v.pending) || (await received()).length > 0;
    await pressUntil(taken, "a press taken");
    await waitFor(async () => (await received()).length > 0, "the first request");
    await new Promise((r) => setTimeout(r, 500));
    const [shot] = await received();
    assert.equal((await received()).length, 1);
    assert.equal(shot.format, "WEBP");
    assert.equal(shot.width, 540);
    assert.equal(shot.height, 324);
    assert.equal(shot.headers["content-type"], "image/webp");
    const done = await waitFor(() => views().find((v) => v.hasResult && !v.pending), "the result");
    assert.equal(done.requestId, shot.headers["x-request-id"]);
    assert.deepEqual(done.items, [{ sender: "Ace", translation: "左边有人" }]);
    const item = history.getByTestId("screenshot-item").first();
    await item.waitFor();
    assert.equal(await item.locator(".history-tag").textContent(), "Ace");
    assert.equal(await item.locator(".screenshot-translation").textContent(), "左边有人");
    assert.equal(await history.getByTestId("screenshot-hint").textContent(), "按 F10 翻译当前聊天");
    await history.screenshot({ path: join(shots, "history-screenshot.png") });
  });

  await check("a refused token is renewed and the image sent again", async () => {
    await control("POST", "/__control/script", { method: "POST", path: PATH, status: 401 });
    const before = (await sentTo()).length;
    const shown = views().length;
    await pressUntil(async () => (await sentTo()).length > before, "the first send");
    const sent = await waitFor(async () => { const s = await sentTo(); return s.length >= before + 2 ? s : null; }, "the second send");
    const [first, again] = sent.slice(before);
    assert.notEqual(first.headers.authorization, again.headers.authorization);
    assert.equal(first.headers["x-request-id"], again.headers["x-request-id"]);
    const done = await waitFor(() => views().slice(shown).find((v) => v.hasResult && !v.pending && v.requestId === again.headers["x-request-id"]), "the renewed result");
    assert.equal(done.message, "");
  });

  await check("a press while a request is pending sends nothing more", async () => {
    await control("POST", "/__control/screenshot", { hold: true });
    const before = (await received()).length;
    await pressUntil(async () => (await received()).length === before + 1, "the held request");
    await history.getByText("正在翻译聊天截图…").waitFor();
    await pressBriefly();
    await new Promise((r) => setTimeout(r, 1500));
    assert.equal((await received()).length, before + 1);
    await control("POST", "/__control/release", { path: PATH });
    await control("POST", "/__control/screenshot", {});
    await waitFor(() => views().at(-1)?.pending === false, "the held result");
  });

  await check("logging out drops a late result", async () => {
    await control("POST", "/__control/screenshot", { hold: true });
    const before = (await received()).length;
    await pressUntil(async () => (await received()).length === before + 1, "the held request");
    const pendingId = (await received()).at(-1).headers["x-request-id"];
    await waitFor(() => views().some((v) => v.pending && v.requestId === pendingId), "the pending view");
    await invokeOnPage(main, "logout");
    await waitFor(() => views().at(-1)?.view === "hidden" && views().at(-1)?.requestId === "", "the cleared panel");
    const cleared = views().length;
    await control("POST", "/__control/release", { path: PATH });
    await new Promise((r) => setTimeout(r, 1500));
    const after = await invokeOnPage(history, "get_screenshot_overlay");
    assert.equal(after.hasResult, false);
    assert.deepEqual(after.items, []);
    assert.equal(after.requestId, "");
    assert.ok(!views().slice(cleared).some((v) => v.hasResult || v.requestId === pendingId), "no view carries the late result");
  });

  gameWindow?.kill("SIGKILL");
});
