// The translation screen against the real client, the stand-in service on
// the client's built-in back-end address (127.0.0.1:38443, in a network
// namespace of its own, see run_in_private_network.sh) and a private sound
// server: starting without a login shows the refusal; signed in, with a
// microphone, headphones and a push-to-talk key saved, the start reaches
// "running", F8 held on the display opens a spoken turn, and the stop comes
// back "idle" with the overlay hidden and the push-to-talk poller gone.
//   node translate_page.test.mjs PATH/TO/tessarin-client SHOTS_DIR
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { hasKeySource, privateSoundServer, runPageChecks, startStandinOnBackendPort, waitFor } from "./harness.mjs";

const shots = process.argv[3];
mkdirSync(shots, { recursive: true });

const pactl = await privateSoundServer(mkdtempSync(join(tmpdir(), "tsr-pulse-translate-")));
pactl("load-module", "module-null-sink", "sink_name=headphones", "sink_properties='device.description=\"Headphones\"'");
pactl("load-module", "module-null-source", "source_name=mic", "description=Microphone");
pactl("set-default-sink", "headphones");

const control = await startStandinOnBackendPort();

const ACCOUNT = "player@example.com";
const PASSWORD = "correct-horse-1";
await control("POST", "/__control/users", { account: ACCOUNT, password: PASSWORD, role: "user" });

// Threads of the client process by name.
function threadNames(pid) {
  const dir = `/proc/${pid}/task`;
  return existsSync(dir) ? readdirSync(dir).map((t) => { try { return readFileSync(`${dir}/${t}/comm`, "utf8").trim(); } catch { return ""; } }) : [];
}

await runPageChecks(process.argv[2], async ({ client, check, openBrowser }) => {
  const { url, token } = await client.info;
  const browser = await openBrowser();
  const tab = await (await browser.newContext({ viewport: { width: 1180, height: 760 } })).newPage();
  await tab.goto(`${url}/w/main/index.html?token=${token}#/translate`);
  const status = tab.getByTestId("translation-status");
  // A command sent over the page's own transport (its origin and token).
  const call = (cmd, args = {}) =>
    tab.evaluate(
      ({ url, token, cmd, args }) =>
        new Promise((resolve, reject) => {
          const ws = new WebSocket(`${url.replace("http", "ws")}/ipc?window=main&token=${token}`);
          ws.onopen = () => ws.send(JSON.stringify({ id: 1, cmd, args }));
          ws.onmessage = (m) => {
            const msg = JSON.parse(m.data);
            if (msg.id !== 1) return;
            ws.close();
            "ok" in msg ? resolve(msg.ok) : reject(new Error(msg.err));
          };
          ws.onerror = () => reject(new Error("transport"));
        }),
      { url, token, cmd, args },
    );

  await check("starting without a login shows the refusal and stays idle", async () => {
    await tab.locator("[data-action=start-translation]").click();
    const refusal = tab.getByTestId("translation-refusal");
    await refusal.waitFor();
    assert.equal(await refusal.textContent(), "请先登录：登录后才能连接翻译服务。");
    assert.equal(await status.getAttribute("data-state"), "idle");
  });

  await check("signed in with devices and a key, the session runs and a held key opens a turn", async () => {
    await call("login", { payload: { account: ACCOUNT, password: PASSWORD } });
    const settings = await call("get_settings");
    await call("save_settings", {
      settings: {
        ...settings,
        meEnabled: true,
        cableEnabled: false,
        micDeviceName: "Microphone",
        headphoneDeviceName: "Headphones",
        ttsEnabled: true,
        ttsOutputToGame: false,
        pttVkCode: 0x77,
      },
    });
    await tab.locator("[data-action=start-translation]").click();
    await waitFor(async () => (await status.getAttribute("data-state")) === "running", "the running status", 30000);
    assert.equal(await tab.getByTestId("translation-refusal").count(), 0);
    assert.ok(threadNames(client.child.pid).includes("ptt-poll"), "the push-to-talk poller runs");
    await tab.screenshot({ path: join(shots, "translate-running.png") });
    if (hasKeySource) {
      execFileSync("xdotool", ["keydown", "F8"]);
      await new Promise((r) => setTimeout(r, 400));
      execFileSync("xdotool", ["keyup", "F8"]);
      const log = () => {
        const local = client.local;
        const folder = readdirSync(local).map((f) => join(local, f, "logs", "client.log")).find((f) => existsSync(f));
        return folder ? readFileSync(folder, "utf8") : "";
      };
      await waitFor(() => /ptt_down generation=1/.test(log()) && /ptt_up generation=1 /.test(log()), "the turn in the log");
    }
  });

  await check("stopping comes back idle with the poller gone", async () => {
    const began = Date.now();
    await tab.locator("[data-action=stop-translation]").click();
    await waitFor(async () => (await status.getAttribute("data-state")) === "idle", "the idle status", 3000);
    assert.ok(Date.now() - began < 3000);
    assert.equal(await call("get_overlay_visible"), false);
    await waitFor(() => !threadNames(client.child.pid).includes("ptt-poll"), "the poller to end", 3000);
    assert.equal(await tab.locator("[data-action=start-translation]").count(), 1);
  });

  await check("the source chosen on the check screen feeds the teammates' channel", async () => {
    const settings = await call("get_settings");
    await call("save_settings", { settings: { ...settings, cableEnabled: true, cableDeviceName: "" } });
    await tab.locator('[data-nav="check"]').click();
    const system = tab.locator("#check-game-audio li", { hasText: "电脑音频" });
    await system.locator("[data-action=choose-source]").click();
    assert.equal(await system.getAttribute("data-chosen"), "true");
    await tab.locator('[data-nav="translate"]').click();
    assert.equal(await tab.getByTestId("game-audio-source").textContent(), "队友声音来源：电脑音频（全部系统声音）");
    // A scene other than the default one needs a chosen source to start.
    await tab.locator("select[name=sceneId]").selectOption("cs2");
    await tab.locator("[data-action=start-translation]").click();
    await waitFor(async () => (await status.getAttribute("data-state")) === "running", "the running status", 30000);
    assert.equal(await tab.getByTestId("translation-refusal").count(), 0);
    await tab.locator("[data-action=stop-translation]").click();
    await waitFor(async () => (await status.getAttribute("data-state")) === "idle", "the idle status", 5000);
    assert.equal(await tab.getByTestId("session-errors").count(), 0);

    // Back to the cable: the same scene is refused for want of a source.
    await tab.locator("[data-action=clear-source]").click();
    await tab.locator("[data-action=start-translation]").click();
    await tab.getByTestId("translation-refusal").waitFor();
    assert.equal(await tab.getByTestId("translation-refusal").textContent(), "请选择音频来源");
  });
});
