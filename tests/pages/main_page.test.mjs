// The main page's screens in Chromium at the main window's size, against
// the real client over the loopback transport: the start card stays inside
// the centred start reveal, the full frame takes the window once the reveal
// has grown, settings reach settings.json and come back after a reload,
// refusals show at their fields, keys pressed on the X display during a
// capture are saved, and the title bar's buttons reach the window. Leaves a PNG of each screen in SHOTS_DIR.
//   node main_page.test.mjs PATH/TO/tessarin-client SHOTS_DIR
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import { hasKeySource, patience, runPageChecks, waitFor } from "./harness.mjs";

const shots = process.argv[3];
mkdirSync(shots, { recursive: true });

const WINDOW = { width: 1180, height: 760 };
const START = { x: (1180 - 400) / 2, y: (760 - 580) / 2, width: 400, height: 580 };

// Rectangles of every element that draws something (html, body and the
// zero-sized or hidden ones aside).
function drawnRects(tab) {
  return tab.evaluate(() =>
    [...document.body.querySelectorAll("*")]
      .filter((el) => {
        const style = getComputedStyle(el);
        const r = el.getBoundingClientRect();
        return style.display !== "contents" && style.visibility !== "hidden" && r.width > 0 && r.height > 0;
      })
      .map((el) => {
        const r = el.getBoundingClientRect();
        return { what: `${el.tagName.toLowerCase()}.${el.className}`, left: r.left, top: r.top, right: r.right, bottom: r.bottom };
      }),
  );
}

function inside(rect, area) {
  const e = 0.5;
  return (
    rect.left >= area.x - e &&
    rect.top >= area.y - e &&
    rect.right <= area.x + area.width + e &&
    rect.bottom <= area.y + area.height + e
  );
}

// A PNG of what the page shows, once its fonts have loaded.
async function shot(tab, name) {
  await tab.evaluate(() => document.fonts.ready);
  await tab.screenshot({ path: join(shots, name) });
}


await runPageChecks(process.argv[2], async ({ client, check, openBrowser }) => {
  const { url, token } = await client.info;
  const page = `${url}/w/main/index.html?token=${token}`;
  const browser = await openBrowser();
  const context = await browser.newContext({ viewport: WINDOW });
  const tab = await context.newPage();

  // Every command the page sends and every reply it gets, in order, with
  // the connection they travel on (each page load numbers its calls anew).
  const traffic = [];
  tab.on("websocket", (ws) => {
    ws.on("framesent", (f) => traffic.push({ ws, sent: JSON.parse(f.payload) }));
    ws.on("framereceived", (f) => traffic.push({ ws, got: JSON.parse(f.payload) }));
  });
  // The reply to the latest call of `cmd` with `args`.
  const replyTo = (cmd, args) => {
    const sent = traffic.findLast((t) => t.sent?.cmd === cmd && JSON.stringify(t.sent.args) === JSON.stringify(args));
    return sent && traffic.find((t) => t.ws === sent.ws && t.got?.id === sent.sent.id)?.got;
  };
  const field = (name) => tab.locator(`[data-field="${name}"]`);
  const control = (name) => field(name).locator("input, select, textarea, [role=switch]").first();
  const errorAt = (name) => tab.locator(`[data-error-for="${name}"]`);
  const save = async () => {
    await tab.click("[data-action=save-settings]");
    await waitFor(async () => (await tab.locator("[data-action=save-settings]").textContent()) === "保存设置", "the save to end");
  };
  // A fresh load, so no draft of an earlier check is left.
  const openSettings = async () => {
    await tab.goto("about:blank");
    await tab.goto(`${page}#/settings`);
    await tab.locator("[data-screen=settings] [data-field=communicationLanguage]").waitFor();
  };

  await check("at start everything drawn lies inside the centred 400 × 580 reveal", async () => {
    await tab.goto(page);
    await waitFor(async () => (await tab.getByTestId("version").textContent()) === "版本 3.7.0", "the version");
    await waitFor(async () => (await tab.getByTestId("runtime").textContent()) !== "正在载入…", "the runtime status");
    const rects = await drawnRects(tab);
    assert.ok(rects.length > 10, "the card drew its content");
    const outside = rects.filter((r) => !inside(r, START));
    assert.deepEqual(outside, []);
    const card = await tab.getByTestId("start-card").boundingBox();
    assert.deepEqual(card, START);
    assert.equal(await tab.getByTestId("account-entry").isDisabled(), false);
    await shot(tab, "start.png");
  });

  await check("opening a screen grows the reveal first, then the frame uses the whole window", async () => {
    await tab.click("[data-testid=start-card] [data-nav=settings]");
    await tab.locator("[data-screen=settings]").waitFor();
    assert.deepEqual(replyTo("set_main_window_reveal", { width: 1180, height: 760 })?.ok, null);
    const frame = await tab.locator(".frame").boundingBox();
    assert.deepEqual(frame, { x: 0, y: 0, ...WINDOW });
    const nav = await tab.locator("nav.nav").boundingBox();
    assert.ok(nav.x === 0 && nav.x + nav.width < START.x, "the navigation sits left of the start reveal");
    await tab.locator("[data-screen=settings] [data-field=communicationLanguage]").waitFor();
    await shot(tab, "settings.png");

    await tab.click("nav [data-nav=about]");
    await tab.locator("[data-screen=about] [data-fact=version]").waitFor();
    assert.equal(await tab.locator("[data-fact=version]").textContent(), "3.7.0");
    assert.equal(new URL(tab.url()).hash, "#/about");
    await shot(tab, "about.png");
  });

  await check("a changed setting is in settings.json and shown again after a reload", async () => {
    await openSettings();
    await control("communicationLanguage").selectOption("ja");
    await control("micDeviceName").fill("耳麦 Mic (USB)");
    await control("meEnabled").click();
    await save();
    const stored = client.readSettings();
    assert.equal(stored.communicationLanguage, "ja");
    assert.equal(stored.micDeviceName, "耳麦 Mic (USB)");
    assert.equal(stored.meEnabled, false);
    await tab.reload();
    await tab.locator("[data-screen=settings] [data-field=communicationLanguage]").waitFor();
    await waitFor(async () => (await control("communicationLanguage").inputValue()) === "ja", "the stored language");
    assert.equal(await control("micDeviceName").inputValue(), "耳麦 Mic (USB)");
    assert.equal(await control("meEnabled").getAttribute("aria-checked"), "false");
  });

  await check("refusals of save_settings show at their fields, exactly as the command gave them", async () => {
    const words = (n) => Array.from({ length: n }, (_, i) => `词${i + 1}`).join("\n");
    const cases = [
      { fill: [["customBlockedWords", words(101)]], at: "customBlockedWords", text: "屏蔽词库最多保存 100 条" },
      {
        fill: [["teammatePauseShortcut", "Shift+A"]],
        at: "teammatePauseShortcut",
        text: "暂停快捷键无效，请使用字母、数字或 F1–F12 单键，或 Ctrl / Alt 组合键。",
      },
      {
        fill: [["teammatePauseShortcut", "Ctrl+Alt+L"], ["overlayLockShortcut", "Alt+Ctrl+L"]],
        at: "overlayLockShortcut",
        text: "暂停与锁定快捷键不能相同。",
      },
    ];
    for (const c of cases) {
      await openSettings();
      const before = client.readSettings();
      for (const [name, value] of c.fill) {
        await control(name).fill(value);
        await control(name).press("Tab");
      }
      await save();
      await waitFor(() => errorAt(c.at).count(), `the refusal at ${c.at}`);
      assert.equal(await errorAt(c.at).textContent(), c.text);
      assert.equal(await tab.locator("[data-error-for]").count(), 1, "one field shows a refusal");
      assert.deepEqual(client.readSettings(), before, "a refused record is not stored");
      if (c.at === "customBlockedWords") {
        await field(c.at).scrollIntoViewIfNeeded();
        await shot(tab, "settings-refusal.png");
      }
    }
    // A hundred words are within the limit.
    await openSettings();
    await control("customBlockedWords").fill(words(100));
    await save();
    assert.equal(client.readSettings().customBlockedWords.length, 100);
    assert.equal(await errorAt("customBlockedWords").count(), 0);
  });

  await check("keys pressed during a capture are bound and saved", async () => {
    if (!hasKeySource) {
      console.log("# no X display with xdotool: key capture not tried");
      return;
    }
    // Held long enough for the 20 ms polls to see it, then released.
    const press = (keys) => () => {
      execFileSync("xdotool", ["keydown", keys]);
      execFileSync("sleep", ["0.15"]);
      execFileSync("xdotool", ["keyup", keys]);
    };
    const captureWith = async (name, keys) => {
      const before = traffic.filter((t) => t.sent?.cmd === "capture_ptt_key").length;
      await tab.click(`[data-capture=${name}]`);
      await waitFor(() => traffic.filter((t) => t.sent?.cmd === "capture_ptt_key").length > before, "the capture");
      // The capture's first look at the keys may come late on a busy
      // machine: pressed again until it has its answer.
      await waitFor(async () => {
        keys();
        return (await tab.locator(`[data-capture=${name}]`).textContent()) === "录制";
      }, "the capture's end");
    };
    await openSettings();
    await captureWith("pttVkCode", press("F8"));
    assert.equal(await control("pttVkCode").inputValue(), "F8");
    await captureWith("teammatePauseShortcut", press("ctrl+alt+k"));
    assert.equal(await control("teammatePauseShortcut").inputValue(), "Ctrl+Alt+K");
    await save();
    const stored = client.readSettings();
    assert.equal(stored.pttVkCode, 119);
    assert.equal(stored.teammatePauseShortcut, "Ctrl+Alt+K");
  });

  await check("the frames of the other pages render", async () => {
    const pages = [
      // Nothing selected above the caption: the history page draws nothing.
      ["history", `${url}/w/history/history.html?token=${token}`, ".history-window[data-view=hidden]", "attached"],
      ["subtitle-setup", `${url}/w/main/subtitle-setup.html?mask=main&token=${token}`, "[data-testid=setup-mask]"],
      ["auth-register", `${url}/w/main/index.html?auth=register&token=${token}`, "[data-testid=auth-window]"],
    ];
    for (const [name, address, selector, state = "visible"] of pages) {
      const other = await context.newPage();
      await other.goto(address);
      await other.locator(selector).waitFor({ state });
      await shot(other, `${name}.png`);
      await other.close();
    }
  });

  await check("the sign-in form sends login and shows the client's refusal at the form", async () => {
    await tab.goto("about:blank");
    await tab.goto(page);
    await tab.getByTestId("account-entry").click();
    const form = tab.getByTestId("sign-in");
    await form.locator("[data-field=account] input").fill(" 23912345678 ");
    await form.locator("[data-field=password] input").fill("password1");
    await form.locator("[data-field=rememberPassword] button").click();
    await form.locator("[data-action=sign-in]").click();
    const error = tab.getByTestId("sign-in-error");
    await error.waitFor();
    assert.equal(await error.textContent(), "账号不对：填手机号或完整邮箱。");
    const sent = traffic.findLast((t) => t.sent?.cmd === "login");
    assert.deepEqual(sent.sent.args, { payload: { account: " 23912345678 ", password: "password1", rememberPassword: true } });
    assert.equal(await form.locator("[data-field=password] input").getAttribute("type"), "password");
    await shot(tab, "sign-in.png");
  });

  await check("the account windows' forms reach the client's registration and reset rules", async () => {
    const cases = [
      ["register", async (w) => {
        await w.locator("[data-field=email] input").fill("me@example.com");
        await w.locator("[data-field=password] input").fill("password1");
        await w.locator("[data-field=terms] button").click();
      }, "验证码为空：先输入邮箱验证码。"],
      ["reset", async (w) => {
        await w.locator("[data-field=account] input").fill("me@example.com");
        await w.locator("[data-field=newPassword] input").fill("short");
      }, "密码太短：至少 8 位。"],
    ];
    for (const [mode, fill, refusal] of cases) {
      const w = await context.newPage();
      await w.goto(`${url}/w/main/index.html?auth=${mode}&token=${token}`);
      await w.locator(`[data-testid=auth-window][data-mode=${mode}]`).waitFor();
      await fill(w);
      await w.click("[data-action=submit]");
      const error = w.getByTestId("auth-error");
      await error.waitFor();
      assert.equal(await error.textContent(), refusal, mode);
      await shot(w, `auth-${mode}-form.png`);
      await w.close();
    }
  });

  await check("the title bar drags, minimises, hides and quits through the window's commands", async () => {
    await tab.goto("about:blank");
    await tab.goto(page);
    await tab.getByTestId("start-card").waitFor();
    const answered = (cmd) => waitFor(() => replyTo(cmd, {}), `the reply to ${cmd}`);
    const title = await tab.locator(".titlebar-title").boundingBox();
    await tab.mouse.move(title.x + 4, title.y + 4);
    await tab.mouse.down();
    await tab.mouse.up();
    const cases = [
      ["plugin:window|start_dragging", null],
      ["plugin:window|minimize", "minimize"],
      ["plugin:window|hide", "hide"],
    ];
    for (const [cmd, action] of cases) {
      if (action) await tab.click(`[data-action=${action}]`);
      assert.deepEqual((await answered(cmd)).ok, null, cmd);
    }
    await tab.click("[data-action=quit]");
    await tab.click("[data-action=quit-confirm]");
    const result = await Promise.race([client.exited, new Promise((r) => setTimeout(() => r("still running"), patience))]);
    assert.deepEqual(result, { code: 0, signal: null });
  });
});
