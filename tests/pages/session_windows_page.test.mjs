// The windows around a translation session against the real client, its
// renderer and the stand-in on the built-in back-end address (private network
// namespace), with a private sound server whose own receive pair carries the
// teammates' voice: a repeated key in either configuration reply refuses the
// session with its own text, unless it stands in a member the client does
// not read; a handshake that never answers ends the session with its
// time-out; presenting the overlay collapses the main window; the history key
// (F7, held on the display) shows and hides the history window without an
// error; unloading the teammates' device mid-session is the teammates' capture
// failure, not the microphone's, and the session goes on; logout ends an open
// subtitle setup and brings the main window back.
//   node session_windows_page.test.mjs PATH/TO/tessarin-client SHOTS_DIR
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import {
  clientLog, firstRunDone, hasKeySource, invokeOnPage, openTranslateScreen, pageStartedUp, playerDeviceSettings, playerMachine,
  runPageChecks, sessionErrorCodes, sessionErrorsOn, signInAndSave, waitFor,
} from "./harness.mjs";

const shots = process.argv[3];
mkdirSync(shots, { recursive: true });

const player = await playerMachine("windows");
const { pactl, control } = player;

await runPageChecks(process.argv[2], async ({ client, check, openBrowser }) => {
  const { url, token } = await client.info;
  const browser = await openBrowser();
  const { context, main, traffic } = await openTranslateScreen(browser, { url, token });
  const call = (cmd, args) => invokeOnPage(main, cmd, args);
  const status = main.getByTestId("translation-status");
  const refusal = main.getByTestId("translation-refusal");
  const sessionErrors = () => sessionErrorsOn(main);
  const stateOf = (label) => Promise.all(["is_visible", "is_minimized"].map((op) => call(`plugin:window|${op}`, { label })))
    .then(([visible, minimized]) => ({ visible, minimized }));
  const log = () => clientLog(client);
  const start = async () => {
    await main.locator("[data-action=start-translation]").click();
    await waitFor(async () => (await status.getAttribute("data-state")) === "running" || (await refusal.count()),
      "the session to run or be refused", 60000);
  };
  const signIn = () =>
    signInAndSave(call, player, {
      meEnabled: false,
      cableEnabled: true,
      ...playerDeviceSettings,
      historyToggleVkCode: 0x76, // F7
      ...firstRunDone,
    });
  // The page's start-up check of the devices may rewrite the settings; what
  // the test saves comes after it.
  await pageStartedUp(traffic);

  await check("a key given twice in the uplink policy refuses the start with the policy's text", async () => {
    await signIn();
    await control("POST", "/__control/script", {
      method: "GET",
      path: "/v1/client/translation-policy",
      body: '{"audio_uplink":{"revision":1,"protocol":"tessarin.audio.v3","revision":2},"foreign_streamer":false}',
    });
    await start();
    assert.equal(await refusal.textContent(), "音频传输配置无效，请稍后重试");
    assert.equal(await status.getAttribute("data-state"), "idle");
  });

  await check("a key given twice in the voice-detection configuration ends the session with its text", async () => {
    // A valid configuration but for its first field, given again at the end.
    const text = '{"revision":1,"start_threshold":0.5,"continuation_threshold":0.35,"prefix_padding_ms":300,' +
      '"silence_duration_ms":500,"cable_min_voiced_ms":200,"cable_voiced_threshold":0.5,"me_min_voiced_ms":100,"revision":2}';
    await control("POST", "/__control/script", { method: "GET", path: "/v1/client/audio-config", body: text });
    await main.locator("[data-action=start-translation]").click();
    await waitFor(async () => (await sessionErrors()).includes("语音检测配置格式无效") || (await refusal.count()), "the session's error");
    assert.equal(await refusal.count() ? await refusal.textContent() : "", "");
    await waitFor(async () => (await status.getAttribute("data-state")) === "idle", "the idle status");
  });

  await check("a key repeated only in a member the client does not read leaves the start as it was", async () => {
    await control("POST", "/__control/script", {
      method: "GET",
      path: "/v1/client/translation-policy",
      body: '{"notice":{"text":"a","text":"b"},"audio_uplink":{"revision":1,"protocol":"tessarin.audio.v3"},' +
        '"foreign_streamer":false,"notice":null}',
    });
    await start();
    assert.equal(await refusal.count() ? await refusal.textContent() : "", "");
    assert.equal(await status.getAttribute("data-state"), "running");
    await main.locator("[data-action=stop-translation]").click();
    await waitFor(async () => (await status.getAttribute("data-state")) === "idle", "the stop");
  });

  await check("a handshake that never answers: the session reports the time-out and ends", async () => {
    await control("POST", "/__control/translate/script", { channel: "cable", hang: true, count: 10 });
    try {
      const began = Date.now();
      await main.locator("[data-action=start-translation]").click();
      // Each attempt gives up after 10 s; what the attempts met is reported
      // when no channel has connected 20 s into the session.
      await waitFor(async () => (await sessionErrors()).includes("连接翻译服务器超时"), "the time-out's report", 20000 + 15000);
      const took = Date.now() - began;
      assert.ok(took >= 10000, `reported after ${took} ms, before any attempt could time out`);
      await waitFor(async () => (await status.getAttribute("data-state")) === "idle", "the session's end");
      assert.equal(await sessionErrors(), "连接翻译服务器超时");
    } finally {
      await control("POST", "/__control/translate/script", { channel: "cable", clear: true });
    }
  });

  await check("presenting the overlay collapses the main window", async () => {
    assert.equal((await stateOf("main")).minimized, false);
    await start();
    assert.equal(await refusal.count() ? await refusal.textContent() : "", "");
    assert.equal(await sessionErrors(), "");
    assert.equal(await status.getAttribute("data-state"), "running");
    await waitFor(() => call("get_overlay_visible"), "the overlay to show");
    await waitFor(async () => (await stateOf("main")).minimized, "the main window to collapse");
    assert.ok(traffic.some((t) => t.name === "main" && t.got?.event === "main-window:collapse"));
  });

  await check("the history key shows and hides the history window with no error", async () => {
    assert.ok(hasKeySource, "xdotool and a display");
    // The renderer reports its history panel once the caption shows.
    await waitFor(() => call("get_history_overlay"), "the renderer's history panel");
    const press = async (visible) => {
      execFileSync("xdotool", ["keydown", "F7"]);
      try {
        await waitFor(async () => (await stateOf("history")).visible === visible || (await sessionErrors()), `the history window ${visible ? "shown" : "hidden"}`);
      } finally {
        execFileSync("xdotool", ["keyup", "F7"]);
      }
      assert.equal(await sessionErrors(), "");
      assert.equal((await stateOf("history")).visible, visible);
    };
    assert.equal((await stateOf("history")).visible, false);
    await press(true);
    await main.screenshot({ path: join(shots, "session-history-shown.png") });
    await press(false);
  });

  await check("the teammates' device unloaded mid-session is their capture's failure, not the microphone's", async () => {
    // With the microphone's channel too, so that the session has a capture
    // left and goes on (with none left it would end).
    await main.locator("[data-action=stop-translation]").click();
    await waitFor(async () => (await status.getAttribute("data-state")) === "idle", "the stop");
    const settings = await call("get_settings");
    await call("save_settings", { settings: { ...settings, meEnabled: true, pttVkCode: 0x77 } });
    await start();
    await waitFor(async () => (await main.locator("[data-status-message]").textContent()) === "翻译运行中…", "both channels");
    // The pair and what listens to it, newest first.
    const modules = pactl("list", "short", "modules").split("\n").filter((l) => /tessarin_receive/.test(l)).map((l) => Number(l.split("\t")[0]));
    assert.ok(modules.length >= 2, "the receive pair is loaded");
    for (const id of modules.sort((a, b) => b - a)) pactl("unload-module", String(id));
    await waitFor(() => /audio_capture_error source=cable /.test(log()), "the teammates' capture error in the log");
    await waitFor(async () => (await sessionErrorCodes(main)).includes("CABLE_CAPTURE_FAILED"), "the teammates' capture error on the page");
    assert.deepEqual(await sessionErrorCodes(main), ["CABLE_CAPTURE_FAILED"]);
    // In words, without the program's code or the sound server's.
    assert.equal(await sessionErrors(), "队友声音已中断：设备已断开或被移除。");
    assert.equal(await status.getAttribute("data-state"), "running");
    assert.equal(await main.locator("[data-status-message]").textContent(), "队友声音已中断：请停止翻译，检查设备后重新开始。");
  });

  await check("logout with the overlay shown ends an open setup and brings the main window back", async () => {
    await call("begin_subtitle_setup", { language: "zh" });
    const masks = async () => (await call("plugin:window|get_all_windows")).filter((l) => l.startsWith("subtitle-setup-"));
    const [label] = await waitFor(async () => { const m = await masks(); return m.length ? m : null; }, "the setup's mask");
    const mask = await context.newPage();
    await mask.goto(`${url}/w/${label}/subtitle-setup.html?mask=${label}&lang=zh&token=${token}`);
    await mask.getByTestId("setup-toolbar").waitFor();
    assert.equal(await call("get_overlay_visible"), true);

    await call("logout");
    await waitFor(async () => (await masks()).length === 0, "the setup's windows to close");
    assert.equal(await call("get_overlay_visible"), false);
    assert.equal(await call("get_subtitle_setup_state"), null);
    assert.deepEqual(await stateOf("main"), { visible: true, minimized: false });
    assert.equal((await stateOf("history")).visible, false);
    // Logout stopped the session: "stopped" or "idle", no longer running.
    await waitFor(async () => ["idle", "stopped"].includes(await status.getAttribute("data-state")), "the session's end");
    await mask.close();
  });
});
