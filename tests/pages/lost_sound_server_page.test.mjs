// A session that loses what it runs on, against the real client, the
// stand-in on the built-in back-end address (private network namespace) and
// a private sound server laid out like a player's machine. Killing the sound
// server mid-session ends the session within seconds, whether the speech
// goes to the game's microphone or to the headphones: the main window comes
// back and says why in Chinese, with no code of the program's or the
// system's, and once a server is back with the devices a new start runs,
// without a restart of the client. A killed renderer tells its error before
// the session's end, and a stop afterwards answers as for a stopped session.
// With the own driver's endpoints gone, the start and the cable screen name
// the driver.
// The sound server's loss is tried in Chromium over the loopback transport
// and again in the real GTK window with its WebKit view.
//   node lost_sound_server_page.test.mjs PATH/TO/tessarin-client SHOTS_DIR
import assert from "node:assert/strict";
import { mkdirSync, mkdtempSync, readdirSync, readFileSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import {
  addPlayerDevices, checks, invokeOnPage, openTranslateScreen, pageStartedUp, playerMachine, sessionErrorCodes,
  sessionErrorsOn, shownWindow, signInAndSave, speechToGameSettings, waitFor, withClient,
} from "./harness.mjs";
import { hasWebDriver, startWebKitClient } from "./webkit.mjs";

const [program, shots] = process.argv.slice(2);
mkdirSync(shots, { recursive: true });

const player = await playerMachine("lost");
const { pactl } = player;

// Nothing the player reads carries a code: no "CODE:" of the program's, no
// HRESULT, no system text in English.
const MACHINE_WORDS = /[A-Z][A-Z0-9_]{2,}:|0x[0-9a-f]{8}|Connection|terminated/i;
const LOST = "声音设备都已中断，翻译已停止。请检查声音设备和声音服务，连接好后重新开始翻译。";
// The sound server gone, and back with the player's devices.
async function killServer() {
  await pactl.kill();
  return Date.now();
}
async function serverBack() {
  await pactl.start();
  addPlayerDevices(pactl);
}

const runner = checks();

await withClient(program, runner, async ({ client, check, openBrowser }) => {
  const { url, token } = await client.info;
  const browser = await openBrowser();
  const { main, traffic } = await openTranslateScreen(browser, { url, token });
  const call = (cmd, args) => invokeOnPage(main, cmd, args);
  const status = main.getByTestId("translation-status");
  const message = main.locator("[data-status-message]");
  const refusal = main.getByTestId("translation-refusal");
  const reason = main.getByTestId("session-end-reason");
  const sessionErrors = () => sessionErrorsOn(main);
  const mainWindow = () => Promise.all(["is_visible", "is_minimized"].map((op) => call(`plugin:window|${op}`, { label: "main" })))
    .then(([visible, minimized]) => ({ visible, minimized }));
  const start = async () => {
    await main.locator("[data-action=start-translation]").click();
    await waitFor(async () => (await status.getAttribute("data-state")) === "running" || (await refusal.count()),
      "the session to run or be refused");
    assert.equal(await refusal.count() ? await refusal.textContent() : "", "");
    assert.equal(await status.getAttribute("data-state"), "running");
    await waitFor(async () => (await message.textContent()) === "翻译运行中…", "both channels connected");
    // The caption came up over the game: the main window got out of its way.
    await waitFor(async () => (await mainWindow()).minimized, "the main window to collapse");
  };
  // The session's end after a loss: within 5 s, with the reason in words and
  // the main window back.
  const endedBy = async (killedAt, what) => {
    await waitFor(async () => (await status.getAttribute("data-state")) !== "running", `the session's end ${what}`, 5000);
    assert.ok(Date.now() - killedAt < 5000, `ended ${Date.now() - killedAt} ms after the loss`);
    await waitFor(async () => (await status.getAttribute("data-state")) === "idle", "the idle status");
    assert.equal(await message.textContent(), "翻译已停止");
    await reason.waitFor();
    await waitFor(async () => (await mainWindow()).minimized === false, "the main window brought back");
    assert.deepEqual(await mainWindow(), { visible: true, minimized: false });
    // What the page says, the notices of its device lists included.
    const toasts = await main.locator(".toast-text").allTextContents();
    for (const text of [await reason.textContent(), await sessionErrors(), await message.textContent(), ...toasts])
      assert.doesNotMatch(text, MACHINE_WORDS);
    assert.equal(await main.locator("[data-action=start-translation]").count(), 1);
  };
  await pageStartedUp(traffic);

  await check("signed in with both channels and the speech on the game's microphone, the session runs", async () => {
    await signInAndSave(call, player, speechToGameSettings);
    await start();
  });

  await check("the sound server killed mid-session ends the session within 5 s and says why in words", async () => {
    const killedAt = await killServer();
    await endedBy(killedAt, "with the game's microphone gone");
    await waitFor(async () => (await sessionErrorCodes(main)).includes("TTS_OUTPUT_FAILED"), "the speech output's error");
    assert.match(await sessionErrors(), /语音播放端点已断开，请重新检测设备。/);
    // The button under the reason leads to the devices.
    assert.equal(await main.locator("[data-action=mend-devices]").textContent(), "去“设备”页");
    await main.screenshot({ path: join(shots, "lost-sound-server.png") });
  });

  await check("with a sound server back, a new start runs", async () => {
    await serverBack();
    await start();
    assert.equal(await reason.count(), 0, "a new start drops the last session's reason");
  });

  await check("with the speech on the headphones, every capture lost ends the session just the same", async () => {
    await main.locator("[data-action=stop-translation]").click();
    await waitFor(async () => (await status.getAttribute("data-state")) === "idle", "the stop");
    assert.equal(await reason.count(), 0, "a stop the player asked for needs no reason");
    const settings = await call("get_settings");
    await call("save_settings", { settings: { ...settings, ttsOutputToGame: false } });
    await start();

    const killedAt = await killServer();
    await endedBy(killedAt, "with nothing left to capture");
    await waitFor(async () => (await reason.textContent()) === LOST, "the reason: every device gone");
    assert.equal(await reason.getAttribute("data-code"), "AUDIO_DEVICES_LOST");
    // Each stream says once what stopped, in words.
    const codes = await sessionErrorCodes(main);
    for (const code of ["MIC_CAPTURE_FAILED", "CABLE_CAPTURE_FAILED", "TTS_OUTPUT_FAILED", "AUDIO_DEVICES_LOST"])
      assert.equal(codes.filter((c) => c === code).length, 1, `one ${code} in ${codes}`);
    const errors = await sessionErrors();
    assert.match(errors, /麦克风已中断：声音服务已停止。/);
    assert.match(errors, /队友声音已中断：声音服务已停止。/);
    await main.screenshot({ path: join(shots, "lost-sound-server-headphones.png") });

    await serverBack();
    await start();
  });

  await check("a killed renderer tells its error before the session's end, and a stop then answers idle", async () => {
    const renderer = await waitFor(() => childrenOf(client.child.pid).find((c) => c.comm.startsWith("tessarin-subti")), "the renderer");
    const from = traffic.length;
    process.kill(renderer.pid, "SIGKILL");
    await waitFor(async () => (await status.getAttribute("data-state")) === "stopped", "the session's end");
    const events = traffic.slice(from).filter((t) => t.got?.event === "translation:event").map((t) => t.got.payload);
    const error = events.findIndex((e) => e.kind === "error" && e.message.startsWith("OVERLAY_WINDOW_FAILED: "));
    const stopped = events.findIndex((e) => e.kind === "status" && e.running === false);
    assert.ok(error >= 0 && error < stopped, `the error before the end: ${JSON.stringify(events)}`);
    await reason.waitFor();
    assert.equal(await reason.textContent(), "字幕显示异常，本次翻译已停止，请重新开始。");
    // A stop of the session that is over already is no failure.
    assert.equal((await call("stop_translation")).state, "idle");
    await waitFor(async () => (await mainWindow()).minimized === false, "the main window back");
    await start();
    await main.locator("[data-action=stop-translation]").click();
    await waitFor(async () => (await status.getAttribute("data-state")) === "idle", "the stop");
  });

  await check("the own driver's endpoints gone: the start and the cable screen name the driver, not VB-Cable", async () => {
    const goto = async (screen) => {
      await main.goto(`${url}/w/main/index.html?token=${token}#/${screen}`);
      await main.reload();
    };
    // In use, the cable screen says the teammates' voice needs no cable.
    await goto("cable");
    await main.locator("[data-teammate-source=own-receive]").waitFor();
    assert.match(await main.locator("[data-teammate-source]").textContent(), /“Tessarin Receive Output”.*不需要 VB-Cable/);
    // The pairs unloaded, as a sound server started without their lines would have them.
    for (const line of pactl("list", "short", "modules").split("\n").filter((l) => /tessarin_(send|receive)/.test(l)).reverse())
      try {
        pactl("unload-module", line.split("\t")[0]);
      } catch {
        // Gone with the sink it was remapping.
      }
    await goto("translate");
    await main.locator("[data-action=start-translation]").click();
    await refusal.waitFor();
    const refused = await refusal.textContent();
    assert.match(refused, /^找不到 Tessarin 音频驱动的端点：/);
    assert.match(refused, /tessarin-client --setup-tessarin-audio/);
    assert.doesNotMatch(refused, /VB-Cable 尚未可用/);
    assert.equal(await main.locator("[data-action=to-devices]").count(), 1);
    await goto("cable");
    await main.locator("[data-teammate-source=missing]").waitFor();
    assert.match(await main.locator("[data-teammate-source]").textContent(), /“Tessarin Receive Output”现在不在设备列表里/);
    await main.screenshot({ path: join(shots, "lost-own-driver-cable.png") });
    await pactl.kill();
    await serverBack();
  });
});

// The same loss in the engine players see: the client's own GTK window with
// its WebKit view, signed in on the start card.
if (hasWebDriver) {
  const local = mkdtempSync(join(tmpdir(), "tsr-lost-webkit-"));
  // The player's settings as a saved settings file of an earlier run: the
  // reader takes what it knows and repairs the rest.
  const folder = join(local, "tsr-translator-prod-client");
  mkdirSync(folder, { recursive: true });
  writeFileSync(join(folder, "settings.json"), JSON.stringify(speechToGameSettings));
  const webkit = await startWebKitClient(program, { env: { TESSARIN_LOCALAPPDATA: local } });
  try {
    const ui = await webkit.ui();
    const STATUS = "[data-testid=translation-status]";
    const REASON = "[data-testid=session-end-reason]";
    const state = () => ui.attribute(STATUS, "data-state");
    const mainShown = () => shownWindow("岚音桥") !== null;

    await runner.check("webkit: signed in on the start card, the session runs", async () => {
      await ui.click("[data-testid=account-entry]");
      await ui.fill("[data-testid=sign-in] [data-field=account] input", player.account);
      await ui.fill("[data-testid=sign-in] [data-field=password] input", player.password);
      await ui.click("[data-testid=sign-in] [data-action=sign-in]");
      await ui.waitFor("[data-testid=signed-in]");
      await ui.click("[data-testid=signed-in] [data-nav=translate]");
      await ui.click("[data-action=start-translation]");
      await waitFor(async () => (await state()) === "running" || (await ui.count("[data-testid=translation-refusal]")),
        "the session to run or be refused");
      assert.equal(await ui.count("[data-testid=translation-refusal]"), 0, await ui.evaluate(() => document.body.innerText));
      await waitFor(async () => (await ui.text("[data-status-message]")) === "翻译运行中…", "both channels connected");
    });

    await runner.check("webkit: the sound server killed ends the session within 5 s, the window says why", async () => {
      const killedAt = await killServer();
      await waitFor(async () => (await state()) !== "running", "the session's end", 5000);
      assert.ok(Date.now() - killedAt < 5000);
      await ui.waitFor(REASON);
      const said = await ui.text(REASON);
      assert.ok(["语音播放端点已断开，请重新检测设备。", LOST].includes(said), said);
      const shown = await ui.evaluate(() => document.body.textContent);
      assert.doesNotMatch(shown, MACHINE_WORDS);
      await waitFor(() => mainShown(), "the main window shown");
      // The window came back from minimised: WebKit draws a page it still
      // takes for hidden only once it hears otherwise, and a snapshot waits
      // for that drawing.
      await waitFor(async () => (await ui.evaluate(() => document.visibilityState)) === "visible", "the restored page visible");
      await ui.screenshot(join(shots, "lost-sound-server-webkit.png"));
    });

    await runner.check("webkit: with a sound server back, a new start runs", async () => {
      await serverBack();
      await ui.click("[data-action=start-translation]");
      await waitFor(async () => (await ui.text("[data-status-message]")) === "翻译运行中…", "both channels connected");
      assert.equal(await ui.count(REASON), 0);
      await ui.click("[data-action=stop-translation]");
      await waitFor(async () => (await state()) === "idle", "the stop");
    });
  } finally {
    webkit.stop();
  }
} else {
  console.log("# no X display with WebKitWebDriver: the WebKit checks are left out");
}
runner.finish();

// The processes whose parent is `pid`, with their command names.
function childrenOf(pid) {
  return readdirSync("/proc").filter((p) => /^\d+$/.test(p)).flatMap((p) => {
    try {
      const stat = readFileSync(`/proc/${p}/stat`, "utf8");
      if (stat.slice(stat.lastIndexOf(")") + 2).split(" ")[1] !== String(pid)) return [];
      return [{ pid: Number(p), comm: readFileSync(`/proc/${p}/comm`, "utf8").trim() }];
    } catch {
      return [];
    }
  });
}
