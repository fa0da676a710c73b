// 分享 and 赛事 against the real client: a share card saved as PNG and as a
// recorded WebM into a Downloads folder of the test's own, each shown by a
// recording file manager on a session bus of the test's own (and the saved
// file kept, with the program's message, when there is none); the schedule
// from the stand-in's statistics site, an empty reply as an empty state, and
// a fetch still held cancelled when the screen is left.
//   node share_esports_page.test.mjs PATH/TO/tessarin-client PATH/TO/file_manager_recorder SHOTS_DIR
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { pathToFileURL } from "node:url";
import { recordTraffic, runPageChecks, startStandinOnBackendPort, waitFor } from "./harness.mjs";

const [program, recorderProgram, shots] = process.argv.slice(2);
mkdirSync(shots, { recursive: true });
const root = mkdtempSync(join(tmpdir(), "tsr-share-page-"));
const downloads = join(root, "Downloads");
mkdirSync(downloads);
process.env.TESSARIN_DOWNLOADS = downloads;

// A session bus of this test's own, for the client and the file manager.
const bus = spawn("dbus-daemon", ["--session", "--nofork", "--print-address=1"], { stdio: ["ignore", "pipe", "inherit"] });
let address = "";
bus.stdout.on("data", (d) => (address += d));
await waitFor(() => address.includes("\n"), "the session bus");
process.env.DBUS_SESSION_BUS_ADDRESS = address.trim();
const callsFile = join(root, "file-manager.json");
let recorder = spawn(recorderProgram, [callsFile], { stdio: "inherit" });
process.on("exit", () => {
  recorder.kill("SIGKILL");
  bus.kill("SIGKILL");
  rmSync(root, { recursive: true, force: true });
});
await waitFor(() => existsSync(callsFile), "the file manager");
const shownUris = () => JSON.parse(readFileSync(callsFile, "utf8")).flatMap((c) => c.uris);

const control = await startStandinOnBackendPort(0);
process.env.TESSARIN_TEST_CONNECT_TO = `stats.esports.test:443:127.0.0.1:${control.port}`;

await runPageChecks(program, async ({ client, check, openBrowser }) => {
  const { url, token } = await client.info;
  const browser = await openBrowser();
  const tab = await (await browser.newContext({ viewport: { width: 1180, height: 760 } })).newPage();
  const { traffic, watch } = recordTraffic();
  watch(tab, "main");
  await tab.goto(`${url}/w/main/index.html?token=${token}#/share`);
  const share = tab.locator("[data-screen=share]");
  await share.waitFor();
  const toast = (text) => tab.locator(".toast", { hasText: text });

  await check("the card is saved as a PNG in Downloads, numbered the second time, and shown", async () => {
    await share.locator("[data-action=save-image]").click();
    const first = join(downloads, "岚音桥-名片.png");
    await toast(`已保存：${first}`).waitFor();
    assert.deepEqual([...readFileSync(first).subarray(0, 8)], [0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]);
    await share.locator("[data-action=save-image]").click();
    const second = join(downloads, "岚音桥-名片 (1).png");
    await toast(`已保存：${second}`).waitFor();
    await waitFor(() => shownUris().length === 2, "two ShowItems calls");
    assert.deepEqual(shownUris(), [pathToFileURL(first).href, pathToFileURL(second).href]);
    await tab.screenshot({ path: join(shots, "share-saved.png") });
  });

  await check("a recorded WebM of the card is saved under the typed name", async () => {
    await share.locator("[data-field=fileName] input").fill("战绩 : 今晚");
    await share.locator("[data-action=save-video]").click();
    const saved = join(downloads, "战绩  今晚.webm");
    await toast(`已保存：${saved}`).waitFor();
    const bytes = readFileSync(saved);
    assert.deepEqual([...bytes.subarray(0, 4)], [0x1a, 0x45, 0xdf, 0xa3]);
    assert.ok(bytes.length > 1000, `${bytes.length} bytes`);
    await waitFor(() => shownUris().includes(pathToFileURL(saved).href), "the video shown");
  });

  await check("without a file manager the file is kept and the program says so", async () => {
    recorder.kill("SIGKILL");
    await new Promise((r) => recorder.on("exit", r));
    await share.locator("[data-field=fileName] input").fill("no-manager");
    await share.locator("[data-action=save-image]").click();
    // The file is saved: a notice, not an error.
    await tab.locator(".toast.toast-info", { hasText: "分享图已保存到「下载」文件夹，但无法打开该目录，请手动查看。" }).waitFor();
    assert.ok(readdirSync(downloads).includes("no-manager.png"));
  });

  await check("the schedule comes from the statistics site", async () => {
    await tab.click("nav [data-nav=esports]");
    const screen = tab.locator("[data-screen=esports]");
    await screen.locator("[data-esports-matches]").waitFor();
    const rows = await screen.locator(".esports-match .esports-teams").allTextContents();
    assert.deepEqual(rows, ["晨星 对 北风", "赤焰 对 远山"]);
    // Upcoming on whatever day the test runs: tomorrow's matches, as the page writes their times.
    const tomorrow = new Date(Date.now() + 86400000).toISOString().slice(0, 10);
    const shown = (at) => new Date(at).toLocaleString("zh-CN", { month: "long", day: "numeric", hour: "2-digit", minute: "2-digit" });
    assert.deepEqual(await screen.locator(".esports-match .esports-time").allTextContents(),
      [shown(`${tomorrow}T11:00:00Z`), shown(`${tomorrow}T14:30:00Z`)]);
    const requests = (await control("GET", "/__control/requests")).filter((r) => r.path === "/esports/schedule");
    assert.equal(requests.at(-1).headers.host, "stats.esports.test");
    await tab.screenshot({ path: join(shots, "esports-schedule.png") });
  });

  await check("an empty reply shows the empty state", async () => {
    await tab.click("nav [data-nav=share]");
    await control("POST", "/__control/script", { method: "GET", path: "/esports/schedule", status: 404, body: "" });
    await tab.click("nav [data-nav=esports]");
    await tab.locator("[data-esports-empty]").waitFor();
    assert.equal(await tab.locator("[data-esports-empty]").textContent(), "暂无赛事安排。");
  });

  await check("leaving the screen cancels a fetch still running", async () => {
    await tab.click("nav [data-nav=share]");
    await control("POST", "/__control/script", { method: "GET", path: "/esports/schedule", hold: true });
    const before = (await control("GET", "/__control/requests")).length;
    await tab.click("nav [data-nav=esports]");
    await tab.locator("[data-esports-loading]").waitFor();
    await waitFor(async () => (await control("GET", "/__control/requests")).length > before, "the held request");
    await tab.click("nav [data-nav=share]");
    const fetches = traffic.filter((t) => t.sent?.cmd === "esports_fetch").map((t) => t.sent.id);
    const last = fetches.at(-1);
    const reply = await waitFor(() => traffic.find((t) => t.got?.id === last), "the held fetch's reply");
    assert.equal(reply.got.err, "赛事数据请求已取消。");
    assert.ok(traffic.some((t) => t.sent?.cmd === "esports_cancel_requests"));
    await control("POST", "/__control/release", { path: "/esports/schedule" });
  });
});
