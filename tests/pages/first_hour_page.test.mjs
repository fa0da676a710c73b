// A new player's first hour, through the pages only, against the real client,
// the stand-in service on the client's built-in back-end address (in a
// network namespace of its own, see run_in_private_network.sh) and a private
// sound server laid out like a player's machine (headphones, a microphone fed
// through "mic_feed", the own send and receive pairs).
// Register with the code the stand-in sent, land signed in on the start card,
// enter translation, be sent to the set-up guide by the start's refusal, go
// through its steps (tone heard, microphone heard back, the cable's tone, the
// two game steps), bind the push-to-talk key where the next refusal leads,
// start, speak through push-to-talk, read the translated line, stop; then
// start the client again and find the account still signed in.
//   node first_hour_page.test.mjs PATH/TO/tessarin-client SHOTS_DIR
import assert from "node:assert/strict";
import { execFile, execFileSync } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { promisify } from "node:util";
import {
  addPlayerDevices,
  hasKeySource,
  privateSoundServer,
  runPageChecks,
  startStandinOnBackendPort,
  waitFor,
  windowOpened,
} from "./harness.mjs";

const shots = process.argv[3];
mkdirSync(shots, { recursive: true });
const work = mkdtempSync(join(tmpdir(), "tsr-first-hour-"));
process.on("exit", () => rmSync(work, { recursive: true, force: true }));

const pactl = await privateSoundServer(mkdtempSync(join(tmpdir(), "tsr-pulse-first-hour-")));
addPlayerDevices(pactl);

const control = await startStandinOnBackendPort();
const ACCOUNT = "newcomer@example.com";
const PASSWORD = "first-hour-1";
const ANSWER = "rotate to the other site";
await control("POST", "/__control/translate/config", { texts: { src: ANSWER, zh: "转到另一个点" } });

const speech = join(work, "speech.wav");
execFileSync("espeak-ng", ["-w", join(work, "bare.wav"), "we should push the bomb site together right now"]);
// Silence after the words, so a key released after paplay ends cuts none of them.
execFileSync("sox", [join(work, "bare.wav"), speech, "pad", "0", "0.6"]);
const speak = () => promisify(execFile)("paplay", ["--device=mic_feed", speech]);

await runPageChecks(process.argv[2], async ({ client, check, openBrowser }) => {
  let { url, token } = await client.info;
  const browser = await openBrowser();
  const context = await browser.newContext({ viewport: { width: 1180, height: 760 } });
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

  await check("a new account is made with the code the stand-in sent, and the start card shows it signed in", async () => {
    await tab.getByTestId("account-entry").click();
    await tab.click("[data-action=open-register]");
    await windowOpened(url, token, "auth-register");
    const reg = await context.newPage();
    await reg.goto(`${url}/w/auth-register/index.html?auth=register&token=${token}`);
    await reg.locator("[data-testid=auth-window][data-mode=register]").waitFor();
    await reg.locator("[data-field=email] input").fill(ACCOUNT);
    await reg.click("[data-action=send-code]");
    const code = await waitFor(async () => (await control("GET", "/__control/codes"))[`register:${ACCOUNT}`], "the code");
    await reg.locator("[data-field=verificationCode] input").fill(code);
    await reg.locator("[data-field=password] input").fill(PASSWORD);
    await reg.locator("[data-field=terms] button").click();
    await reg.click("[data-action=submit]");
    const card = tab.getByTestId("signed-in");
    await card.waitFor();
    assert.equal(await card.locator(".sign-in-state").textContent(), `已登录：${ACCOUNT}`);
    assert.equal(await tab.getByTestId("sign-in").count(), 0, "no password is asked for any more");
    await shot(tab, "signed-in");
    await reg.close();
  });

  await check("the start from the card is refused with the missing steps and leads into the guide", async () => {
    await tab.click("[data-testid=signed-in] [data-nav=translate]");
    await status().waitFor();
    assert.doesNotMatch(await status().textContent(), /[A-Za-z]/, "the idle text is all Chinese");
    await tab.click("[data-action=start-translation]");
    await refusal().waitFor();
    assert.equal(await refusal().textContent(),
      "请先完成设置教程：还需要完成耳机检查、麦克风检查、VB-CABLE 声音检查、无边窗口化、游戏语音输出。");
    await tab.click("[data-action=to-guide]");
    await tab.locator("[data-screen=guide]").waitFor();
    // The teammates' voice comes from the own receive endpoint: no listening route is needed.
    assert.equal(await step("listen").getAttribute("data-done"), "true");
    assert.match(await step("headphones").getAttribute("class"), /guide-step-open/);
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
    await waitFor(async () => (await step("headphones").getAttribute("data-done")) === "true", "the step marked done");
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
    await shot(tab, "guide-microphone");
    await heard.click();
    await waitFor(() => settings().tutorialMicCheckDone === true, "the microphone flag");
    await feeding;
    // Confirming ends the monitor: the client records from no device any more.
    await waitFor(() => !pactl("list", "source-outputs").includes(`application.process.id = "${client.child.pid}"`),
      "the monitor to stop");
  });

  await check("the cable's tone heard, and the two game steps confirmed, finish the guide", async () => {
    await step("cable").locator("[data-action=play-cable]").click();
    const question = step("cable").locator("[data-question=cable]");
    await question.waitFor();
    await question.locator("[data-action=heard]").click();
    await waitFor(() => settings().tutorialCableCheckDone === true, "the cable flag");
    await step("windowed").locator("[data-action=confirm-step]").click();
    await waitFor(() => settings().tutorialWindowedDone === true, "the windowed flag");
    await step("gameAudio").locator("[data-action=confirm-step]").click();
    await waitFor(() => settings().tutorialGameAudioDone === true, "the game audio flag");
    await tab.getByTestId("guide-finished").waitFor();
    await shot(tab, "guide-done");
  });

  await check("the next refusal leads to 设置, where the push-to-talk key is bound", async () => {
    await tab.click("[data-testid=guide-finished] [data-nav=translate]");
    await tab.click("[data-action=start-translation]");
    await refusal().waitFor();
    assert.equal(await refusal().textContent(), "还没绑定按住说话键：请先绑定一个键再开始，或者关闭“翻译我的语音”。");
    await tab.click("[data-action=to-settings]");
    const key = tab.locator("[data-field=pttVkCode] input").first();
    await key.fill("F8");
    await key.press("Enter");
    await tab.click("[data-action=save-settings]");
    await waitFor(() => settings().pttVkCode === 0x77, "the stored key");
  });

  await check("the translation starts, a push-to-talk turn comes back translated, and it stops", async () => {
    assert.ok(hasKeySource, "xdotool and a display");
    await nav("translate");
    await tab.click("[data-action=start-translation]");
    await waitFor(async () => (await status().getAttribute("data-state")) === "running" || (await refusal().count()),
      "the running status");
    assert.equal(await refusal().count() ? await refusal().textContent() : "", "");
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
    assert.equal(await mine.locator(".transcript-translation").textContent(), "转到另一个点");
    await shot(tab, "translated");
    await tab.click("[data-action=stop-translation]");
    await waitFor(async () => (await status().getAttribute("data-state")) === "idle", "the idle status");
  });

  await check("a caption theme is chosen on 字幕窗口", async () => {
    await nav("caption");
    const tile = tab.locator("[data-screen=caption] .theme-grid [data-theme=paper]");
    await tile.click();
    await waitFor(async () => (await tile.getAttribute("aria-checked")) === "true", "the tile to show as chosen");
    const kept = JSON.parse(await tab.evaluate(() => localStorage.getItem("tessarin.subtitleDesign")));
    assert.equal(kept.theme, "paper");
    await shot(tab, "caption-theme");
  });

  await check("started again, the client still holds the account and the finished guide", async () => {
    const refreshes = async () => (await control("GET", "/__control/requests")).filter((r) => r.path === "/v1/auth/refresh").length;
    const before = await refreshes();
    await client.restart();
    ({ url, token } = await client.info);
    await tab.close();
    tab = await context.newPage();
    await tab.goto(`${url}/w/main/index.html?token=${token}`);
    const card = tab.getByTestId("signed-in");
    try {
      await card.waitFor();
    } catch (error) {
      // Seen once on a loaded machine: what the page showed, the client's
      // log and the service's requests tell why.
      const shown = await tab.locator("body").innerText().catch((e) => `(page unreadable: ${e.message})`);
      const requests = await control("GET", "/__control/requests").catch((e) => `(${e.message})`);
      throw new Error(`${error.message}\n--- page\n${shown}\n--- client log\n${log().slice(-4000)}\n--- service requests\n${JSON.stringify(requests).slice(-2000)}`);
    }
    assert.equal(await card.locator(".sign-in-state").textContent(), `已登录：${ACCOUNT}`);
    assert.ok((await refreshes()) > before, "the stored login was renewed at the service");
    await tab.click("[data-testid=signed-in] [data-nav=guide]");
    await tab.getByTestId("guide-finished").waitFor();
    await shot(tab, "restarted");
  });
});
