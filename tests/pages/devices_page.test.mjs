// The devices screen in Chromium against the real client, whose sound server
// is a private PulseAudio with speakers, headphones, a microphone, the
// virtual cable and a device of unknown identity: the pickers mark the
// default, the cable and the identity error (in words), set the system default through
// the program, show its refusal as given, store the chosen devices, and
// follow the sound server's changes without a click.
//   node devices_page.test.mjs PATH/TO/tessarin-client SHOTS_DIR
import assert from "node:assert/strict";
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import { runPageChecks, startPrivatePulse, waitFor } from "./harness.mjs";

const shots = process.argv[3];
mkdirSync(shots, { recursive: true });

const pactl = await startPrivatePulse();
const cable = 'tessarin.matching_device_id="VBAudioVACWDM"';
pactl("load-module", "module-null-sink", "sink_name=speakers", "sink_properties='device.description=\"Speakers\"'");
pactl("load-module", "module-null-sink", "sink_name=headphones", "sink_properties='device.description=\"Headphones\"'");
pactl("load-module", "module-null-sink", "sink_name=vb_cable_input",
  `sink_properties='device.description="CABLE Input" ${cable} tessarin.jack_subtype="{DFF21CE1-F70F-11D0-B917-00A0C9223196}"'`);
pactl("load-module", "module-remap-source", "master=vb_cable_input.monitor", "source_name=vb_cable_output",
  `source_properties='device.description="CABLE Output" ${cable}'`);
// Described by our layer but without any identity key: its identity is unknown.
pactl("load-module", "module-null-sink", "sink_name=odd", "sink_properties='device.description=\"Odd Device\" tessarin.device_desc=\"Odd\"'");
pactl("load-module", "module-null-source", "source_name=mic", "description=Microphone");
pactl("set-default-sink", "speakers");
pactl("set-default-source", "mic");

await runPageChecks(process.argv[2], async ({ client, check, openBrowser }) => {
  const { url, token } = await client.info;
  const browser = await openBrowser();
  const tab = await (await browser.newContext({ viewport: { width: 1180, height: 760 } })).newPage();
  const picker = (id) => tab.locator(`#devices-${id}`);
  const row = (id, name) => picker(id).locator(`[data-device="${name}"]`);
  const rowNames = (id) => picker(id).locator(".device-name").allTextContents();
  const badges = async (id, name) => (await row(id, name).locator("[data-badge]").evaluateAll((els) => els.map((e) => e.dataset.badge)));

  await tab.goto(`${url}/w/main/index.html?token=${token}#/devices`);
  await tab.locator("[data-screen=devices]").waitFor();
  await waitFor(async () => (await rowNames("output")).length === 4, "the output list");

  await check("the pickers list the devices with the default, the cable and an unknown identity", async () => {
    assert.deepEqual(await rowNames("output"), ["Speakers", "Headphones", "CABLE Input", "Odd Device"]);
    assert.deepEqual(await rowNames("headphones"), await rowNames("output"));
    // Monitors are not microphones.
    assert.deepEqual(await rowNames("microphone"), ["CABLE Output", "Microphone"]);
    assert.deepEqual(await badges("output", "Speakers"), ["default"]);
    assert.deepEqual(await badges("output", "CABLE Input"), ["cable"]);
    assert.deepEqual(await badges("microphone", "CABLE Output"), ["cable"]);
    // In words; the layer's own text stays with the row for the log.
    const error = row("output", "Odd Device").locator("[data-identity-error]");
    assert.equal(await error.textContent(), "无法确认设备身份：读不到设备连接的声卡（找不到这个设备）");
    assert.match(await error.getAttribute("data-identity-error"), /^Core Audio topology: .+ \(0x80070490\)$/);
    await tab.evaluate(() => document.fonts.ready);
    await tab.screenshot({ path: join(shots, "devices.png") });
  });

  await check("making the headphones the default moves the system default and the mark", async () => {
    await row("output", "Headphones").locator("[data-action=default-output]").click();
    await waitFor(() => pactl("get-default-sink") === "headphones", "the server's default sink");
    await waitFor(async () => (await badges("output", "Headphones")).includes("default"), "the default mark");
    assert.deepEqual(await badges("output", "Speakers"), []);
  });

  await check("the cable as system default is refused with the program's text", async () => {
    await row("output", "CABLE Input").locator("[data-action=default-output]").click();
    const toast = tab.locator(".toast-error .toast-text").last();
    await toast.waitFor();
    assert.equal(await toast.textContent(), "默认耳机和麦克风必须选择实体设备，不能选择虚拟音频端点。");
    assert.equal(pactl("get-default-sink"), "headphones");
  });

  await check("virtual endpoints are listed but never offered as microphone or headphones", async () => {
    for (const [picker, name, action] of [["microphone", "CABLE Output", "use-microphone"], ["headphones", "CABLE Input", "use-headphones"]]) {
      assert.equal(await row(picker, name).locator(`[data-action=${action}]`).count(), 0, `${picker}: ${name}`);
      assert.equal(await row(picker, name).locator(`[data-refused=${action}]`).textContent(), "虚拟端点，不能选用");
    }
    assert.equal(await row("microphone", "Microphone").locator("[data-action=use-microphone]").count(), 1);
  });

  await check("the chosen headphones and microphone are stored in the settings", async () => {
    await row("headphones", "Headphones").locator("[data-action=use-headphones]").click();
    await waitFor(() => client.readSettings().headphoneDeviceName === "Headphones", "the stored headphones");
    await row("microphone", "Microphone").locator("[data-action=use-microphone]").click();
    await waitFor(() => client.readSettings().micDeviceName === "Microphone", "the stored microphone");
    // The file is written before the reply reaches the page: wait for the marks.
    await waitFor(async () => (await badges("headphones", "Headphones")).includes("chosen"), "the chosen mark");
    await waitFor(async () => (await badges("microphone", "Microphone")).includes("chosen"), "the microphone's mark");
    assert.deepEqual(await badges("microphone", "Microphone"), ["chosen"]);
  });

  await check("a device plugged in or out shows in the lists without a click", async () => {
    const module = pactl("load-module", "module-null-sink", "sink_name=usb_speaker",
      "sink_properties='device.description=\"USB Speaker\"'");
    await waitFor(async () => (await rowNames("headphones")).includes("USB Speaker"), "the new device in the list");
    pactl("unload-module", module);
    await waitFor(async () => !(await rowNames("output")).includes("USB Speaker"), "the device gone from the list");
  });
});
