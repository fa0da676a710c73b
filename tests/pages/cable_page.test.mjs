// The 虚拟声卡 screen in Chromium against the real client, whose sound
// server is a private PulseAudio with speakers, a microphone and the virtual
// cable, and whose registry, folders, sound-server start-up lines and restart
// command are the test's own: the screen follows the program's next step
// (waiting while it verifies, choosing a playback device, installing with the
// vendor's set-up program laid out beside the client, uninstalling,
// restarting) and shows the program's sentences and refusals as given.
//   node cable_page.test.mjs PATH/TO/tessarin-client SHOTS_DIR
import assert from "node:assert/strict";
import { existsSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import {
  clientLog, invokeOnPage, keepSockets, patience, privateSoundServer, recordTraffic, runPageChecks, waitFor,
} from "./harness.mjs";

const shots = process.argv[3];
mkdirSync(shots, { recursive: true });

const root = mkdtempSync(join(tmpdir(), "tsr-cable-page-"));
const pactl = await privateSoundServer(root);
const rebooted = join(root, "rebooted");
Object.assign(process.env, {
  TESSARIN_ROAMINGAPPDATA: join(root, "roaming"),
  TESSARIN_REGISTRY_MACHINE: join(root, "hklm"),
  TESSARIN_REGISTRY_USER: join(root, "hkcu"),
  TESSARIN_REBOOT_COMMAND: `touch ${rebooted}`,
  TESSARIN_SYSCONFDIR: join(root, "etc"),
});
const cable = 'tessarin.matching_device_id="VBAudioVACWDM"';
pactl("load-module", "module-null-sink", "sink_name=speakers", "sink_properties='device.description=\"Speakers\"'");
pactl("load-module", "module-null-source", "source_name=mic", "description=Microphone");
const cableModules = [
  pactl("load-module", "module-null-sink", "sink_name=vb_cable_input",
    `sink_properties='device.description="CABLE Input" ${cable} tessarin.jack_subtype="{DFF21CE1-F70F-11D0-B917-00A0C9223196}"'`),
  pactl("load-module", "module-remap-source", "master=vb_cable_input.monitor", "source_name=vb_cable_output",
    `source_properties='device.description="CABLE Output" ${cable}'`),
];
pactl("set-default-sink", "speakers");
pactl("set-default-source", "mic");
const listening = () => pactl("list", "sink-inputs").includes('tessarin.listen_source = "vb_cable_output"');

await runPageChecks(process.argv[2], async ({ client, check, openBrowser }) => {
  const { url, token } = await client.info;
  const browser = await openBrowser();
  const tab = await (await browser.newContext({ viewport: { width: 1180, height: 760 } })).newPage();
  const message = tab.locator("[data-cable-message]");
  const nextAction = () => message.getAttribute("data-next-action");
  // The program's ids behind the words the details show.
  const evidenceCodes = () =>
    tab.locator("[data-cable-list=evidence] li").evaluateAll((items) => items.flatMap((i) => JSON.parse(i.dataset.codes)));
  const lastToast = async (kind) => {
    const toast = tab.locator(`.toast-${kind} .toast-text`).last();
    await toast.waitFor();
    return toast.textContent();
  };

  await tab.goto(`${url}/w/main/index.html?token=${token}#/cable`);
  await tab.locator("[data-screen=cable]").waitFor();

  await check("a cable without listening is configured while the screen asks every 2 s", async () => {
    await message.waitFor();
    await waitFor(async () => (await nextAction()) === "none", "the finished configuration");
    assert.equal(await message.textContent(), "VB-Cable 已安装，监听已自动配置。");
    assert.ok(listening(), "CABLE Output listens");
    await tab.click("[data-action=cable-details]");
    assert.deepEqual(await evidenceCodes(), ["endpoint:CABLE Input", "endpoint:CABLE Output"]);
    assert.deepEqual(await tab.locator("[data-cable-list=evidence] li").allTextContents(),
      ["音频端点（CABLE Input）", "音频端点（CABLE Output）"]);
    assert.equal(await tab.locator("[data-cable-state]").getAttribute("data-cable-state"), "ready");
    await tab.evaluate(() => document.fonts.ready);
    await tab.screenshot({ path: join(shots, "cable.png") });
  });

  await check("listening into the cable itself asks for a playback device, and the choice finishes it", async () => {
    pactl("set-default-sink", "vb_cable_input");
    await tab.click("[data-action=cable-check]");
    await waitFor(async () => (await nextAction()) === "select_render", "the playback choice");
    assert.deepEqual(await tab.locator("[data-cable-render] .device-name").allTextContents(), ["Speakers"]);
    await tab.screenshot({ path: join(shots, "cable-select-render.png") });
    await tab.click("[data-render=Speakers] [data-action=cable-use-render]");
    await waitFor(async () => (await nextAction()) === "none", "the finished configuration");
    assert.equal(pactl("get-default-sink"), "speakers");
  });

  await check("without the cable, installing runs the vendor's program and finishes the configuration", async () => {
    for (const id of [...cableModules].reverse()) pactl("unload-module", id);
    await tab.click("[data-action=cable-check]");
    await waitFor(async () => (await nextAction()) === "install", "the install offer");
    assert.equal(await message.textContent(), "尚未安装可用的标准 VB-Cable。");
    await tab.click("[data-action=cable-install]");
    // The client will not start the vendor's program while one runs anywhere
    // on the machine, and other tests of the suite run theirs: the screen then
    // says so and offers the install again, which is pressed again, as a
    // player would.
    let seen = "";
    let pressed = Date.now();
    await waitFor(
      async () => {
        const action = await nextAction();
        seen = `${action}: ${await message.textContent()}`;
        if (action === "install" && Date.now() - pressed > 5000) {
          await tab.click("[data-action=cable-install]");
          pressed = Date.now();
        }
        return action === "none";
      },
      "the installed and configured cable",
      2 * patience,
    ).catch((e) => {
      throw new Error(`${e.message} (the screen said ${seen})`);
    });
    assert.equal(await message.textContent(), "VB-Cable 已安装，监听已自动配置。");
    assert.ok(listening(), "CABLE Output listens");
    assert.equal(pactl("get-default-sink"), "speakers");
    assert.ok(existsSync(join(root, "etc", "pulse", "default.pa.d", "tessarin-media-0000.pa")), "the driver's start-up lines");
    const evidence = await evidenceCodes();
    assert.ok(evidence.includes("pnp_hardware_id:VBAudioVACWDM"), evidence.join(", "));
  });

  await check("uninstalling runs the vendor's uninstaller, which leaves only its own key", async () => {
    await tab.click("[data-action=cable-uninstall]");
    await tab.click("[data-action=cable-confirm]");
    await waitFor(async () => (await nextAction()) === "install", "the absent cable");
    assert.equal(await tab.locator("[data-cable-state]").getAttribute("data-cable-state"), "absent");
    assert.deepEqual(await evidenceCodes(), ["vendor_key:32", "vendor_key:64", "vendor_key:native"]);
    // Shown in words, once, with no raw id and no word of where the program looked.
    assert.deepEqual(await tab.locator("[data-cable-list=evidence] li").allTextContents(), ["厂商记录"]);
    assert.ok(!pactl("list", "short", "sinks").includes("vb_cable_input"));
    await tab.screenshot({ path: join(shots, "cable-uninstalled.png") });
  });

  const markerFile = join(client.local, "games.tessarin.client", "audio-install.pending.json");
  await check("after a removal the screen restarts the machine once confirmed", async () => {
    const created = Math.floor(Date.now() / 1000);
    writeFileSync(markerFile, JSON.stringify({ version: 3, phase: "waiting_reboot_after_uninstall", created_unix: created }));
    await tab.click("[data-action=cable-check]");
    await waitFor(async () => (await nextAction()) === "reboot_after_uninstall", "the restart offer");
    assert.equal(await message.textContent(), "旧版 VB-Cable 已清理，请重启电脑；登录后客户端会自动续装。");
    await tab.click("[data-action=cable-reboot]");
    await tab.click("[data-action=cable-confirm]");
    assert.equal(await lastToast("info"), "已请求重启电脑");
    assert.ok(existsSync(rebooted), "the restart command ran");
    assert.ok(existsSync(join(root, "roaming", "autostart", "games.tessarin.client-recovery.desktop")), "the client starts again at log-on");
  });

  await check("uninstalling abandons a pending repair: no marker and no start at log-on", async () => {
    await tab.click("[data-action=cable-uninstall]");
    await tab.click("[data-action=cable-confirm]");
    await waitFor(async () => (await nextAction()) === "install", "the absent cable");
    assert.ok(!existsSync(markerFile));
    assert.ok(!existsSync(join(root, "roaming", "autostart", "games.tessarin.client-recovery.desktop")));
  });

  await check("a status whose settings cannot be saved shows that failure, and checking again brings the status", async () => {
    const context = await browser.newContext({ viewport: { width: 1180, height: 760 } });
    await keepSockets(context);
    const page = await context.newPage();
    const { traffic, watch } = recordTraffic();
    watch(page, "second");
    await page.goto(`${url}/w/main/index.html?token=${token}#/cable`);
    await page.locator("[data-cable-message]").waitFor();
    // With the cable gone, a check clears the listening step's flags, which
    // saves the settings; a folder where the save writes makes it fail. The
    // page's start-up checks the cable twice (its bootstrap and the screen's
    // own check, which often answers last): the flags are saved once every
    // command it sent is answered.
    await waitFor(() => {
      const answered = new Set(traffic.filter((t) => t.got).map((t) => t.got.id));
      return traffic.filter((t) => t.sent).every((t) => answered.has(t.sent.id));
    }, "the page's start-up commands answered");
    const blocked = `${client.settingsFile()}.tmp`;
    // A check either tab makes meanwhile (a late device change sets one off)
    // clears the flags while the save still works: they are saved again
    // until they hold with the folder in place, after which no save works.
    await waitFor(async () => {
      rmSync(blocked, { recursive: true, force: true });
      const settings = await invokeOnPage(page, "get_settings");
      await invokeOnPage(page, "save_settings", { settings: { ...settings, tutorialListenDone: true, tutorialCableCheckDone: true } });
      mkdirSync(blocked);
      const saved = client.readSettings();
      return saved.tutorialListenDone && saved.tutorialCableCheckDone;
    }, "the flags saved with the save blocked");
    try {
      await page.reload();
      const failure = page.locator("[data-cable-error]");
      await failure.waitFor();
      // Said in words; the step, the file and the system's own text are in the log.
      assert.equal(await failure.locator("[role=alert]").textContent(), "设置保存失败：这里是一个文件夹，不是文件。");
      assert.match(clientLog(client), /settings_save_failed remove the old \S*settings\.json\.tmp: Is a directory/);
      assert.equal(await page.locator("[data-cable-checking]").count(), 0, "no check under way");
      assert.equal(await page.locator("[data-cable-message]").count(), 0);
      await page.screenshot({ path: join(shots, "cable-save-failed.png") });
    } finally {
      rmSync(blocked, { recursive: true, force: true });
    }
    await page.click("[data-action=cable-check-again]");
    await waitFor(async () => (await page.locator("[data-cable-message]").getAttribute("data-next-action")) === "install",
      "the absent cable's status");
    assert.equal(await page.locator("[data-cable-error]").count(), 0);
    assert.equal(client.readSettings().tutorialListenDone, false);
    await context.close();
  });
});
