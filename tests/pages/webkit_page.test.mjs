// The flows that use the engine's own canvas, media, file and clipboard
// machinery (the share card and video saved, the version copied), written
// once and run in both engines: in the client's real GTK window with its
// WebKit view (the engine players see) through WebKit's WebDriver, and in
// Chromium over the loopback transport. A feature that works in one engine
// only fails here. A recording file manager answers on the test's session
// bus (own_keyring.sh gives it one); each engine gets a Downloads folder of
// its own.
//   node webkit_page.test.mjs PATH/TO/tessarin-client PATH/TO/file_manager_recorder SHOTS_DIR
import assert from "node:assert/strict";
import { execFileSync, spawn } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { pathToFileURL } from "node:url";
import { checks, withClient, waitFor } from "./harness.mjs";
import { chromiumUi, hasWebDriver, startWebKitClient } from "./webkit.mjs";

const [program, recorderProgram, shots] = process.argv.slice(2);
if (!hasWebDriver) {
  console.log("no X display with WebKitWebDriver");
  process.exit(77);
}
mkdirSync(shots, { recursive: true });
const root = mkdtempSync(join(tmpdir(), "tsr-webkit-page-"));
const ended = [];
process.on("exit", () => {
  for (const end of ended) end();
  rmSync(root, { recursive: true, force: true });
});

// The file manager, started anew for each engine (a flow ends it).
async function fileManager(name) {
  const callsFile = join(root, `${name}-file-manager.json`);
  const recorder = spawn(recorderProgram, [callsFile], { stdio: "inherit" });
  ended.push(() => recorder.kill("SIGKILL"));
  await waitFor(() => existsSync(callsFile), "the file manager");
  return {
    shownUris: () => JSON.parse(readFileSync(callsFile, "utf8")).flatMap((c) => c.uris),
    async stop() {
      recorder.kill("SIGKILL");
      if (recorder.exitCode === null && recorder.signalCode === null) await new Promise((r) => recorder.on("exit", r));
    },
  };
}

async function flows(ui, { check, downloads, files }) {
  const named = (text) => `${ui.engine}: ${text}`;
  await ui.goto("share");
  await ui.waitFor("[data-screen=share]");

  await check(named("the share card is saved as a PNG, shown in the file manager, with a notice toast"), async () => {
    await ui.click("[data-action=save-image]");
    const saved = join(downloads, "岚音桥-名片.png");
    await ui.waitFor(".toast", { text: `已保存：${saved}` });
    assert.equal(await ui.attribute(".toast", "role"), "status");
    assert.deepEqual([...readFileSync(saved).subarray(0, 8)], [0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]);
    await waitFor(() => files.shownUris().includes(pathToFileURL(saved).href), "the card shown");
    await ui.screenshot(join(shots, `${ui.engine}-share-saved.png`));
  });

  await check(named("a share video is recorded by the engine and saved as a file that plays"), async () => {
    await ui.fill("[data-field=fileName] input", "engine-clip");
    await ui.click("[data-action=save-video]");
    const toast = await ui.text(".toast-text", { text: "engine-clip" });
    const saved = toast.replace(/^已保存：/, "");
    assert.match(saved, /engine-clip\.(webm|mp4)$/);
    const bytes = readFileSync(saved);
    assert.ok(bytes.length > 1000, `${bytes.length} bytes`);
    // Decoded to its end by GStreamer: a broken file fails here.
    execFileSync("gst-launch-1.0", ["-q", "filesrc", `location=${saved}`, "!", "decodebin", "!", "fakesink"], { timeout: 60000 });
    await waitFor(() => files.shownUris().includes(pathToFileURL(saved).href), "the video shown");
  });

  await check(named("without a file manager the card is kept and the toast is a notice"), async () => {
    await files.stop();
    await ui.fill("[data-field=fileName] input", "no-manager");
    await ui.click("[data-action=save-image]");
    await ui.waitFor(".toast.toast-info", { text: "分享图已保存到「下载」文件夹，但无法打开该目录，请手动查看。" });
    assert.equal(await ui.count(".toast.toast-error"), 0);
    assert.ok(existsSync(join(downloads, "no-manager.png")));
  });

  await check(named("the version line is copied to the clipboard that other programs read"), async () => {
    await ui.goto("about");
    await ui.waitFor("[data-screen=about] [data-fact=version]");
    await waitFor(() => ui.evaluate(() => document.querySelector("[data-action=copy-version]")?.disabled === false), "the identity");
    await ui.click("[data-action=copy-version]");
    await ui.waitFor(".toast-info .toast-text", { text: "已复制到剪贴板" });
    const copied = execFileSync("xclip", ["-o", "-selection", "clipboard"], { encoding: "utf8", timeout: 60000 });
    assert.match(copied, /^岚音桥 3\.7\.0（(普通版|主播版)）· 网页运行环境：/);
  });

  await check(named("a start refused for want of a login opens the sign-in form"), async () => {
    await ui.goto("translate");
    await ui.click("[data-action=start-translation]");
    assert.equal(await ui.text("[data-testid=translation-refusal]"), "请先登录：登录后才能连接翻译服务。");
    await ui.click("[data-action=to-sign-in]");
    await ui.waitFor("[data-testid=start-card] [data-testid=sign-in]");
  });
}

function downloadsFor(engine) {
  const folder = join(root, `${engine}-Downloads`);
  mkdirSync(folder);
  return folder;
}

const runner = checks();

// The real window.
{
  const downloads = downloadsFor("webkit");
  const files = await fileManager("webkit");
  const client = await startWebKitClient(program, { env: { TESSARIN_DOWNLOADS: downloads } });
  try {
    await flows(await client.ui(), { check: runner.check, downloads, files });
  } catch (error) {
    runner.fail(error);
  } finally {
    client.stop();
  }
}

// Chromium over the loopback transport.
{
  const downloads = downloadsFor("chromium");
  const files = await fileManager("chromium");
  process.env.TESSARIN_DOWNLOADS = downloads;
  await withClient(program, runner, async ({ client, openBrowser }) => {
    const { url, token } = await client.info;
    const browser = await openBrowser();
    const tab = await (await browser.newContext({ viewport: { width: 1180, height: 760 } })).newPage();
    await tab.goto(`${url}/w/main/index.html?token=${token}`);
    await flows(chromiumUi(tab), { check: runner.check, downloads, files });
  });
}
runner.finish();
