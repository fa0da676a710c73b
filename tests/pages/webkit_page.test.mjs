// The flows that use the engine's own canvas, media, file and clipboard
// machinery (the share card and video saved, the version copied), run in the
// client's real GTK window with its WebKit view (the
// engine players see) through WebKit's WebDriver: a feature that works only
// in Chromium fails here. A recording file manager answers on the test's
// session bus (own_keyring.sh gives it one); Downloads is a folder of its own.
//   node webkit_page.test.mjs PATH/TO/tessarin-client PATH/TO/file_manager_recorder SHOTS_DIR
import assert from "node:assert/strict";
import { execFileSync, spawn } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { pathToFileURL } from "node:url";
import { checks, waitFor } from "./harness.mjs";
import { hasWebDriver, startWebKitClient } from "./webkit.mjs";

const [program, recorderProgram, shots] = process.argv.slice(2);
if (!hasWebDriver) {
  console.log("no X display with WebKitWebDriver");
  process.exit(77);
}
mkdirSync(shots, { recursive: true });
const root = mkdtempSync(join(tmpdir(), "tsr-webkit-page-"));
const downloads = join(root, "Downloads");
mkdirSync(downloads);

const callsFile = join(root, "file-manager.json");
const recorder = spawn(recorderProgram, [callsFile], { stdio: "inherit" });
process.on("exit", () => {
  recorder.kill("SIGKILL");
  rmSync(root, { recursive: true, force: true });
});
await waitFor(() => existsSync(callsFile), "the file manager");
const shownUris = () => JSON.parse(readFileSync(callsFile, "utf8")).flatMap((c) => c.uris);

const runner = checks();
const client = await startWebKitClient(program, { env: { TESSARIN_DOWNLOADS: downloads } });
try {
  const ui = await client.ui();
  await ui.goto("share");
  await ui.waitFor("[data-screen=share]");

  await runner.check("the share card is saved as a PNG, shown in the file manager, with a notice toast", async () => {
    await ui.click("[data-action=save-image]");
    const saved = join(downloads, "岚音桥-名片.png");
    await ui.waitFor(".toast", { text: `已保存：${saved}` });
    assert.equal(await ui.attribute(".toast", "role"), "status");
    assert.deepEqual([...readFileSync(saved).subarray(0, 8)], [0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]);
    await waitFor(() => shownUris().includes(pathToFileURL(saved).href), "the card shown");
    await ui.screenshot(join(shots, "webkit-share-saved.png"));
  });

  await runner.check("a share video is recorded by the engine and saved as a file that plays", async () => {
    await ui.fill("[data-field=fileName] input", "webkit-clip");
    await ui.click("[data-action=save-video]");
    await ui.waitFor("[data-action=save-video]", { text: "正在录制分享视频" });
    const toast = await ui.text(".toast-text", { text: "webkit-clip" });
    const saved = toast.replace(/^已保存：/, "");
    assert.match(saved, /webkit-clip\.(webm|mp4)$/);
    const bytes = readFileSync(saved);
    assert.ok(bytes.length > 1000, `${bytes.length} bytes`);
    // Decoded to its end by GStreamer: a broken file fails here.
    execFileSync("gst-launch-1.0", ["-q", "filesrc", `location=${saved}`, "!", "decodebin", "!", "fakesink"], { timeout: 60000 });
  });

  await runner.check("without a file manager the card is kept and the toast is a notice", async () => {
    recorder.kill("SIGKILL");
    await new Promise((r) => recorder.on("exit", r));
    await ui.fill("[data-field=fileName] input", "no-manager");
    await ui.click("[data-action=save-image]");
    await ui.waitFor(".toast.toast-info", { text: "分享图已保存到「下载」文件夹，但无法打开该目录，请手动查看。" });
    assert.equal(await ui.count(".toast.toast-error"), 0);
    assert.ok(existsSync(join(downloads, "no-manager.png")));
  });

  await runner.check("the version line is copied to the clipboard that other programs read", async () => {
    await ui.goto("about");
    await ui.waitFor("[data-screen=about] [data-fact=version]");
    await waitFor(() => ui.evaluate(() => document.querySelector("[data-action=copy-version]")?.disabled === false), "the identity");
    await ui.click("[data-action=copy-version]");
    await ui.waitFor(".toast-info .toast-text", { text: "已复制到剪贴板" });
    const copied = execFileSync("xclip", ["-o", "-selection", "clipboard"], { encoding: "utf8", timeout: 60000 });
    assert.match(copied, /^岚音桥 3\.7\.0（(普通版|主播版)）· 网页运行环境：/);
  });
} catch (error) {
  runner.fail(error);
} finally {
  client.stop();
}
runner.finish();
