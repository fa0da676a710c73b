// A new player's first hour, through the pages only, against the real client,
// the stand-in service on the client's built-in back-end address (in a
// network namespace of its own, see run_in_private_network.sh) and a private
// sound server laid out like a player's machine: headphones and a microphone
// fed through "mic_feed", and no own audio driver at first.
// `make run`'s own-driver step sets the driver up; then, in the client's real
// GTK window with its WebKit view (the engine players see) and again in
// Chromium over the loopback transport, the player signs in on the start
// card, is refused at the first start and led into the guide at its open
// step, and goes through every step: the tones heard, the microphone heard
// back, the game's settings, the voice into the game's microphone and the
// push-to-talk key recorded on the spot. Every device name the guide gives
// is checked against the device lists the client shows. A push-to-talk turn
// comes back as speech on the own driver's send endpoint (the game's
// microphone), a teammate's words as a caption, and the history key shows
// its panel above the caption. In Chromium the client, started again, keeps
// the account and the finished guide. Last, in the real window, on a machine
// without a microphone the one-click cable install is refused in words until
// one is plugged in.
//   node first_hour_page.test.mjs PATH/TO/tessarin-client PATH/TO/tsr-screen-shot SHOTS_DIR
import assert from "node:assert/strict";
import { execFile, execFileSync, spawn } from "node:child_process";
import { cpSync, existsSync, linkSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { promisify } from "node:util";
import {
  addMicrophoneAndHeadphones,
  checks,
  hasKeySource,
  invokeOnPage,
  keepSockets,
  launchBrowser,
  pressKeyUntil,
  tapKeyUntil,
  privateSoundServer,
  pushToTalk,
  shownWindow as find,
  startClient,
  startStandinOnBackendPort,
  topWindows as windows,
  viewable,
  waitFor,
} from "./harness.mjs";
import { envelope, samplesOf, speechWav, voicedEnvelope, voicedFrames } from "./speech.mjs";
import { chromiumUi, hasWebDriver, startWebKitClient } from "./webkit.mjs";

const [program, shooter, shots] = process.argv.slice(2);
if (!hasWebDriver || !hasKeySource) {
  console.log("no X display with WebKitWebDriver and xdotool");
  process.exit(77);
}
mkdirSync(shots, { recursive: true });
const here = dirname(fileURLToPath(import.meta.url));
const work = mkdtempSync(join(tmpdir(), "tsr-first-hour-"));
process.on("exit", () => rmSync(work, { recursive: true, force: true }));

// Where the driver set-up writes: the machine's registry and the sound
// server's start-up lines, both the test's own.
Object.assign(process.env, {
  TESSARIN_REGISTRY_MACHINE: join(work, "hklm"),
  TESSARIN_REGISTRY_USER: join(work, "hkcu"),
  TESSARIN_SYSCONFDIR: join(work, "etc"),
});
const pactl = await privateSoundServer(mkdtempSync(join(tmpdir(), "tsr-pulse-first-hour-")));
addMicrophoneAndHeadphones(pactl);
pactl("set-default-sink", "headphones");
pactl("set-default-source", "mic");
const names = (kind) => pactl("list", "short", kind).split("\n").map((l) => l.split("\t")[1]);

// `make run`'s own-driver step, on the client as the build lays it out: the
// program with the driver's package beside it.
const runFolder = join(work, "client");
mkdirSync(runFolder);
try {
  linkSync(program, join(runFolder, "tessarin-client"));
} catch {
  cpSync(program, join(runFolder, "tessarin-client"));
}
cpSync(join(dirname(program), "resources", "tessarin-audio"), join(runFolder, "resources", "tessarin-audio"), { recursive: true });
const ownDriverStep = () =>
  execFileSync("bash", [join(here, "../../scripts/own-audio-driver"), join(runFolder, "tessarin-client")], {
    env: process.env,
    encoding: "utf8",
  });
const firstRun = ownDriverStep();
const endpointsAfterFirst = { sinks: names("sinks"), sources: names("sources") };
const secondRun = ownDriverStep();

const control = await startStandinOnBackendPort();
const ACCOUNT = "newcomer@example.com";
const PASSWORD = "first-hour-1";
await control("POST", "/__control/users", { account: ACCOUNT, password: PASSWORD, role: "user" });
const ANSWER = "rotate to the other site";
await control("POST", "/__control/translate/config", { texts: { src: ANSWER, zh: "转到另一个点" } });

const mine = speechWav(work, "mine", "we should push the bomb site together right now");
const teammate = speechWav(work, "teammate", "enemy spotted near the middle door");
const answerRef = voicedEnvelope(samplesOf(speechWav(work, "answer", ANSWER), 24000), 24000);
const speak = () => promisify(execFile)("paplay", ["--device=mic_feed", mine]);
const overlayWindow = () => find("岚音桥字幕源（显卡采集）");

// A file of the client's storage folder (one folder under LocalAppData).
function storageFile(local, name) {
  const folders = existsSync(local) ? readdirSync(local) : [];
  return folders.map((f) => join(local, f, name)).find((f) => existsSync(f)) ?? null;
}

// The flow, run once per engine. `run` gives the page interface (`ui`), the
// client's process and folders, and what differs between the engines: where
// the history window is (`historyWindow`) and, in Chromium, a restart.
async function firstHour(run, check) {
  const named = (text) => `${run.engine}: ${text}`;
  let ui = run.ui;
  const shot = (name) => (run.screenshot ?? ui.screenshot)(join(shots, `first-hour-${run.engine}-${name}.png`));
  const settings = () => JSON.parse(readFileSync(storageFile(run.local, "settings.json"), "utf8"));
  const log = () => {
    const file = storageFile(run.local, join("logs", "client.log"));
    return file ? readFileSync(file, "utf8") : "";
  };
  const STATUS = "[data-testid=translation-status]";
  const REFUSAL = "[data-testid=translation-refusal]";
  const state = () => ui.attribute(STATUS, "data-state");
  const refused = async () => ((await ui.count(REFUSAL)) ? ui.text(REFUSAL) : "");
  const step = (id, inner = "") => `[data-step=${id}]${inner ? ` ${inner}` : ""}`;
  const nav = (id) => ui.click(`nav [data-nav=${id}]`);
  const disabled = (selector) => ui.evaluate((s) => document.querySelector(s)?.disabled ?? null, selector);
  const boxOf = (selector) =>
    ui.evaluate((s) => {
      const r = document.querySelector(s)?.getBoundingClientRect();
      return r ? { x: r.x, y: r.y, width: r.width, height: r.height } : null;
    }, selector);
  // The device lists as the client shows them on 设备: each device's name
  // and the marks of what the client found it to be.
  const lists = async () => {
    await nav("devices");
    await ui.waitFor("#devices-microphone [data-device]");
    const read = (picker) =>
      ui.evaluate((p) => [...document.querySelectorAll(`#devices-${p} [data-device]`)].map((row) => ({
        name: row.dataset.device,
        marks: [...row.querySelectorAll("[data-badge]")].map((b) => b.dataset.badge),
        identityError: !!row.querySelector("[data-identity-error]"),
      })), picker);
    const found = { inputs: await read("microphone"), outputs: await read("headphones") };
    await nav("guide");
    return found;
  };
  const withRole = (list, role) => {
    const found = list.filter((d) => !d.identityError && d.marks.includes(role));
    assert.equal(found.length, 1, `one ${role} endpoint in ${JSON.stringify(list.map((d) => d.name))}`);
    return found[0].name;
  };
  const openStepInView = async (id) => {
    await waitFor(async () => /guide-step-open/.test((await ui.attribute(step(id), "class")) ?? ""), `the ${id} step open`);
    await waitFor(async () => {
      const box = await boxOf(step(id));
      return box && box.y >= 0 && box.y < 760;
    }, `the ${id} step in view`);
  };
  // The sound server's node of a device the client lists.
  const nodeOf = (kind, description) =>
    pactl("list", kind).split(/\n(?=\S)/).find((b) => b.includes(`Description: ${description}`))?.match(/Name: (\S+)/)?.[1];

  await check(named("the player signs in on the start card"), async () => {
    await ui.click("[data-testid=account-entry]");
    await ui.fill("[data-testid=sign-in] [data-field=account] input", ACCOUNT);
    await ui.fill("[data-testid=sign-in] [data-field=password] input", PASSWORD);
    await ui.click("[data-testid=sign-in] [data-action=sign-in]");
    await ui.waitFor("[data-testid=signed-in]");
    assert.equal(await ui.text("[data-testid=signed-in] .sign-in-state"), `已登录：${ACCOUNT}`);
    await shot("signed-in");
  });

  await check(named("the first start is refused and its 去完成 opens the guide at the step still open"), async () => {
    await ui.click("[data-testid=signed-in] [data-nav=translate]");
    await ui.waitFor(STATUS);
    const before = await boxOf("[data-action=start-translation]");
    await ui.click("[data-action=start-translation]");
    await ui.waitFor(REFUSAL);
    assert.deepEqual(await boxOf("[data-action=start-translation]"), before, "the refusal does not move the start button");
    assert.equal(await refused(),
      "请先完成设置教程：还需要完成耳机检查、麦克风检查、VB-CABLE 声音检查、无边窗口化、游戏语音输出。");
    assert.equal(await ui.text("[data-action=to-guide]"), "去完成：耳机检查");
    await ui.click("[data-action=to-guide]");
    await ui.waitFor("[data-screen=guide]");
    await openStepInView("headphones");
    // The teammates' voice comes from the own receive endpoint, named as the list names it.
    const receive = withRole((await lists()).inputs, "receive");
    assert.equal(settings().cableDeviceName, receive);
    assert.equal(await ui.attribute(step("listen"), "data-done"), "true");
    await ui.click(step("listen", "[data-action=open-step]"));
    assert.match(await ui.text(step("listen", "[data-receive]")), new RegExp(`“${receive}”`));
    await ui.click(step("headphones", "[data-action=open-step]"));
    assert.equal(await ui.count("[data-testid=guide-finished]"), 0);
    await shot("guide");
  });

  await check(named("headphones and microphone are chosen on 设备, and the heard tone sets the headphone step"), async () => {
    await ui.click(step("headphones", "[data-nav=devices]"));
    await ui.click('#devices-headphones [data-device="Headphones"] [data-action=use-headphones]');
    await waitFor(() => settings().headphoneDeviceName === "Headphones", "the stored headphones");
    await ui.click('#devices-microphone [data-device="Microphone"] [data-action=use-microphone]');
    await waitFor(() => settings().micDeviceName === "Microphone", "the stored microphone");
    await nav("guide");
    await ui.click(step("headphones", "[data-action=play-headphones]"));
    await ui.click(step("headphones", "[data-question=headphones] [data-action=heard]"));
    await waitFor(() => settings().tutorialHeadphoneCheckDone === true, "the headphone flag");
    await openStepInView("microphone");
  });

  await check(named("hearing oneself can be confirmed only once the microphone picked something up"), async () => {
    await ui.click(step("microphone", "[data-action=start-monitor]"));
    const heard = step("microphone", "[data-action=heard]");
    await ui.waitFor(heard);
    assert.equal(await disabled(heard), true, "nothing said yet");
    let speaking = true;
    const feeding = (async () => {
      while (speaking) await speak();
    })();
    try {
      await waitFor(async () => (await disabled(heard)) === false, "a level from the microphone");
    } finally {
      speaking = false;
    }
    await ui.click(heard);
    await waitFor(() => settings().tutorialMicCheckDone === true, "the microphone flag");
    await feeding;
    // Confirming ends the monitor: the client records from no device any more.
    await waitFor(() => !pactl("list", "source-outputs").includes(`application.process.id = "${run.pid}"`),
      "the monitor to stop");
    // The check screen does not keep the guide's finished check.
    await nav("check");
    await ui.waitFor("#check-microphone");
    assert.equal(await ui.count("#check-microphone [data-check-message]"), 0);
    await nav("guide");
  });

  await check(named("the teammates' tone and the game's voice output name the receive endpoint as the list does"), async () => {
    const gameOutput = withRole((await lists()).outputs, "receive");
    await openStepInView("cableTone");
    assert.match(await ui.text(step("cableTone", ".check-device")), new RegExp(`“${gameOutput}”`));
    await ui.click(step("cableTone", "[data-action=play-cable]"));
    await ui.click(step("cableTone", "[data-question=cableTone] [data-action=heard]"));
    await waitFor(() => settings().tutorialCableCheckDone === true, "the cable flag");
    await ui.click(step("windowed", "[data-action=confirm-step]"));
    await waitFor(() => settings().tutorialWindowedDone === true, "the windowed flag");
    await openStepInView("gameAudio");
    assert.match(await ui.text(step("gameAudio", "[data-step-text]")), new RegExp(`语音输出设备.*设为“${gameOutput}”`));
    await ui.click(step("gameAudio", "[data-action=confirm-step]"));
    await waitFor(() => settings().tutorialGameAudioDone === true, "the game audio flag");
  });

  await check(named("the voice route offers the game's microphone by its listed name, and turning it on routes the speech there"), async () => {
    const gameMicrophone = withRole((await lists()).inputs, "send");
    await openStepInView("voice");
    assert.equal(await ui.attribute(step("voice", "[data-voice=offer]"), "data-game-microphone"), gameMicrophone);
    assert.match(await ui.text(step("voice", "[data-voice=offer]")), new RegExp(`游戏的麦克风“${gameMicrophone}”`));
    assert.equal(await ui.text(step("voice", "[data-field=ttsOutputToGame] .field-label")), "译音送入游戏麦克风");
    assert.equal(await ui.count("[data-testid=guide-finished]"), 0, "not finished before the key");
    await ui.click(step("voice", "[data-field=ttsOutputToGame] [role=switch]"));
    await waitFor(() => settings().ttsOutputToGame === true, "the voice into the game");
    await ui.click(step("voice", "[data-action=open-step]"));
    assert.match(await ui.text(step("voice", "[data-voice=game]")), new RegExp(`把麦克风设为“${gameMicrophone}”`));
    await shot("guide-voice");
    await ui.click(step("pttKey", "[data-action=open-step]"));
  });

  await check(named("the push-to-talk key is recorded on the spot, and only then is the guide finished"), async () => {
    assert.ok(hasKeySource, "xdotool and a display");
    await openStepInView("pttKey");
    assert.equal(await ui.count("[data-testid=guide-finished]"), 0);
    await ui.click(step("pttKey", "[data-action=record-ptt-key]"));
    await ui.waitFor(step("pttKey", "[data-action=record-ptt-key]"), { text: "请按下想用的键…" });
    await tapKeyUntil("F8", () => settings().pttVkCode === 0x77, "the stored key");
    await ui.waitFor("[data-testid=guide-finished]");
    assert.equal(await ui.text("[data-testid=guide-finished] p"), "全部步骤已完成，可以开始翻译了。");
    await ui.click(step("pttKey", "[data-action=open-step]"));
    assert.equal(await ui.text(step("pttKey", "[data-ptt-key]")), "当前说话键：F8");
    await shot("guide-done");
  });

  await check(named("the history key is recorded on 设置 and saved"), async () => {
    await nav("settings");
    await ui.click("[data-capture=historyToggleVkCode]");
    await waitFor(async () => (await ui.text("[data-testid=savebar-state]")) !== "", "the recorder waiting");
    // While it waits, the settings cannot be saved without the key.
    assert.equal(await disabled("[data-action=save-settings]"), true);
    await tapKeyUntil("F9", async () => (await disabled("[data-action=save-settings]")) === false, "the key taken");
    await ui.click("[data-action=save-settings]");
    await waitFor(() => settings().historyToggleVkCode === 0x78, "the stored history key");
  });

  await check(named("the translation starts, and a push-to-talk turn comes back as speech on the game's microphone"), async () => {
    const gameMicrophone = withRole((await lists()).inputs, "send");
    const sendSource = nodeOf("sources", gameMicrophone);
    assert.ok(sendSource, `the sound server's source for ${gameMicrophone}`);
    await nav("translate");
    // The first refusal went with its cause.
    assert.equal(await ui.count(REFUSAL), 0);
    await ui.click("[data-action=start-translation]");
    await waitFor(async () => (await state()) === "running" || (await ui.count(REFUSAL)), "the running status");
    assert.equal(await refused(), "");

    const recorded = [];
    const recorder = spawn("parec", [`--device=${sendSource}`, "--rate=24000", "--channels=1", "--format=s16le",
      "--latency-msec=20"], { stdio: ["ignore", "pipe", "ignore"] });
    recorder.stdout.on("data", (d) => recorded.push(d));
    try {
      await waitFor(() => recorded.length > 0, "the recording of the game's microphone");
      await pushToTalk(log, speak);
      const mine = "[data-testid=transcript] li[data-source=me][data-partial=false]";
      await ui.waitFor(mine);
      assert.equal(await ui.text(`${mine} .transcript-text`), ANSWER);
      const heard = () => {
        const pcm = Buffer.concat(recorded);
        return envelope(new Int16Array(pcm.buffer.slice(pcm.byteOffset, pcm.byteOffset + (pcm.length & ~1))), 24000);
      };
      await waitFor(() => voicedFrames(heard()) >= 0.8 * voicedFrames(answerRef), "the answer on the game's microphone");
    } finally {
      recorder.kill();
    }
    await shot("translated");
  });

  await check(named("a teammate's words played into the game's voice output come back as a caption"), async () => {
    const gameOutput = withRole((await lists()).outputs, "receive");
    await nav("translate");
    const sink = nodeOf("sinks", gameOutput);
    const lines = "[data-testid=transcript] li[data-source=cable][data-partial=false]";
    // Twice: the caption shows the newest line, its history panel the ones before.
    for (const n of [1, 2]) {
      await promisify(execFile)("paplay", [`--device=${sink}`, teammate]);
      await waitFor(async () => (await ui.count(lines)) >= n, `the teammates' line ${n}`);
    }
    assert.equal(await ui.text(`${lines} .transcript-text`), ANSWER);
    assert.ok(overlayWindow(), "the caption's window on the display");
  });

  await check(named("the history key shows its panel above the caption, as tall as its rows"), async () => {
    const panel = await pressKeyUntil("F9", () => run.history.shown(), "the history window shown");
    const caption = overlayWindow();
    // The window fits its rows once its page has measured them.
    const rows = await run.history.rows();
    if (rows) assert.deepEqual(rows, [["转到另一个点", ANSWER]], "the earlier teammate line");
    const settled = await waitFor(async () => {
      const now = await run.history.shown();
      return now && now.height > 40 && (!run.history.needed || now.height === (await run.history.needed())) ? now : null;
    }, "the history window at its panel's height");
    // Without a theme the card fills the caption's window.
    assert.deepEqual([settled.x, settled.width], [caption.x, caption.width], "as wide as the caption's card");
    assert.equal(settled.y + settled.height, caption.y, "its bottom on the card's top");
    if (run.history.inFront) await waitFor(() => run.history.inFront(panel, caption), "the history window in front of the caption");
    await run.history.screenshot(join(shots, `first-hour-${run.engine}-history.png`), settled, caption);
    await pressKeyUntil("F9", async () => !(await run.history.shown()), "the history window hidden again");
  });

  await check(named("字幕窗口 shows the caption as it is, and offers no theme while translating"), async () => {
    await nav("caption");
    const sw = "[data-field=overlayVisible]";
    await waitFor(async () => (await ui.attribute(`${sw} [role=switch]`, "aria-checked")) === "true", "the caption shown");
    assert.equal(await ui.text(`${sw} .field-hint`), "字幕正显示在屏幕上。停止翻译时字幕会随之隐藏。");
    const tile = "[data-screen=caption] .theme-grid [data-theme=paper]";
    assert.equal(await disabled(tile), true);
    assert.equal(await ui.attribute(tile, "aria-checked"), "false");
    await nav("translate");
    await ui.click("[data-action=stop-translation]");
    await waitFor(async () => (await state()) === "idle", "the idle status");
    await nav("caption");
    await waitFor(async () => (await ui.attribute(`${sw} [role=switch]`, "aria-checked")) === "false", "the caption hidden");
    assert.match(await ui.text(`${sw} .field-hint`), /开始翻译时会自动显示/);
    assert.equal(await disabled(tile), false);
  });

  if (run.restart) {
    await check(named("started again, the client still holds the account and the finished guide"), async () => {
      ui = await run.restart();
      await ui.waitFor("[data-testid=signed-in]");
      assert.equal(await ui.text("[data-testid=signed-in] .sign-in-state"), `已登录：${ACCOUNT}`);
      await ui.click("[data-testid=signed-in] [data-nav=guide]");
      await ui.waitFor("[data-testid=guide-finished]");
    });
  }
}

// On a machine without a microphone, the one-click cable install cannot
// note the default devices; the cable screen says so in words.
async function withoutMicrophone(ui, bare, check) {
  await check("webkit: on a machine without a microphone the one-click cable install is refused in words until one is plugged in", async () => {
    // The client's own lists: no microphone among the recording devices.
    await ui.goto("devices");
    await ui.waitFor("#devices-microphone .device-empty", { text: "没有找到设备" });
    await ui.goto("cable");
    await waitFor(async () => (await ui.attribute("[data-cable-message]", "data-next-action")) === "install", "the install offer");
    await ui.click("[data-action=cable-details]");
    assert.equal(await ui.count("[data-action=cable-uninstall]"), 0, "nothing to uninstall");
    await ui.click("[data-action=cable-install]");
    const reason = "[data-cable-reason=no-microphone]";
    await ui.waitFor(reason);
    assert.equal(await ui.text(`${reason} [role=alert]`),
      "一键安装前要先记下你原来的默认耳机和麦克风，装好后再把它们恢复；可这台电脑现在没有麦克风，记不下来。请先接上麦克风，再点“重新一键安装”。");
    const install = "[data-cable-reason] [data-action=cable-install]";
    const disabled = () => ui.evaluate((s) => document.querySelector(s)?.disabled ?? null, install);
    assert.equal(await disabled(), true);
    assert.equal(await ui.count("[data-action=cable-uninstall]"), 0, "still nothing to uninstall");
    const shown = await ui.evaluate(() => document.querySelector("[data-screen=cable]").innerText);
    assert.doesNotMatch(shown, /\.exe|[A-Z]:\\|HKEY|HKLM|注册表|_[a-z]+_/, "no paths, registry terms or ids");
    const main = windows().find((w) => w.name === "岚音桥" && w.width === 1180 && viewable(w.id));
    execFileSync(shooter, [String(main.x), String(main.y), String(main.width), String(main.height),
      join(shots, "first-hour-webkit-cable-no-microphone.png")]);
    // A microphone plugged in is seen without a click, and the install can go on.
    bare("load-module", "module-null-source", "source_name=usb_mic", "description=USB_Microphone");
    await waitFor(async () => (await disabled()) === false, "the install offered again");
  });
}

const runner = checks();
await runner.check("make run's own-driver step sets up the send and receive endpoints once, and they stay", async () => {
    assert.match(firstRun, /endpoints are missing: setting them up/);
    assert.match(firstRun, /the own audio driver is set up/);
    for (const side of ["send", "receive"]) {
      assert.ok(endpointsAfterFirst.sinks.includes(`tessarin_${side}_input`), `${side} playback side`);
      assert.ok(endpointsAfterFirst.sources.includes(`tessarin_${side}_output`), `${side} recording side`);
    }
    // A later run finds them and has nothing to say.
    assert.equal(secondRun, "");
    assert.deepEqual({ sinks: names("sinks"), sources: names("sources") }, endpointsAfterFirst);
    assert.ok(readdirSync(join(work, "etc", "pulse", "default.pa.d")).length > 0, "the sound server's start-up lines");
    assert.ok(!existsSync(join(runFolder, "audio-setup.status")), "no result file left for the client to take");
  });

// The real window.
{
  const client = await startWebKitClient(program);
  try {
    const ui = await client.ui();
    await firstHour({
      engine: "webkit",
      ui,
      local: client.local,
      pid: client.child.pid,
      // The window as the display shows it.
      screenshot(file) {
        const main = windows().find((w) => w.name === "岚音桥" && w.width === 1180 && viewable(w.id));
        if (main) execFileSync(shooter, [String(main.x), String(main.y), String(main.width), String(main.height), file]);
      },
      history: {
        async shown() {
          return find("岚音桥队友历史");
        },
        rows: async () => null,
        inFront: (panel, caption) => {
          const order = windows().map((w) => w.id);
          return order.indexOf(panel.id) > order.indexOf(caption.id);
        },
        screenshot: (file, panel, caption) =>
          execFileSync(shooter, [String(caption.x), String(panel.y), String(caption.width), String(caption.y + caption.height - panel.y), file]),
      },
    }, runner.check);
  } catch (error) {
    runner.fail(error);
  } finally {
    client.stop();
  }
}

// Chromium over the loopback transport, with a restart of the client.
{
  const client = startClient(program);
  let browser;
  try {
    let { url, token } = await client.info;
    browser = await launchBrowser();
    const context = await browser.newContext({ viewport: { width: 1180, height: 760 } });
    await keepSockets(context);
    let tab = await context.newPage();
    await tab.goto(`${url}/w/main/index.html?token=${token}`);
    // The history window's page, where the program keeps it: its rows and
    // height, and the window's place and size as the program set them.
    let history = null;
    const call = (op) => invokeOnPage(tab, `plugin:window|${op}`, { label: "history" });
    await firstHour({
      engine: "chromium",
      ui: chromiumUi(tab),
      local: client.local,
      pid: client.child.pid,
      history: {
        async shown() {
          if (!history) {
            history = await context.newPage();
            await history.goto(`${url}/w/history/history.html?token=${token}`);
            await history.locator(".history-window").waitFor();
          }
          if (!(await call("is_visible"))) return null;
          const size = await call("inner_size");
          const at = await call("outer_position");
          return { x: at.x, y: at.y, width: size.width, height: size.height };
        },
        async rows() {
          const row = history.getByTestId("history-row");
          await row.first().waitFor();
          return Promise.all((await row.all()).map(async (r) => [await r.locator(".history-primary").textContent(),
            await r.locator(".history-secondary").textContent()]));
        },
        async needed() {
          const content = await history.locator(".history-content").boundingBox();
          return Math.ceil(Math.max(content.height, 40));
        },
        screenshot: (file) => history.screenshot({ path: file }),
      },
      async restart() {
        await client.restart();
        ({ url, token } = await client.info);
        await tab.close();
        tab = await context.newPage();
        await tab.goto(`${url}/w/main/index.html?token=${token}`);
        return chromiumUi(tab);
      },
    }, runner.check);
  } catch (error) {
    runner.fail(error);
  } finally {
    await browser?.close();
    client.stop();
  }
}

// The real window on a machine without a microphone: a sound server of its
// own with speakers only, no cable and no own driver, and a registry of its own.
{
  process.env.TESSARIN_REGISTRY_MACHINE = join(work, "hklm-bare");
  const bare = await privateSoundServer(mkdtempSync(join(tmpdir(), "tsr-pulse-bare-")));
  bare("load-module", "module-null-sink", "sink_name=speakers", "sink_properties='device.description=\"Speakers\"'");
  bare("set-default-sink", "speakers");
  const client = await startWebKitClient(program);
  try {
    await withoutMicrophone(await client.ui(), bare, runner.check);
  } catch (error) {
    runner.fail(error);
  } finally {
    client.stop();
  }
}
runner.finish();
