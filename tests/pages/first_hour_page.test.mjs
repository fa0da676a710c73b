// A new player's first hour, through the pages only, against the real client,
// the stand-in service on the client's built-in back-end address (in a
// network namespace of its own, see run_in_private_network.sh) and a private
// sound server laid out like a player's machine: headphones and a microphone
// fed through "mic_feed", and no own audio driver at first.
// `make run`'s own-driver step sets the driver up; the player signs in on the
// start card, is refused at the first start and led into the guide at its
// open step, and goes through every step: the tones heard, the microphone
// heard back, the game's settings, the voice into the game's microphone and
// the push-to-talk key recorded on the spot. Every device name the guide
// gives is checked against the device lists the client shows. Then a
// push-to-talk turn comes back as speech on the own driver's send endpoint
// (the game's microphone), a teammate's words as a caption, and the history
// key shows its panel above the caption. Started again, the client keeps the
// account and the finished guide. Last, on a machine without a microphone,
// the one-click cable install is refused in words until one is plugged in.
//   node first_hour_page.test.mjs PATH/TO/tessarin-client SHOTS_DIR
import assert from "node:assert/strict";
import { execFile, execFileSync, spawn } from "node:child_process";
import { cpSync, existsSync, linkSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { promisify } from "node:util";
import {
  hasKeySource,
  invokeOnPage,
  keepSockets,
  privateSoundServer,
  runPageChecks,
  startClient,
  startStandinOnBackendPort,
  waitFor,
} from "./harness.mjs";
import { envelope, samplesOf, speechWav, voicedEnvelope, voicedFrames } from "./speech.mjs";

const program = process.argv[2];
const shots = process.argv[3];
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
pactl("load-module", "module-null-sink", "sink_name=headphones", "sink_properties='device.description=\"Headphones\"'");
pactl("load-module", "module-null-sink", "sink_name=mic_feed", "sink_properties='device.description=\"Microphone Feed\"'");
pactl("load-module", "module-remap-source", "master=mic_feed.monitor", "source_name=mic",
  "source_properties='device.description=\"Microphone\"'");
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
// A key pressed on the display as a person would, held a little.
const press = (key) => {
  execFileSync("xdotool", ["keydown", key]);
  execFileSync("sleep", ["0.1"]);
  execFileSync("xdotool", ["keyup", key]);
};
const overlayWindow = () => {
  const tree = execFileSync("xwininfo", ["-root", "-tree"]).toString();
  const m = tree.match(/"岚音桥字幕源（显卡采集）": \("tessarin-subtitle"[^)]*\)\s+(\d+)x(\d+)\+(-?\d+)\+(-?\d+)/);
  return m ? { width: +m[1], height: +m[2], x: +m[3], y: +m[4] } : null;
};

await runPageChecks(program, async ({ client, check, openBrowser }) => {
  let { url, token } = await client.info;
  const browser = await openBrowser();
  const context = await browser.newContext({ viewport: { width: 1180, height: 760 } });
  await keepSockets(context);
  let tab = await context.newPage();
  await tab.goto(`${url}/w/main/index.html?token=${token}`);
  const shot = async (page, name) => {
    await page.evaluate(() => document.fonts.ready);
    await page.screenshot({ path: join(shots, `first-hour-${name}.png`) });
  };
  const settings = () => client.readSettings();
  const log = () => {
    const local = client.local;
    const file = existsSync(local) && readdirSync(local).map((f) => join(local, f, "logs", "client.log")).find((f) => existsSync(f));
    return file ? readFileSync(file, "utf8") : "";
  };
  const status = () => tab.getByTestId("translation-status");
  const refusal = () => tab.getByTestId("translation-refusal");
  const step = (id) => tab.locator(`[data-step=${id}]`);
  const nav = (id) => tab.click(`nav [data-nav=${id}]`);
  // The device lists as the client gives them, with the roles it found.
  const lists = async () => ({
    inputs: await invokeOnPage(tab, "list_audio_devices"),
    outputs: await invokeOnPage(tab, "list_output_audio_devices"),
  });
  const withRole = (list, role) => {
    const found = list.filter((d) => !d.identityError && d.audioRole === role);
    assert.equal(found.length, 1, `one ${role} endpoint in ${JSON.stringify(list.map((d) => d.name))}`);
    return found[0].name;
  };
  const openStepInView = async (id) => {
    await waitFor(async () => /guide-step-open/.test((await step(id).getAttribute("class")) ?? ""), `the ${id} step open`);
    await waitFor(async () => {
      const box = await step(id).boundingBox();
      return box && box.y >= 0 && box.y < 760;
    }, `the ${id} step in view`);
  };

  await check("make run's own-driver step sets up the send and receive endpoints once, and they stay", async () => {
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

  await check("the player signs in on the start card", async () => {
    await tab.getByTestId("account-entry").click();
    const form = tab.getByTestId("sign-in");
    await form.locator("[data-field=account] input").fill(ACCOUNT);
    await form.locator("[data-field=password] input").fill(PASSWORD);
    await form.locator("[data-action=sign-in]").click();
    const card = tab.getByTestId("signed-in");
    await card.waitFor();
    assert.equal(await card.locator(".sign-in-state").textContent(), `已登录：${ACCOUNT}`);
    await shot(tab, "signed-in");
  });

  await check("the first start is refused and its 去完成 opens the guide at the step still open", async () => {
    await tab.click("[data-testid=signed-in] [data-nav=translate]");
    await status().waitFor();
    const start = tab.locator("[data-action=start-translation]");
    const before = await start.boundingBox();
    await start.click();
    await refusal().waitFor();
    assert.deepEqual(await start.boundingBox(), before, "the refusal does not move the start button");
    assert.equal(await refusal().textContent(),
      "请先完成设置教程：还需要完成耳机检查、麦克风检查、VB-CABLE 声音检查、无边窗口化、游戏语音输出。");
    assert.equal(await tab.locator("[data-action=to-guide]").textContent(), "去完成：耳机检查");
    await tab.click("[data-action=to-guide]");
    await tab.locator("[data-screen=guide]").waitFor();
    await openStepInView("headphones");
    // The teammates' voice comes from the own receive endpoint, named as the list names it.
    const { inputs } = await lists();
    const receive = withRole(inputs, "receive");
    assert.equal(settings().cableDeviceName, receive);
    assert.equal(await step("listen").getAttribute("data-done"), "true");
    await step("listen").locator("[data-action=open-step]").click();
    assert.match(await step("listen").locator("[data-receive]").textContent(), new RegExp(`“${receive}”`));
    await step("headphones").locator("[data-action=open-step]").click();
    assert.equal(await tab.getByTestId("guide-finished").count(), 0);
    await shot(tab, "guide");
  });

  await check("headphones and microphone are chosen on 设备, and the heard tone sets the headphone step", async () => {
    await step("headphones").locator("[data-nav=devices]").click();
    const row = (picker, name) => tab.locator(`#devices-${picker} [data-device="${name}"]`);
    await row("headphones", "Headphones").locator("[data-action=use-headphones]").click();
    await waitFor(() => settings().headphoneDeviceName === "Headphones", "the stored headphones");
    await row("microphone", "Microphone").locator("[data-action=use-microphone]").click();
    await waitFor(() => settings().micDeviceName === "Microphone", "the stored microphone");
    await nav("guide");
    await step("headphones").locator("[data-action=play-headphones]").click();
    const question = step("headphones").locator("[data-question=headphones]");
    await question.waitFor();
    await question.locator("[data-action=heard]").click();
    await waitFor(() => settings().tutorialHeadphoneCheckDone === true, "the headphone flag");
    await openStepInView("microphone");
  });

  await check("hearing oneself can be confirmed only once the microphone picked something up", async () => {
    const mic = step("microphone");
    await mic.locator("[data-action=start-monitor]").click();
    const heard = mic.locator("[data-action=heard]");
    await heard.waitFor();
    assert.equal(await heard.isDisabled(), true, "nothing said yet");
    let speaking = true;
    const feeding = (async () => {
      while (speaking) await speak();
    })();
    try {
      await waitFor(async () => !(await heard.isDisabled()), "a level from the microphone");
    } finally {
      speaking = false;
    }
    await heard.click();
    await waitFor(() => settings().tutorialMicCheckDone === true, "the microphone flag");
    await feeding;
    // Confirming ends the monitor: the client records from no device any more.
    await waitFor(() => !pactl("list", "source-outputs").includes(`application.process.id = "${client.child.pid}"`),
      "the monitor to stop");
    // The check screen does not keep the guide's finished check.
    await nav("check");
    assert.equal(await tab.locator("#check-microphone [data-check-message]").count(), 0);
    await nav("guide");
  });

  await check("the teammates' tone and the game's voice output name the receive endpoint as the list does", async () => {
    const { outputs } = await lists();
    const gameOutput = withRole(outputs, "receive");
    await openStepInView("cableTone");
    assert.match(await step("cableTone").locator(".check-device").textContent(), new RegExp(`“${gameOutput}”`));
    await step("cableTone").locator("[data-action=play-cable]").click();
    const question = step("cableTone").locator("[data-question=cableTone]");
    await question.waitFor();
    await question.locator("[data-action=heard]").click();
    await waitFor(() => settings().tutorialCableCheckDone === true, "the cable flag");
    await step("windowed").locator("[data-action=confirm-step]").click();
    await waitFor(() => settings().tutorialWindowedDone === true, "the windowed flag");
    await openStepInView("gameAudio");
    assert.match(await step("gameAudio").locator("[data-step-text]").textContent(), new RegExp(`语音输出设备.*设为“${gameOutput}”`));
    await step("gameAudio").locator("[data-action=confirm-step]").click();
    await waitFor(() => settings().tutorialGameAudioDone === true, "the game audio flag");
  });

  await check("the voice route offers the game's microphone by its listed name, and turning it on routes the speech there", async () => {
    const { inputs } = await lists();
    const gameMicrophone = withRole(inputs, "send");
    await openStepInView("voice");
    const offer = step("voice").locator("[data-voice=offer]");
    assert.equal(await offer.getAttribute("data-game-microphone"), gameMicrophone);
    assert.match(await offer.textContent(), new RegExp(`游戏的麦克风“${gameMicrophone}”`));
    assert.equal(await step("voice").locator("[data-field=ttsOutputToGame] .field-label").textContent(), "译音送入游戏麦克风");
    assert.equal(await tab.getByTestId("guide-finished").count(), 0, "not finished before the key");
    await step("voice").locator("[data-field=ttsOutputToGame] [role=switch]").click();
    await waitFor(() => settings().ttsOutputToGame === true, "the voice into the game");
    await step("voice").locator("[data-action=open-step]").click();
    assert.match(await step("voice").locator("[data-voice=game]").textContent(), new RegExp(`把麦克风设为“${gameMicrophone}”`));
    await shot(tab, "guide-voice");
    await step("pttKey").locator("[data-action=open-step]").click();
  });

  await check("the push-to-talk key is recorded on the spot, and only then is the guide finished", async () => {
    assert.ok(hasKeySource, "xdotool and a display");
    await openStepInView("pttKey");
    assert.equal(await tab.getByTestId("guide-finished").count(), 0);
    await step("pttKey").locator("[data-action=record-ptt-key]").click();
    await waitFor(async () => (await step("pttKey").locator("[data-action=record-ptt-key]").textContent()) === "请按下想用的键…",
      "the recorder waiting");
    press("F8");
    await waitFor(() => settings().pttVkCode === 0x77, "the stored key");
    await tab.getByTestId("guide-finished").waitFor();
    assert.equal(await tab.getByTestId("guide-finished").locator("p").textContent(), "全部步骤已完成，可以开始翻译了。");
    await step("pttKey").locator("[data-action=open-step]").click();
    assert.equal(await step("pttKey").locator("[data-ptt-key]").textContent(), "当前说话键：F8");
    await shot(tab, "guide-done");
  });

  await check("the history key is recorded on 设置 and saved", async () => {
    await nav("settings");
    await tab.click("[data-capture=historyToggleVkCode]");
    await waitFor(async () => (await tab.getByTestId("savebar-state").textContent()) !== "", "the recorder waiting");
    // While it waits, the settings cannot be saved without the key.
    assert.equal(await tab.locator("[data-action=save-settings]").isDisabled(), true);
    press("F9");
    await waitFor(async () => !(await tab.locator("[data-action=save-settings]").isDisabled()), "the key taken");
    await tab.click("[data-action=save-settings]");
    await waitFor(() => settings().historyToggleVkCode === 0x78, "the stored history key");
  });

  let gameMicrophone;
  await check("the translation starts, and a push-to-talk turn comes back as speech on the game's microphone", async () => {
    gameMicrophone = withRole((await lists()).inputs, "send");
    const sendSource = pactl("list", "sources").split(/\n(?=\S)/)
      .find((b) => b.includes(`Description: ${gameMicrophone}`))?.match(/Name: (\S+)/)?.[1];
    assert.ok(sendSource, `the sound server's source for ${gameMicrophone}`);
    await nav("translate");
    // The first refusal went with its cause.
    assert.equal(await refusal().count(), 0);
    await tab.click("[data-action=start-translation]");
    await waitFor(async () => (await status().getAttribute("data-state")) === "running" || (await refusal().count()),
      "the running status");
    assert.equal(await refusal().count() ? await refusal().textContent() : "", "");

    const recorded = [];
    const recorder = spawn("parec", [`--device=${sendSource}`, "--rate=24000", "--channels=1", "--format=s16le",
      "--latency-msec=20"], { stdio: ["ignore", "pipe", "ignore"] });
    recorder.stdout.on("data", (d) => recorded.push(d));
    try {
      await waitFor(() => recorded.length > 0, "the recording of the game's microphone");
      execFileSync("xdotool", ["keydown", "F8"]);
      try {
        await waitFor(() => /ptt_down generation=1\b/.test(log()), "the turn to open");
        await speak();
      } finally {
        execFileSync("xdotool", ["keyup", "F8"]);
      }
      const mine = tab.locator("[data-testid=transcript] li[data-source=me][data-partial=false]").first();
      await mine.waitFor();
      assert.equal(await mine.locator(".transcript-text").textContent(), ANSWER);
      const heard = () => {
        const pcm = Buffer.concat(recorded);
        return envelope(new Int16Array(pcm.buffer.slice(pcm.byteOffset, pcm.byteOffset + (pcm.length & ~1))), 24000);
      };
      await waitFor(() => voicedFrames(heard()) >= 0.8 * voicedFrames(answerRef), "the answer on the game's microphone");
    } finally {
      recorder.kill();
    }
    await shot(tab, "translated");
  });

  await check("a teammate's words played into the game's voice output come back as a caption", async () => {
    const gameOutput = withRole((await lists()).outputs, "receive");
    const sink = pactl("list", "sinks").split(/\n(?=\S)/)
      .find((b) => b.includes(`Description: ${gameOutput}`))?.match(/Name: (\S+)/)?.[1];
    const lines = tab.locator("[data-testid=transcript] li[data-source=cable][data-partial=false]");
    // Twice: the caption shows the newest line, its history panel the ones before.
    for (const n of [1, 2]) {
      await promisify(execFile)("paplay", [`--device=${sink}`, teammate]);
      await waitFor(async () => (await lines.count()) >= n, `the teammates' line ${n}`);
    }
    assert.equal(await lines.first().locator(".transcript-text").textContent(), ANSWER);
    const rows = await waitFor(async () => {
      const panel = await invokeOnPage(tab, "get_history_overlay");
      return panel?.rows?.length ? panel.rows : null;
    }, "the caption's earlier teammate line in its history");
    assert.deepEqual(rows.map((r) => [r.primary, r.secondary]), [["转到另一个点", ANSWER]]);
    assert.ok(overlayWindow(), "the caption's window on the display");
  });

  await check("the history key shows its panel above the caption, as tall as the panel", async () => {
    const history = await context.newPage();
    await history.goto(`${url}/w/history/history.html?token=${token}`);
    await history.locator(".history-window").waitFor();
    const call = (op) => invokeOnPage(tab, `plugin:window|${op}`, { label: "history" });
    press("F9");
    await waitFor(() => call("is_visible"), "the history window shown");
    await history.getByTestId("history-row").first().waitFor();
    const panel = await invokeOnPage(tab, "get_history_overlay");
    const caption = overlayWindow();
    const content = await history.locator(".history-content").boundingBox();
    const expected = Math.ceil(Math.max(content.height, 40));
    await waitFor(async () => (await call("inner_size")).height === expected, `the window at the panel's height ${expected}`);
    const size = await call("inner_size");
    const at = await call("outer_position");
    assert.ok(size.height > 40, `taller than a strip: ${size.height}`);
    assert.equal(size.width, caption.width - 2 * panel.insetX, "as wide as the caption's card");
    assert.equal(at.x, caption.x + panel.insetX);
    assert.equal(at.y + size.height, caption.y + panel.insetY, "its bottom on the card's top");
    await history.screenshot({ path: join(shots, "first-hour-history.png") });
    press("F9");
    await waitFor(async () => !(await call("is_visible")), "the history window hidden again");
    await history.close();
  });

  await check("字幕窗口 shows the caption as it is, and offers no theme while translating", async () => {
    await nav("caption");
    const sw = tab.locator("[data-field=overlayVisible]");
    await waitFor(async () => (await sw.locator("[role=switch]").getAttribute("aria-checked")) === "true", "the caption shown");
    assert.equal(await sw.locator(".field-hint").textContent(), "字幕正显示在屏幕上。停止翻译时字幕会随之隐藏。");
    const tile = tab.locator("[data-screen=caption] .theme-grid [data-theme=paper]");
    assert.equal(await tile.isDisabled(), true);
    assert.equal(await tile.getAttribute("aria-checked"), "false");
    await nav("translate");
    await tab.click("[data-action=stop-translation]");
    await waitFor(async () => (await status().getAttribute("data-state")) === "idle", "the idle status");
    await nav("caption");
    await waitFor(async () => (await sw.locator("[role=switch]").getAttribute("aria-checked")) === "false", "the caption hidden");
    assert.match(await sw.locator(".field-hint").textContent(), /开始翻译时会自动显示/);
    assert.equal(await tile.isDisabled(), false);
  });

  await check("started again, the client still holds the account and the finished guide", async () => {
    await client.restart();
    ({ url, token } = await client.info);
    await tab.close();
    tab = await context.newPage();
    await tab.goto(`${url}/w/main/index.html?token=${token}`);
    const card = tab.getByTestId("signed-in");
    await card.waitFor();
    assert.equal(await card.locator(".sign-in-state").textContent(), `已登录：${ACCOUNT}`);
    await tab.click("[data-testid=signed-in] [data-nav=guide]");
    await tab.getByTestId("guide-finished").waitFor();
  });

  await check("on a machine without a microphone the one-click cable install is refused in words until one is plugged in", async () => {
    // A sound server of its own with headphones only, no cable and no own
    // driver; a registry of its own.
    process.env.TESSARIN_REGISTRY_MACHINE = join(work, "hklm-bare");
    const bare = await privateSoundServer(mkdtempSync(join(tmpdir(), "tsr-pulse-bare-")));
    bare("load-module", "module-null-sink", "sink_name=speakers", "sink_properties='device.description=\"Speakers\"'");
    bare("set-default-sink", "speakers");
    const second = startClient(program);
    try {
      const address = await second.info;
      const page = await context.newPage();
      await page.goto(`${address.url}/w/main/index.html?token=${address.token}#/devices`);
      // The client's own lists: no microphone among the recording devices.
      await page.locator("#devices-microphone .device-empty").waitFor();
      await page.goto(`${address.url}/w/main/index.html?token=${address.token}#/cable`);
      await page.reload();
      const message = page.locator("[data-cable-message]");
      await waitFor(async () => (await message.getAttribute("data-next-action")) === "install", "the install offer");
      await page.click("[data-action=cable-details]");
      assert.equal(await page.locator("[data-action=cable-uninstall]").count(), 0, "nothing to uninstall");
      await page.click("[data-action=cable-install]");
      const reason = page.locator("[data-cable-reason=no-microphone]");
      await reason.waitFor();
      assert.equal(await reason.locator("[role=alert]").textContent(),
        "一键安装前要先记下你原来的默认耳机和麦克风，装好后再把它们恢复；可这台电脑现在没有麦克风，记不下来。请先接上麦克风，再点“重新一键安装”。");
      assert.equal(await reason.locator("[data-action=cable-install]").isDisabled(), true);
      assert.equal(await page.locator("[data-action=cable-uninstall]").count(), 0, "still nothing to uninstall");
      const shown = await page.locator("[data-screen=cable]").innerText();
      assert.doesNotMatch(shown, /\.exe|[A-Z]:\\|HKEY|HKLM|注册表|_[a-z]+_/, "no paths, registry terms or ids");
      await page.screenshot({ path: join(shots, "first-hour-cable-no-microphone.png") });
      // A microphone plugged in is seen without a click, and the install can go on.
      bare("load-module", "module-null-source", "source_name=usb_mic", "description=USB_Microphone");
      await waitFor(async () => !(await page.locator("[data-cable-reason] [data-action=cable-install]").isDisabled()),
        "the install offered again");
      await page.close();
    } finally {
      second.stop();
    }
  });
});
