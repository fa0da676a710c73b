// The 音色库 screen against the stand-in service on the client's built-in
// back-end address (inside a private network namespace, see
// run_in_private_network.sh) and a private sound server whose microphone is
// a sine source: sign in, record with a countdown and stop early, hear the
// recording back, enrol it (a bad name refused at the name field), switch
// voices and delete one after confirming.
//   node voices_page.test.mjs PATH/TO/tessarin-client SHOTS_DIR
import assert from "node:assert/strict";
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import { relayMessages, runPageChecks, startPrivatePulse, startStandinOnBackendPort, waitFor } from "./harness.mjs";

const shots = process.argv[3];
mkdirSync(shots, { recursive: true });

const pactl = await startPrivatePulse();
pactl("load-module", "module-null-sink", "sink_name=speakers", "sink_properties='device.description=\"Speakers\"'");
pactl("load-module", "module-sine-source", "source_name=mic", "rate=48000", "frequency=440");
pactl("set-default-source", "mic");

// The stand-in on the port the client was built to reach; the client
// inherits its test authority, and the object store's host name reaches the
// stand-in too.
const control = await startStandinOnBackendPort();
process.env.TESSARIN_TEST_CONNECT_TO = "voices.cos.ap-test-1.storage.tessarin.test:443:127.0.0.1:38443";

const ACCOUNT = "voice@example.com";
await control("POST", "/__control/users", { account: ACCOUNT, password: "correct-horse-1", role: "user" });
const voiceRequests = async () =>
  (await control("GET", "/__control/requests")).filter((r) => r.path.startsWith("/v1/voices")).map((r) => `${r.method} ${r.raw_path}`);

await runPageChecks(process.argv[2], async ({ client, check, openBrowser }) => {
  const { url, token } = await client.info;
  const browser = await openBrowser();
  const tab = await (await browser.newContext({ viewport: { width: 1180, height: 760 } })).newPage();
  const relay = await relayMessages(tab);
  await tab.goto(`${url}/w/main/index.html?token=${token}`);
  await tab.getByTestId("account-entry").click();
  const form = tab.getByTestId("sign-in");
  await form.locator("[data-field=account] input").fill(ACCOUNT);
  await form.locator("[data-field=password] input").fill("correct-horse-1");
  await form.locator("[data-action=sign-in]").click();
  try {
    await tab.getByTestId("signed-in").waitFor();
  } catch (error) {
    const refusal = await tab.getByTestId("sign-in-error").textContent({ timeout: 1000 }).catch(() => "(none)");
    throw new Error(`${error.message}\nthe form's error: ${refusal}\nthe messages: ${JSON.stringify(relay.frames)}`);
  }

  // A new hash alone keeps the document; the route is read at load.
  await tab.goto(`${url}/w/main/index.html?token=${token}#/voices`);
  await tab.reload();
  const screen = tab.locator("[data-screen=voices]");
  await screen.waitFor();
  const row = (name) => screen.locator("[data-voices] li", { has: tab.locator("[data-voice-name]", { hasText: name }) });

  await check("an empty library says so", async () => {
    await screen.getByText("还没有自己的音色。").waitFor();
  });

  // The client's recording stream on the microphone: the recording has begun.
  const micRecorded = () => pactl("list", "short", "source-outputs").split("\n").some((line) => line.trim() !== "");
  const recordedSeconds = async () =>
    Number((await screen.locator("[data-recorded]").textContent()).match(/已录制 ([\d.]+) 秒/)[1]);

  await check("a recording counts down, stops early and plays back from a blob: address", async () => {
    await screen.locator("[data-action=record]").click();
    await screen.locator("[data-countdown]").waitFor();
    assert.match(await screen.locator("[data-countdown]").textContent(), /^正在录音，最多还剩 (20|19) 秒$/);
    await waitFor(micRecorded, "the client recording from the microphone");
    // Some sound to hear back.
    await new Promise((r) => setTimeout(r, 1000));
    await screen.locator("[data-action=stop-recording]").click();
    await screen.locator("[data-recorded]").waitFor();
    const seconds = await recordedSeconds();
    // Stopped early: well before the 20 s the recording may last, however
    // slowly the click came through.
    assert.ok(seconds >= 0.5 && seconds < 19, `recorded ${seconds} s`);
    const src = await screen.locator("[data-playback]").getAttribute("src");
    assert.match(src, /^blob:/);
    await waitFor(() => screen.locator("[data-playback]").evaluate((a) => a.readyState >= 1 && a.duration > 0.4), "the recording to load");
    await tab.screenshot({ path: join(shots, "voices-recorded.png") });
  });

  await check("a bad name is refused at the name field; a good one enrols the recording", async () => {
    await screen.locator("[data-field=voiceName] input").fill("my voice");
    await screen.locator("[data-action=enroll-recording]").click();
    await screen.locator("[data-error-for=voiceName]").waitFor();
    assert.equal(await screen.locator("[data-error-for=voiceName]").textContent(), "音色名只能使用英文字母、数字、连字符 - 和下划线 _。");
    assert.deepEqual(await voiceRequests(), ["GET /v1/voices"]);
    await screen.locator("[data-field=voiceName] input").fill("alto_1");
    await screen.locator("[data-action=enroll-recording]").click();
    await row("alto_1").waitFor();
    await screen.locator("[data-enrolled]").waitFor();
  });

  await check("a preview plays from a blob: address", async () => {
    await row("alto_1").locator("[data-action=preview-voice]").click();
    // The page draws the player; its <audio> element plays unseen.
    const audio = row("alto_1").locator("[data-preview]");
    await audio.waitFor({ state: "attached" });
    assert.match(await audio.getAttribute("src"), /^blob:/);
    await waitFor(() => audio.evaluate((a) => a.readyState >= 1 && a.duration > 0.5), "the preview to load");
    await row("alto_1").locator(".player [data-player-toggle]").waitFor();
    await waitFor(async () => (await row("alto_1").locator(".player-time").textContent()) !== "0:00 / 0:00", "the player to show the length");
  });

  await check("a voice is switched to and back to the default one", async () => {
    await row("alto_1").locator("[data-action=activate-voice]").click();
    await waitFor(async () => (await row("alto_1").getAttribute("data-active")) === "true", "the voice marked active");
    await screen.locator("[data-action=use-default-voice]").click();
    await waitFor(async () => (await row("alto_1").getAttribute("data-active")) === null, "the default voice");
    assert.equal(await screen.locator("[data-action=use-default-voice]").textContent(), "正在使用默认音色");
    await tab.screenshot({ path: join(shots, "voices.png") });
  });

  await check("deleting asks first and can be called off", async () => {
    await row("alto_1").locator("[data-action=delete-voice]").click();
    await row("alto_1").locator("[data-action=cancel-delete]").click();
    assert.equal((await voiceRequests()).filter((r) => r.startsWith("DELETE")).length, 0);
    await row("alto_1").locator("[data-action=delete-voice]").click();
    await row("alto_1").locator("[data-action=confirm-delete]").click();
    await waitFor(async () => (await row("alto_1").count()) === 0, "the voice gone");
    assert.equal((await voiceRequests()).filter((r) => r.startsWith("DELETE")).length, 1);
  });

  await check("a stop clicked before the client has begun recording still ends the recording early", async () => {
    relay.holdCommand("record_voice_sample");
    await screen.locator("[data-action=record]").click();
    await screen.locator("[data-action=stop-recording]").click();
    // The stop found nothing to stop yet.
    await waitFor(() => relay.answers("stop_voice_recording").some((a) => a.ok === false), "a stop refused for want of a recording");
    relay.release("record_voice_sample");
    const ended = screen.locator("[data-recorded], [data-error-at=record]");
    await ended.waitFor();
    // Stopped within moments of its start the clip is too short to keep,
    // which only a stop that took can cause: the sine microphone never pauses.
    if (await screen.locator("[data-error-at=record]").count()) {
      assert.equal(await screen.locator("[data-error-at=record]").textContent(), "录制为空，请确认麦克风权限和输入设备。");
    } else {
      const seconds = await recordedSeconds();
      assert.ok(seconds < 19, `recorded ${seconds} s`);
    }
  });
});
