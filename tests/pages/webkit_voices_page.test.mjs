// The voice library's sound in the real GTK window with its WebKit view:
// against the stand-in on the client's built-in back-end address (inside a
// private network namespace, see run_in_private_network.sh) and a private
// sound server whose microphone is a sine source and whose headphones are the
// default output, a recording made in the client is heard back, enrolled,
// and the voice's preview plays; the sound of both is measured on the
// headphones' sink.
//   node webkit_voices_page.test.mjs PATH/TO/tessarin-client
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { checks, startPrivatePulse, startStandinOnBackendPort, waitFor } from "./harness.mjs";
import { hasWebDriver, startWebKitClient } from "./webkit.mjs";

const [program] = process.argv.slice(2);
if (!hasWebDriver) {
  console.log("no X display with WebKitWebDriver");
  process.exit(77);
}

const pactl = await startPrivatePulse();
pactl("load-module", "module-null-sink", "sink_name=speakers", "sink_properties='device.description=\"Speakers\"'");
pactl("load-module", "module-null-sink", "sink_name=headphones", "sink_properties='device.description=\"Headphones\"'");
pactl("load-module", "module-sine-source", "source_name=mic", "rate=48000", "frequency=440");
pactl("set-default-source", "mic");
pactl("set-default-sink", "headphones");

const control = await startStandinOnBackendPort();
process.env.TESSARIN_TEST_CONNECT_TO = "voices.cos.ap-test-1.storage.tessarin.test:443:127.0.0.1:38443";
const ACCOUNT = "voice@example.com";
await control("POST", "/__control/users", { account: ACCOUNT, password: "correct-horse-1", role: "user" });

// What reaches a sink while `play` runs: the loudest sample of its monitor
// (16-bit mono), listened to from before the sound starts. `play` is given
// `sounding()`, whether anything loud has reached the sink yet.
async function loudestOn(sink, play) {
  const rec = spawn("parec", ["-d", `${sink}.monitor`, "--format=s16le", "--rate=24000", "--channels=1", "--latency-msec=20"], {
    env: process.env,
    stdio: ["ignore", "pipe", "inherit"],
  });
  let loudest = 0;
  let heard = 0;
  rec.stdout.on("data", (d) => {
    heard += d.length;
    for (let i = 0; i + 1 < d.length; i += 2) loudest = Math.max(loudest, Math.abs(d.readInt16LE(i)));
  });
  try {
    await waitFor(() => heard > 0, `the ${sink} monitor`);
    await play(() => loudest > 1000);
  } finally {
    rec.kill("SIGTERM");
  }
  return loudest;
}

const runner = checks();
const client = await startWebKitClient(program);
try {
  const ui = await client.ui();
  await ui.click("[data-testid=account-entry]");
  await ui.fill("[data-testid=sign-in] [data-field=account] input", ACCOUNT);
  await ui.fill("[data-testid=sign-in] [data-field=password] input", "correct-horse-1");
  await ui.click("[data-testid=sign-in] [data-action=sign-in]");
  await ui.waitFor("[data-testid=signed-in]");
  await ui.goto("voices");
  await ui.waitFor("[data-screen=voices]");
  const played = (selector) => ui.evaluate((s) => {
    const a = document.querySelector(s);
    return !!a && a.ended && a.currentTime > 0.5;
  }, selector);
  // What the page shows of a player that did not play through.
  const playerState = (selector) => ui.evaluate((s) => {
    const a = document.querySelector(s);
    const errors = [...document.querySelectorAll("[role=alert]")].map((e) => e.textContent).join(" | ");
    return a ? `paused ${a.paused}, at ${a.currentTime} of ${a.duration}, ready ${a.readyState}, error ${a.error?.code ?? "none"}; ${errors}` : `no player; ${errors}`;
  }, selector);
  const playedThrough = (selector, what) =>
    waitFor(() => played(selector), what).catch(async (e) => {
      throw new Error(`${e.message}: ${await playerState(selector)}`);
    });

  await runner.check("a recording made in the client plays back on the headphones", async () => {
    await ui.click("[data-action=record]");
    await waitFor(() => pactl("list", "short", "source-outputs").trim() !== "", "the client recording from the microphone");
    await waitFor(async () => /最多还剩 1[0-8] 秒/.test((await ui.text("[data-countdown]")) ?? ""), "a second or two recorded");
    await ui.click("[data-action=stop-recording]");
    await ui.waitFor("[data-recorded]");
    // The first playback of the page: the player says it plays only once
    // the sound has started. Its state and the headphones are sampled until
    // the end; "playing" never stands for long without a sound.
    const states = [];
    const started = Date.now();
    const loudest = await loudestOn("headphones", async (sounding) => {
      await ui.click("[data-playback] ~ [data-player-toggle]");
      const sample = async () => {
        const state = await ui.attribute(".voice-playback [data-player-state]", "data-player-state");
        states.push({ at: Date.now() - started, state, sound: sounding() });
      };
      await waitFor(async () => {
        await sample();
        return played("[data-playback]");
      }, "the recording played to its end").catch(async (e) => {
        throw new Error(`${e.message}: ${await playerState("[data-playback]")}`);
      });
    });
    const firstSound = states.find((s) => s.sound);
    console.log(`# first sound of the recording ${firstSound?.at ?? "never"} ms after the click`);
    const silentPlaying = states.filter((s) => s.state === "playing" && !s.sound);
    assert.ok(silentPlaying.length === 0 || silentPlaying.at(-1).at - silentPlaying[0].at < 300,
      `shown playing without a sound: ${JSON.stringify(states.slice(0, 20))}`);
    // The sine microphone recorded at full swing; silence would be 0.
    assert.ok(loudest > 3000, `loudest sample ${loudest}`);
  });

  await runner.check("an enrolled voice's preview plays on the headphones", async () => {
    await ui.fill("[data-field=voiceName] input", "alto_1");
    await ui.click("[data-action=enroll-recording]");
    await ui.waitFor("[data-voices] li", { text: "alto_1" });
    const loudest = await loudestOn("headphones", async () => {
      await ui.click("[data-voices] li [data-action=preview-voice]");
      await playedThrough("[data-preview]", "the preview played to its end");
    });
    assert.ok(loudest > 1000, `loudest sample ${loudest}`);
  });
} catch (error) {
  runner.fail(error);
} finally {
  client.stop();
}
runner.finish();
