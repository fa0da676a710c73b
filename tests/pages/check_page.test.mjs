// The device-check screen in Chromium against the real client on a private
// PulseAudio: the headphone chime runs to its end with its countdown, the
// cable route is refused while the cable is not set up, the microphone is
// heard back with a level until stopped, and a device name that looks like
// markup is shown as text. The game-audio picker lists a helper window that
// plays a tone, with its icon, and its title set as text.
//   node check_page.test.mjs PATH/TO/tessarin-client SHOTS_DIR PATH/TO/tsr-tone-window
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import { runPageChecks, startPrivatePulse, waitFor } from "./harness.mjs";

const shots = process.argv[3];
mkdirSync(shots, { recursive: true });

const pactl = await startPrivatePulse();
const phones = "Phones <b>X</b>";
pactl("load-module", "module-null-sink", "sink_name=speakers", "sink_properties='device.description=\"Speakers\"'");
pactl("load-module", "module-null-sink", "sink_name=phones", `sink_properties='device.description="${phones}"'`);
pactl("load-module", "module-sine-source", "source_name=mic", "rate=48000", "frequency=440");
pactl("set-default-sink", "speakers");

await runPageChecks(process.argv[2], async ({ client, check, openBrowser }) => {
  const { url, token } = await client.info;
  const browser = await openBrowser();
  const tab = await (await browser.newContext({ viewport: { width: 1180, height: 760 } })).newPage();

  // The devices are chosen where the user chooses them.
  await tab.goto(`${url}/w/main/index.html?token=${token}#/devices`);
  await tab.locator("[data-screen=devices]").waitFor();
  await tab.click("[data-action=refresh-devices]");
  // The lists arrive from the blocking pool: read them once they are drawn.
  await tab.locator("#devices-microphone .device-name").first().waitFor();
  const mic = (await tab.locator("#devices-microphone .device-name").allTextContents())[0];
  await tab.locator(`#devices-headphones [data-device="${phones}"] [data-action=use-headphones]`).click();
  await waitFor(() => client.readSettings().headphoneDeviceName === phones, "the stored headphones");
  await tab.locator(`#devices-microphone [data-device="${mic}"] [data-action=use-microphone]`).click();
  await waitFor(() => client.readSettings().micDeviceName === mic, "the stored microphone");

  await tab.click("nav [data-nav=check]");
  await tab.locator("[data-screen=check]").waitFor();
  const section = (id) => tab.locator(`#check-${id}`);
  const message = (id) => section(id).locator("[data-check-message]");

  await check("the headphone chime counts down and completes, the name shown as text", async () => {
    await section("headphones").locator("[data-action=play-headphones]").click();
    await waitFor(async () => (await message("headphones").count()) > 0, "the running text");
    assert.equal(await message("headphones").textContent(), `测试音正在通过 ${phones} 播放`);
    assert.equal(await message("headphones").locator("b").count(), 0);
    await section("headphones").locator("[data-remaining]").waitFor();
    assert.match(await section("headphones").locator("[data-remaining]").textContent(), /^剩余 \d\.\d 秒$/);
    await tab.evaluate(() => document.fonts.ready);
    await tab.screenshot({ path: join(shots, "check.png") });
    await waitFor(async () => (await message("headphones").textContent()) === "测试音播放完成，请确认是否从所选设备听到",
      "the completed text");
    assert.equal(await section("headphones").locator("[data-state]").getAttribute("data-state"), "completed");
  });

  await check("the cable route is refused until the cable is set up", async () => {
    await section("cable").locator("[data-action=play-cable]").click();
    await waitFor(async () => (await message("cable").count()) > 0, "the refusal");
    assert.equal(await message("cable").textContent(), "VB-CABLE 尚未完成安装和监听配置，请先完成上一步。");
  });

  await check("the microphone is heard back with its level until stopped", async () => {
    await section("microphone").locator("[data-action=start-monitor]").click();
    await waitFor(async () => (await message("microphone").count()) > 0, "the running text");
    assert.equal(await message("microphone").textContent(), `正在通过 ${phones} 回听`);
    const meter = section("microphone").locator("[role=meter]");
    await waitFor(async () => Number(await meter.getAttribute("aria-valuenow")) > 50, "a level from the tone");
    await section("microphone").locator("[data-action=stop-check]").click();
    await waitFor(async () => (await message("microphone").textContent()) === "麦克风回听已停止", "the stopped text");
    assert.equal(await meter.count(), 0);
  });

  await check("the game-audio picker lists a playing window with its icon and keeps the choice", async () => {
    const helper = spawn(process.argv[4], ["<i>Arena</i> 对局", "440"], { stdio: ["ignore", "pipe", "inherit"] });
    try {
      await new Promise((resolve, reject) => {
        helper.stdout.once("data", resolve);
        helper.once("exit", (code) => reject(new Error(`the tone window ended (${code})`)));
      });
      const picker = section("game-audio");
      const item = picker.locator(`[data-pid="${helper.pid}"]`);
      await waitFor(async () => {
        await picker.locator("[data-action=refresh-sources]").click();
        await picker.locator("[data-action=refresh-sources]:not([disabled])").waitFor();
        return (await item.count()) > 0;
      }, "the helper in the list");
      assert.equal(await item.locator("[data-source-title]").textContent(), "<i>Arena</i> 对局");
      assert.equal(await item.locator("i").count(), 0);
      assert.equal(await item.locator("[data-source-process]").textContent(), `tsr-tone-window · 进程 ${helper.pid}`);
      // An inner locator of `has` is matched inside the row, so it names no ancestor.
      const row = picker.locator("li", { has: tab.locator(`[data-pid="${helper.pid}"]`) });
      assert.match(await row.locator("img").getAttribute("src"), /^data:image\/png;base64,/);
      assert.ok(await row.locator("img").evaluate((img) => img.complete && img.naturalWidth === 32));
      await row.locator("[data-action=choose-source]").click();
      assert.equal(await row.getAttribute("data-chosen"), "true");
      assert.equal(await picker.locator("[data-chosen]").count(), 1);
      await row.scrollIntoViewIfNeeded();
      await tab.screenshot({ path: join(shots, "check-game-audio.png") });
    } finally {
      helper.kill("SIGKILL");
    }
  });
});
