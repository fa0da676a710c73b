// The translation screen against the real client, the stand-in service on
// the client's built-in back-end address (127.0.0.1:38443, in a network
// namespace of its own, see run_in_private_network.sh) and a private sound
// server laid out like a player's machine: a microphone fed by paplay,
// headphones, the own send pair as the game's microphone and the own receive
// pair as the teammates' voice.
// Starting without a login shows the refusal. Signed in, the start reaches
// "running"; F8 held on the display around a spoken WAV makes one turn that
// the stand-in decodes whole, its answer comes back as a subtitle of the
// player's own line and as speech on "Tessarin Send Output"; a teammate's
// WAV played into the receive pair comes back as a teammates' subtitle; the
// stop comes back "idle" with the overlay hidden and the poller, the
// captures and the playback gone.
//   node translate_page.test.mjs PATH/TO/tessarin-client SHOTS_DIR
import assert from "node:assert/strict";
import { execFile, spawn } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { promisify } from "node:util";
import {
  clientLog, hasKeySource, invokeOnPage, playerMachine, pushToTalk, runPageChecks, sessionErrorCodes, sessionErrorsOn, signInAndSave, speechToGameSettings,
  waitFor,
} from "./harness.mjs";
import { envelope, samplesOf, speechWav as speechIn, spokenSpan, voicedEnvelope, voicedFrames } from "./speech.mjs";

const shots = process.argv[3];
mkdirSync(shots, { recursive: true });
const work = mkdtempSync(join(tmpdir(), "tsr-translate-"));
process.on("exit", () => rmSync(work, { recursive: true, force: true }));

const player = await playerMachine("translate");
const { pactl, control } = player;
const ANSWER = "rotate to the other site";
await control("POST", "/__control/translate/config", { texts: { src: ANSWER, zh: "转到另一个点" } });

const speechWav = (name, text) => speechIn(work, name, text);
// The best Pearson correlation of `ref` against every window of `rec`.
function bestCorrelation(rec, ref) {
  const mean = (a) => a.reduce((x, y) => x + y, 0) / a.length;
  const refMean = mean(ref);
  const refDev = ref.map((v) => v - refMean);
  const refNorm = Math.sqrt(refDev.reduce((x, y) => x + y * y, 0));
  let best = -1;
  for (let lag = 0; lag + ref.length <= rec.length; lag++) {
    const win = rec.slice(lag, lag + ref.length);
    const m = mean(win);
    let dot = 0;
    let norm = 0;
    for (let i = 0; i < ref.length; i++) {
      dot += (win[i] - m) * refDev[i];
      norm += (win[i] - m) ** 2;
    }
    if (norm > 0) best = Math.max(best, dot / (Math.sqrt(norm) * refNorm));
  }
  return best;
}
// The speech without its silent stretches (5 ms or more of near-zero samples),
// from the first sample louder than the noise floor on: two copies of the same
// speech are then cut into frames alike wherever each began, and silence that
// a starved playback put between its samples shifts no frame.
function spokenPart(samples) {
  const kept = [];
  for (let i = 0; i < samples.length; ) {
    let j = i;
    while (j < samples.length && Math.abs(samples[j]) <= 8) j++;
    if (j - i < 120) for (let k = i; k < j; k++) kept.push(samples[k]);
    if (j < samples.length) kept.push(samples[j]);
    i = j + 1;
  }
  return kept.slice(Math.max(0, kept.findIndex((s) => Math.abs(s) > 300)));
}
// The frames with sound: a playback that falls behind inserts silence, which
// this takes out again, as it does the pauses between words.
const sounding = (env) => env.filter((v) => v > 100);

const mine = speechWav("mine", "we should push the bomb site together right now");
const teammate = speechWav("teammate", "enemy spotted near the middle door");
// What the stand-in speaks for a turn of the player's own speech.
const answerSamples = samplesOf(speechWav("answer", ANSWER), 24000);
const answerRef = voicedEnvelope(answerSamples, 24000);

// Threads of the client process by name.
function threadNames(pid) {
  const dir = `/proc/${pid}/task`;
  return existsSync(dir) ? readdirSync(dir).map((t) => { try { return readFileSync(`${dir}/${t}/comm`, "utf8").trim(); } catch { return ""; } }) : [];
}
// Streams of the sound server that belong to the process.
function streamsOf(pid) {
  const mark = `application.process.id = "${pid}"`;
  return ["source-outputs", "sink-inputs"].flatMap((kind) =>
    pactl("list", kind).split(/\n(?=\S)/).filter((block) => block.includes(mark)).map((block) => `${kind}: ${block.split("\n")[0]}`));
}
const turns = async (channel) => (await control("GET", "/__control/translate/turns")).turns.filter((t) => t.channel === channel);

await runPageChecks(process.argv[2], async ({ client, check, openBrowser }) => {
  const { url, token } = await client.info;
  const browser = await openBrowser();
  const tab = await (await browser.newContext({ viewport: { width: 1180, height: 760 } })).newPage();
  // The page's own connection, kept where the test can send on it: the
  // program takes any new connection as a newly loaded page.
  await tab.addInitScript(() => {
    const Native = window.WebSocket;
    window.__tsr = { sockets: [], replied: [] };
    window.__tsrSockets = window.__tsr.sockets;
    window.WebSocket = class extends Native {
      constructor(...args) {
        super(...args);
        window.__tsr.sockets.push(this);
        const asked = new Map();
        const send = this.send.bind(this);
        this.send = (text) => {
          const msg = JSON.parse(text);
          asked.set(msg.id, msg.cmd);
          send(text);
        };
        this.addEventListener("message", (m) => {
          const msg = JSON.parse(m.data);
          if (asked.has(msg.id)) window.__tsr.replied.push(asked.get(msg.id));
        });
      }
    };
  });
  // The client's word of a device change, kept from the page while asked:
  // on a busy machine it may come after a start the change made fail.
  const heldDeviceEvents = [];
  let holdDeviceEvents = false;
  await tab.routeWebSocket(/\/ipc\?/, (page) => {
    const server = page.connectToServer();
    page.onMessage((m) => server.send(m));
    server.onMessage((m) => {
      if (holdDeviceEvents && String(m).includes('"audio-devices-changed"')) heldDeviceEvents.push(() => page.send(m));
      else page.send(m);
    });
  });
  const passDeviceEvents = () => {
    holdDeviceEvents = false;
    for (const send of heldDeviceEvents.splice(0)) send();
  };
  await tab.goto(`${url}/w/main/index.html?token=${token}#/translate`);
  const status = tab.getByTestId("translation-status");
  // A command sent on the page's connection, under an id the page never uses.
  const call = (cmd, args = {}) => invokeOnPage(tab, cmd, args);
  // The page's start-up check of the devices and the cable may rewrite the
  // settings; what the test saves comes after it.
  await waitFor(() => tab.evaluate(() => window.__tsr.replied.includes("bootstrap")), "the page's start-up");
  const log = () => clientLog(client);
  const line = (source) => tab.locator(`[data-testid=transcript] li[data-source=${source}][data-partial=false]`);
  const sessionErrors = () => sessionErrorsOn(tab);

  await check("starting without a login shows the refusal and stays idle", async () => {
    await tab.locator("[data-action=start-translation]").click();
    const refusal = tab.getByTestId("translation-refusal");
    await refusal.waitFor();
    assert.equal(await refusal.textContent(), "请先登录：登录后才能连接翻译服务。");
    assert.equal(await status.getAttribute("data-state"), "idle");
  });

  await check("signed in with the devices and a key, the session runs with both channels", async () => {
    await signInAndSave(call, player, speechToGameSettings);
    await tab.locator("[data-action=start-translation]").click();
    const refusal = tab.getByTestId("translation-refusal");
    await waitFor(async () => (await status.getAttribute("data-state")) === "running" || (await sessionErrors()) ||
      (await refusal.count()), "the running status");
    assert.equal(await refusal.count() ? await refusal.textContent() : "", "");
    assert.equal(await sessionErrors(), "");
    assert.equal(await status.getAttribute("data-state"), "running");
    assert.ok(threadNames(client.child.pid).includes("ptt-poll"), "the push-to-talk poller runs");
    await tab.screenshot({ path: join(shots, "translate-running.png") });
  });

  await check("F8 held around spoken words: one turn, the subtitle and the answer on the game's microphone", async () => {
    assert.ok(hasKeySource, "xdotool and a display");
    const recorded = [];
    const recorder = spawn("parec", ["--device=tessarin_send_output", "--rate=24000", "--channels=1", "--format=s16le",
      "--latency-msec=20"], { stdio: ["ignore", "pipe", "ignore"] });
    recorder.stdout.on("data", (d) => recorded.push(d));
    try {
      await waitFor(() => recorded.length > 0, "the recording of the game's microphone");
      await pushToTalk(log, () => promisify(execFile)("paplay", ["--device=mic_feed", mine]));
      await waitFor(() => /ptt_up generation=1 /.test(log()), "the turn to close");

      const [turn] = await waitFor(async () => { const t = await turns("me"); return t.length ? t : null; }, "the stand-in's turn");
      assert.equal(turn.protocol, "tessarin.audio.v3");
      const spoken = spokenSpan(samplesOf(mine, 16000));
      assert.ok(turn.samples >= spoken, `the turn holds ${turn.samples} samples, the speech ${spoken}`);

      await line("me").first().waitFor();
      assert.equal(await line("me").locator(".transcript-text").first().textContent(), ANSWER);
      assert.equal(await line("me").locator(".transcript-translation").first().textContent(), "转到另一个点");

      const heardSamples = () => {
        const pcm = Buffer.concat(recorded);
        return new Int16Array(pcm.buffer.slice(pcm.byteOffset, pcm.byteOffset + (pcm.length & ~1)));
      };
      const heard = (ms) => envelope(heardSamples(), 24000, ms);
      await waitFor(() => voicedFrames(heard()) >= 0.8 * voicedFrames(answerRef), "the answer on the game's microphone");
      // Wait for the end of the answer, then compare the loudness over time of
      // its spoken part with what the stand-in speaks, in 30 ms frames: the
      // answer scores about 1, other words about 0.4, and a recording that
      // lost pieces cannot be aligned at all.
      await waitFor(() => { const e = heard(); return e.length > 50 && e.slice(-50).every((v) => v < 100); }, "the answer to end");
      const correlation = bestCorrelation(sounding(envelope(spokenPart(heardSamples()), 24000, 30)),
        sounding(envelope(spokenPart(answerSamples), 24000, 30)));
      assert.ok(correlation > 0.6, `the recording follows the answer's loudness (${correlation.toFixed(2)})`);
    } finally {
      recorder.kill();
    }
    assert.equal(await sessionErrors(), "");
  });

  await check("a teammate's words on the receive pair come back as a teammates' subtitle", async () => {
    await promisify(execFile)("paplay", ["--device=tessarin_receive_input", teammate]);
    await line("cable").first().waitFor();
    assert.equal(await line("cable").locator(".transcript-text").first().textContent(), ANSWER);
    const [turn] = await turns("cable");
    assert.ok(turn.samples >= spokenSpan(samplesOf(teammate, 16000)) * 0.8, `the teammates' turn holds ${turn.samples} samples`);
    await tab.screenshot({ path: join(shots, "translate-transcript.png") });
  });

  await check("stopping comes back idle with the poller, the captures and the playback gone", async () => {
    assert.notDeepEqual(streamsOf(client.child.pid), [], "the session's streams are open before the stop");
    const began = Date.now();
    await tab.locator("[data-action=stop-translation]").click();
    // The stop waits at most 2 s for the session; the rest is a margin for a
    // loaded machine.
    const stopLimit = 2000 + 6000;
    await waitFor(async () => (await status.getAttribute("data-state")) === "idle", "the idle status", stopLimit);
    assert.ok(Date.now() - began < stopLimit);
    assert.equal(await call("get_overlay_visible"), false);
    await waitFor(() => !threadNames(client.child.pid).includes("ptt-poll"), "the poller to end");
    await waitFor(() => streamsOf(client.child.pid).length === 0, "the streams to close");
    assert.equal(await tab.locator("[data-action=start-translation]").count(), 1);
    const { violations } = await control("GET", "/__control/translate/turns");
    assert.deepEqual(violations, []);
  });

  await check("the source chosen on the check screen feeds the teammates' channel", async () => {
    const settings = await call("get_settings");
    await call("save_settings", { settings: { ...settings, cableEnabled: true, cableDeviceName: "" } });
    await tab.locator('[data-nav="check"]').click();
    const system = tab.locator("#check-game-audio li", { hasText: "电脑音频" });
    await system.locator("[data-action=choose-source]").click();
    assert.equal(await system.getAttribute("data-chosen"), "true");
    await tab.locator('[data-nav="translate"]').click();
    assert.equal(await tab.getByTestId("game-audio-source").textContent(), "队友声音来源：电脑音频（全部系统声音）");
    // A scene other than the default one needs a chosen source to start.
    await tab.locator(`[data-field="sceneId"] select`).selectOption("cs2");
    await tab.locator("[data-action=start-translation]").click();
    await waitFor(async () => (await status.getAttribute("data-state")) === "running", "the running status");
    assert.equal(await tab.getByTestId("translation-refusal").count(), 0);
    await tab.locator("[data-action=stop-translation]").click();
    await waitFor(async () => (await status.getAttribute("data-state")) === "idle", "the idle status");
    assert.equal(await tab.getByTestId("session-errors").count(), 0);

    // Back to the cable: the same scene is refused for want of a source.
    await tab.locator("[data-action=clear-source]").click();
    await tab.locator("[data-action=start-translation]").click();
    await tab.getByTestId("translation-refusal").waitFor();
    assert.equal(await tab.getByTestId("translation-refusal").textContent(), "请选择音频来源");
  });

  await check("without the own driver's send endpoints the refusal says what to do, and its remedy clears it", async () => {
    await tab.locator(`[data-field="sceneId"] select`).selectOption("valorant");
    const settings = await call("get_settings");
    await call("save_settings", { settings: { ...settings, meEnabled: true, cableEnabled: false, ttsEnabled: true, ttsOutputToGame: true } });
    // The page hears of the endpoints' going only after the start refused:
    // the refusal must still see its cause, and go with it.
    holdDeviceEvents = true;
    for (const id of pactl("list", "short", "modules").split("\n").filter((l) => /tessarin_send/.test(l)).map((l) => l.split("\t")[0]).reverse())
      pactl("unload-module", id);
    const start = tab.locator("[data-action=start-translation]");
    const before = await start.boundingBox();
    await start.click();
    const refusal = tab.getByTestId("translation-refusal");
    await waitFor(async () => (await refusal.count()) && (await refusal.textContent()).startsWith("游戏语音"),
      "the refusal").catch(async (e) => {
      throw new Error(`${e.message}: ${await tab.locator("[data-screen=translate]").innerText()}`);
    }).finally(passDeviceEvents);
    assert.equal(await refusal.textContent(), "游戏语音麦克风端点不可用：请安装并启用 Tessarin 音频驱动后重新检测。");
    assert.match(await tab.getByTestId("refusal-hint").textContent(), /没有 Tessarin 音频驱动的发送端点.*耳机里播放/);
    assert.deepEqual(await start.boundingBox(), before, "the refusal does not move the start button");
    await tab.click("[data-action=voice-to-headphones]");
    await waitFor(async () => (await call("get_settings")).ttsOutputToGame === false, "the speech in the headphones");
    await waitFor(async () => (await refusal.count()) === 0, "the refusal gone with its cause");
  });

  // Last: the stand-in forgets its accounts too.
  await check("a login the service forgets while a session runs ends the session and brings back the form", async () => {
    const settings = await call("get_settings");
    await call("save_settings", { settings: { ...settings, cableEnabled: true, cableDeviceName: "Tessarin Receive Output" } });
    // The page takes the stored login at its start.
    await tab.reload();
    await tab.locator(".titlebar-btn", { hasText: "返回启动页" }).click();
    await tab.getByTestId("signed-in").locator("[data-nav=translate]").click();
    // Every connection is closed after a while; the one after the service
    // forgot the login is refused, and so is the renewal.
    for (const channel of ["me", "cable"])
      await control("POST", "/__control/translate/script", { channel, close: { code: 1011, reason: "bye", after_ms: 3000 }, count: 50 });
    await tab.locator("[data-action=start-translation]").click();
    await waitFor(async () => (await status.getAttribute("data-state")) === "running", "the running status");
    await control("POST", "/__control/reset", {});
    await waitFor(async () => (await status.getAttribute("data-state")) === "idle", "the session's end");
    assert.ok((await sessionErrorCodes(tab)).includes("SESSION_REVOKED"));
    assert.match(await sessionErrors(), /登录已失效，翻译已停止，请重新登录。/);
    await tab.locator(".titlebar-btn", { hasText: "返回启动页" }).click();
    await tab.getByTestId("start-card").getByTestId("sign-in").waitFor();
    assert.equal(await tab.getByTestId("signed-in").count(), 0);
  });
});
