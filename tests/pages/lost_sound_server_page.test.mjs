// A session whose sound server goes away, against the real client, the
// stand-in on the built-in back-end address (private network namespace) and
// a private sound server laid out like a player's machine. With the speech
// going to the game's microphone, killing the server mid-session gives the
// page the streams' errors as the session words them and ends the session;
// once a server is back with the devices a new start runs, without a restart
// of the client. With the speech going to the headphones the session goes
// on without its streams: each says so once, and the status line names them
// instead of saying the translation runs.
//   node lost_sound_server_page.test.mjs PATH/TO/tessarin-client SHOTS_DIR
import assert from "node:assert/strict";
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import {
  addPlayerDevices, invokeOnPage, openTranslateScreen, pageStartedUp, playerMachine, runPageChecks, sessionErrorsOn,
  signInAndSave, speechToGameSettings, waitFor,
} from "./harness.mjs";

const shots = process.argv[3];
mkdirSync(shots, { recursive: true });

const player = await playerMachine("lost");
const { pactl } = player;

await runPageChecks(process.argv[2], async ({ client, check, openBrowser }) => {
  const { url, token } = await client.info;
  const browser = await openBrowser();
  const { main, traffic } = await openTranslateScreen(browser, { url, token });
  const call = (cmd, args) => invokeOnPage(main, cmd, args);
  const status = main.getByTestId("translation-status");
  const message = main.locator("[data-status-message]");
  const refusal = main.getByTestId("translation-refusal");
  const sessionErrors = () => sessionErrorsOn(main);
  const start = async () => {
    await main.locator("[data-action=start-translation]").click();
    await waitFor(async () => (await status.getAttribute("data-state")) === "running" || (await refusal.count()),
      "the session to run or be refused");
    assert.equal(await refusal.count() ? await refusal.textContent() : "", "");
    assert.equal(await status.getAttribute("data-state"), "running");
  };
  await pageStartedUp(traffic);

  await check("signed in with both channels and the speech on the game's microphone, the session runs", async () => {
    await signInAndSave(call, player, speechToGameSettings);
    await start();
    await waitFor(async () => (await message.textContent()) === "翻译运行中…", "both channels connected");
  });

  await check("the sound server killed mid-session: the streams' errors within 5 s and the session ends", async () => {
    await pactl.kill();
    await waitFor(async () => (await sessionErrors()).includes("TTS_OUTPUT_FAILED") && (await message.textContent()) !== "翻译运行中…",
      "the speech output's error and the status", 5000);
    const errors = await sessionErrors();
    assert.match(errors, /TTS_OUTPUT_FAILED: 语音播放端点已断开，请重新检测设备。/);
    assert.match(errors, /MIC_CAPTURE_FAILED: Connection terminated \(0x88890010\)/);
    // The game's microphone is gone: the session ends, as a stop would not.
    await waitFor(async () => (await status.getAttribute("data-state")) === "idle", "the session's end");
    assert.equal(await message.textContent(), "翻译已停止");
    assert.equal(await main.locator("[data-action=start-translation]").count(), 1);
    await main.screenshot({ path: join(shots, "lost-sound-server.png") });
  });

  await check("with a sound server back, a new start runs", async () => {
    await pactl.start();
    addPlayerDevices(pactl);
    await start();
    await waitFor(async () => (await message.textContent()) === "翻译运行中…", "both channels connected");
  });

  await check("with the speech on the headphones, a killed server leaves the session running and says what is gone", async () => {
    await main.locator("[data-action=stop-translation]").click();
    await waitFor(async () => (await status.getAttribute("data-state")) === "idle", "the stop");
    const settings = await call("get_settings");
    await call("save_settings", { settings: { ...settings, ttsOutputToGame: false } });
    await start();
    await waitFor(async () => (await message.textContent()) === "翻译运行中…", "both channels connected");

    await pactl.kill();
    const lost = "麦克风、队友声音、语音播放已中断：请停止翻译，检查设备后重新开始。";
    await waitFor(async () => (await message.textContent()) === lost, "the status line to name the lost streams", 5000);
    const errors = await sessionErrors();
    for (const code of ["MIC_CAPTURE_FAILED: ", "CABLE_CAPTURE_FAILED: ", "TTS_OUTPUT_FAILED: 语音播放端点已断开，请重新检测设备。"])
      assert.equal(errors.split(code).length - 1, 1, `one ${code} in ${errors}`);
    assert.match(errors, /MIC_CAPTURE_FAILED: Connection terminated \(0x88890010\)/);
    assert.equal(await status.getAttribute("data-state"), "running");
    await main.screenshot({ path: join(shots, "lost-sound-server-running.png") });

    await main.locator("[data-action=stop-translation]").click();
    await waitFor(async () => (await status.getAttribute("data-state")) === "idle", "the stop");
    assert.notEqual(await message.textContent(), lost);
  });
});
