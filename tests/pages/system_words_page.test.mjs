// What a system said, as the screens say it: in Chinese, with the system's
// own text only in the client's log. The real client on a private sound
// server with a microphone whose identity the endpoint layer cannot tell,
// recovery markers of the virtual cable holding failure causes as the
// system gave them (an older client's files hold them so too), and a restart
// command that refuses. The same
// flow runs in Chromium over the loopback transport and in the real GTK
// window with its WebKit view.
//   node system_words_page.test.mjs PATH/TO/tessarin-client SHOTS_DIR
import assert from "node:assert/strict";
import { mkdirSync, mkdtempSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { checks, clientLog, privateSoundServer, waitFor, withClient } from "./harness.mjs";
import { chromiumUi, hasWebDriver, startWebKitClient } from "./webkit.mjs";

const [program, shots] = process.argv.slice(2);
mkdirSync(shots, { recursive: true });

const root = mkdtempSync(join(tmpdir(), "tsr-system-words-"));
const pactl = await privateSoundServer(root);
Object.assign(process.env, {
  TESSARIN_REGISTRY_MACHINE: join(root, "hklm"),
  TESSARIN_REGISTRY_USER: join(root, "hkcu"),
  TESSARIN_ROAMINGAPPDATA: join(root, "roaming"),
  // The restart is refused: the command ends with code 1.
  TESSARIN_REBOOT_COMMAND: "false",
});
pactl("load-module", "module-null-sink", "sink_name=headphones", "sink_properties='device.description=\"Headphones\"'");
pactl("load-module", "module-null-source", "source_name=mic", "description=Microphone");
// Described by the endpoint layer's keys, but with no identity to read: the
// layer finds no device it is connected to.
pactl("load-module", "module-remap-source", "master=headphones.monitor", "source_name=odd_mic",
  "source_properties='device.description=\"Odd Mic\" tessarin.device_desc=\"Odd Mic\"'");

// Words of a system or of the program's machinery: English words, an
// HRESULT, a code.
const MACHINE_WORDS = /[A-Za-z]{3,}|0x[0-9a-f]{8}|[a-z]+_[a-z_]+/i;
const IDENTITY = "读不到设备连接的声卡（找不到这个设备）";

// Failure causes as the marker keeps them, and what the details say.
const STORED = [
  ["install_launch_failed:Permission denied", "安装程序未能启动（没有权限访问这个文件或文件夹）"],
  ["manual_launch_failed:create /var/lib/tessarin/processes: No space left on device", "官方安装工具未能启动（磁盘空间不足）"],
  ["install_not_detected:exit=Some(1)", "安装后仍未检测到虚拟声卡（安装程序的退出码：1）"],
  ["install_not_detected:exit=None", "安装后仍未检测到虚拟声卡（没有记下安装程序的退出码）"],
  ["installer_poll_failed:/proc: Too many open files in system", "无法查询安装程序的状态（打开的文件太多）"],
  // A cause we have no words for is left out of the sentence.
  ["runonce_registration_failed:the run key could not be opened", "无法登记重启后继续安装"],
  ["setup_skipped:residue", "安装工具被跳过（有残留）"],
];

// The devices screen and the cable screen's details in `ui` (either engine),
// with the client's local data folder `local`; `log` reads the client's log.
async function screensSayItInWords(runner, ui, local, log, engine) {
  // WebKit's WebDriver waits for a frame to be drawn for its screenshot, and
  // a view that has nothing new to draw may draw none: the shots are Chromium's.
  const shot = (name) => (engine === "chromium" ? ui.screenshot(join(shots, `system-words-${name}.png`)) : null);
  await runner.check(`${engine}: the microphone of unknown identity says why in words`, async () => {
    await ui.goto("devices");
    const row = "[data-device='Odd Mic'] [data-identity-error]";
    await ui.waitFor(row);
    assert.equal(await ui.text(row), `无法确认设备身份：${IDENTITY}`);
    const raw = await ui.attribute(row, "data-identity-error");
    assert.match(raw, /^Core Audio topology: .*\(0x80070490\)$/);
    await waitFor(() => log().includes(`system_text_shown ${raw}`), "the layer's own text in the log");
    await shot("devices");
  });

  const marker = join(local, "games.tessarin.client", "audio-install.pending.json");
  mkdirSync(join(local, "games.tessarin.client"), { recursive: true });
  await runner.check(`${engine}: the cable's stored failure causes read in words`, async () => {
    await ui.goto("cable");
    await ui.click("[data-action=cable-details]");
    for (const [stored, said] of STORED) {
      writeFileSync(marker, JSON.stringify({ version: 3, phase: "manual_required", created_unix: Math.floor(Date.now() / 1000), last_error: stored }));
      // A press while a check runs is not taken: pressed again until one is.
      let pressed = 0;
      await waitFor(async () => {
        if ((await ui.attribute("[data-cable-last-error]", "data-cable-last-error")) === stored) return true;
        if (Date.now() - pressed > 2000 && (await ui.attribute("[data-action=cable-check]", "disabled")) === null) {
          pressed = Date.now();
          await ui.click("[data-action=cable-check]");
        }
        return false;
      }, `the stored ${stored}`);
      assert.equal(await ui.text("[data-cable-last-error]"), said, stored);
    }
    // The check met the microphone of unknown identity.
    const problems = await ui.text("[data-cable-list=errors]");
    assert.ok(problems.includes(`有音频端点无法确认身份：${IDENTITY}`), problems);
    const details = await ui.text(".cable-details");
    assert.doesNotMatch(details.replace(/VB-Cable/g, ""), MACHINE_WORDS);
    // The page hands the raw text to the log after it drew the sentence.
    await waitFor(() => /system_text_shown Permission denied/.test(log()), "the raw cause in the log");
    await shot("cable");
  });

  await runner.check(`${engine}: a refused restart says the command's exit code in words`, async () => {
    writeFileSync(marker, JSON.stringify({ version: 3, phase: "waiting_reboot_after_uninstall", created_unix: Math.floor(Date.now() / 1000) }));
    await ui.click("[data-action=cable-check]");
    await ui.click("[data-action=cable-reboot]");
    await ui.click("[data-action=cable-confirm]");
    assert.equal(await ui.text(".toast-error .toast-text"), "Windows 拒绝重启请求：程序结束时返回了错误码 1");
    await waitFor(() => /system_text_shown exit code: 1/.test(log()), "the exit code's raw text in the log");
  });
}

const runner = checks();
if (hasWebDriver) {
  const webkit = await startWebKitClient(program);
  try {
    await screensSayItInWords(runner, await webkit.ui(), webkit.local, () => clientLog(webkit), "webkit");
  } finally {
    webkit.stop();
  }
} else {
  console.log("# no X display with WebKitWebDriver: the WebKit checks are left out");
}

await withClient(program, runner, async ({ client, openBrowser }) => {
  const { url, token } = await client.info;
  const browser = await openBrowser();
  const page = await (await browser.newContext({ viewport: { width: 1180, height: 760 } })).newPage();
  await page.goto(`${url}/w/main/index.html?token=${token}#/devices`);
  await screensSayItInWords(runner, chromiumUi(page), client.local, () => clientLog(client), "chromium");
});
runner.finish();
