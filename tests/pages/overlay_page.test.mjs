// The caption screen, the subtitle-setup mask and the history page in
// Chromium against the real client (and its real renderer) over the loopback
// transport, with the monitors of the test session's X display: the setup
// opens one mask per monitor, the mask carries the toolbar, the caption is
// revealed once the mask is drawn, cancel and Esc end it and hand null to
// the main page, and the overlay switch shows the caption.
//   node overlay_page.test.mjs PATH/TO/tessarin-client SHOTS_DIR
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdirSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { recordTraffic, runPageChecks, startClient, waitFor, windowOpened } from "./harness.mjs";

const shots = process.argv[3];
mkdirSync(shots, { recursive: true });
const themeInks = JSON.parse(readFileSync(new URL("../../pages/src/caption-themes.json", import.meta.url), "utf8"));

await runPageChecks(process.argv[2], async ({ client, check, openBrowser }) => {
  const { url, token } = await client.info;
  const browser = await openBrowser();
  // The mask covers the monitor the caption is on (the test display's
  // 1920 × 1080), and the toolbar sits by the caption on it.
  const context = await browser.newContext({ viewport: { width: 1920, height: 1080 } });
  const main = await context.newPage();

  const { traffic, watch } = recordTraffic();
  watch(main, "main");
  const eventsTo = (name, event) => traffic.filter((t) => t.name === name && t.got?.event === event).map((t) => t.got.payload);
  const toast = (tab, kind) => tab.locator(`.toast-${kind} .toast-text`).last();

  await main.goto(`${url}/w/main/index.html?token=${token}#/caption`);
  await main.locator("[data-screen=caption] [data-action=begin-setup]").waitFor();

  const openMask = async (label) => {
    await windowOpened(url, token, label);
    const tab = await context.newPage();
    watch(tab, label);
    await tab.goto(`${url}/w/${label}/subtitle-setup.html?mask=${label}&lang=zh&token=${token}`);
    return tab;
  };

  let setupNumber = 0;
  const begin = async () => {
    const before = traffic.length;
    await main.click("[data-action=begin-setup]");
    await waitFor(() => traffic.slice(before).find((t) => t.name === "main" && t.got && "id" in t.got && t.got.ok === null), "the begin to answer");
    const label = `subtitle-setup-${setupNumber++}-0`;
    return { label, tab: await openMask(label) };
  };

  await check("a setup covers the monitor with a mask that carries the toolbar and is revealed once drawn", async () => {
    const { label, tab } = await begin();
    await tab.getByTestId("setup-toolbar").waitFor();
    // Drawn, reported, revealed: the program hid the main window for it.
    await waitFor(() => traffic.find((t) => t.name === label && t.sent?.cmd === "subtitle_setup_mask_ready"), "the mask report");
    const state = await waitFor(() => eventsTo(label, "subtitle-setup:state")[0] ?? traffic.find((t) => t.name === label && t.got?.ok?.toolbar)?.got.ok, "the setup state");
    assert.equal(state.toolbar, label);
    assert.equal(state.resizable, false);  // no design chosen yet
    assert.equal(state.running, false);
    assert.equal(await tab.locator(".setup-hint").textContent(), "尚未选择字幕样式：只能调整位置");
    // Without a design there is nothing to style: no text size, no style picker.
    assert.equal(await tab.locator("[data-field=scale]").count(), 0);
    const mask = await tab.getByTestId("setup-mask").boundingBox();
    assert.deepEqual(mask, { x: 0, y: 0, width: 1920, height: 1080 });
    await tab.evaluate(() => document.fonts.ready);
    await tab.screenshot({ path: join(shots, "subtitle-setup-mask.png") });

    // The toolbar's own commands answer while the setup runs.
    await tab.click("[data-action=raise]");
    await tab.click("[data-action=reset]");
    await waitFor(() => traffic.filter((t) => t.name === label && t.sent && ["raise_subtitle_setup_caption", "reset_subtitle_setup_position"].includes(t.sent.cmd)).length === 2, "the two commands");
    assert.equal(await tab.locator(".toast-error").count(), 0);

    await tab.click("[data-action=cancel]");
    await tab.locator("[data-closing=true]").waitFor();
    await waitFor(() => eventsTo("main", "subtitle-setup:finished").length === 1, "the finished event");
    assert.equal(eventsTo("main", "subtitle-setup:finished")[0], null);
    await waitFor(async () => (await toast(main, "info").textContent()) === "字幕设置已取消", "the cancel notice");
    await tab.close();
  });

  await check("Esc pressed on the display ends the setup without saving", async () => {
    if (!process.env.DISPLAY) throw new Error("no X display for the key press");
    const { label, tab } = await begin();
    await tab.getByTestId("setup-toolbar").waitFor();
    // Held as a person would: the program samples the key every 30 ms. A
    // press its sampling missed on a busy machine is made again.
    await waitFor(async () => {
      execFileSync("xdotool", ["keydown", "Escape"]);
      execFileSync("sleep", ["0.15"]);
      execFileSync("xdotool", ["keyup", "Escape"]);
      return (await tab.locator("[data-closing=true]").count()) > 0 || eventsTo("main", "subtitle-setup:finished").length === 2;
    }, "the setup's end");
    await tab.locator("[data-closing=true]").waitFor();
    await waitFor(() => eventsTo("main", "subtitle-setup:finished").length === 2, "the second finished event");
    assert.equal(eventsTo("main", "subtitle-setup:finished")[1], null);
    await tab.close();
    void label;
  });

  await check("a second begin while one runs is answered null and opens nothing more", async () => {
    const { label, tab } = await begin();
    await tab.getByTestId("setup-toolbar").waitFor();
    const before = traffic.length;
    await main.click("[data-action=begin-setup]");
    await waitFor(() => traffic.slice(before).find((t) => t.name === "main" && t.got && "id" in t.got), "the second answer");
    const other = await context.newPage();
    const r = await other.goto(`${url}/w/subtitle-setup-${setupNumber}-0/subtitle-setup.html?mask=x&token=${token}`);
    assert.notEqual(r.status(), 200, "no window for the next setup number");
    await other.close();
    await tab.click("[data-action=save]");
    await waitFor(() => eventsTo("main", "subtitle-setup:finished").length === 3, "the save");
    // Saved in a setup that could not be resized: nothing to hand over, and
    // the main page says it was saved, not cancelled.
    assert.deepEqual(eventsTo("main", "subtitle-setup:finished")[2], { geometry: null, design: null });
    await waitFor(async () => (await toast(main, "info").textContent()) === "字幕设置已保存", "the save notice");
    await tab.close();
    void label;
  });

  await check("the overlay switch shows the caption and the history page follows the renderer's panel", async () => {
    const history = await context.newPage();
    watch(history, "history");
    await history.goto(`${url}/w/history/history.html?token=${token}`);
    await waitFor(() => traffic.find((t) => t.name === "history" && t.sent?.cmd === "get_screenshot_overlay"), "the history page");
    const sw = main.locator("[data-field=overlayVisible] [role=switch]");
    await sw.click();
    await waitFor(async () => (await sw.getAttribute("aria-checked")) === "true", "the switch to turn on");
    assert.deepEqual(eventsTo("main", "overlay-visibility-changed").at(-1), true);
    // The renderer reports its panel when it starts (here already for the
    // setups above): the page asks for it on load, or hears of it.
    const asked = traffic.find((t) => t.name === "history" && t.sent?.cmd === "get_history_overlay");
    const panel = await waitFor(
      () => eventsTo("history", "history:changed")[0] ?? traffic.find((t) => t.name === "history" && t.got?.id === asked?.sent.id)?.got.ok,
      "the renderer's history panel",
    );
    assert.equal(panel.enabled, true);
    await sw.click();
    await waitFor(async () => (await sw.getAttribute("aria-checked")) === "false", "the switch to turn off");
    await history.close();
  });
  // Opens a setup of `client` from `tab` and answers its state; cancelled again.
  const setupState = async (tab, name, address, number) => {
    const before = traffic.length;
    await tab.click("[data-action=begin-setup]");
    await waitFor(() => traffic.slice(before).find((t) => t.name === name && t.got && "id" in t.got && t.got.ok === null), "the begin to answer");
    const label = `subtitle-setup-${number}-0`;
    await windowOpened(address.url, address.token, label);
    const mask = await context.newPage();
    // Another client numbers its setups from 0 again: its masks get names of their own.
    const seen = `${name}/${label}`;
    watch(mask, seen);
    await mask.goto(`${address.url}/w/${label}/subtitle-setup.html?mask=${label}&lang=zh&token=${address.token}`);
    await mask.getByTestId("setup-toolbar").waitFor();
    // The state comes as an event, or as the answer to the page's own request.
    const state = await waitFor(() => eventsTo(seen, "subtitle-setup:state").at(-1) ?? traffic.find((t) => t.name === seen && t.got?.ok?.toolbar)?.got.ok, "the setup state");
    const scale = await mask.locator("[data-field=scale]").count();
    await mask.click("[data-action=cancel]");
    await mask.locator("[data-closing=true]").waitFor();
    await mask.close();
    return { state, scale };
  };

  await check("without a theme the caption's colours are set on this screen alone, and saved", async () => {
    const field = main.locator("[data-screen=caption] [data-field=overlayCableColor] input.input-color");
    await field.fill("#ffd0a0");
    await main.click("[data-screen=caption] [data-action=apply-ink]");
    await waitFor(() => client.readSettings().overlayCableColor === "#ffd0a0", "the teammates' colour stored");
    await waitFor(async () => (await toast(main, "info").textContent()) === "文字颜色已应用", "the notice");
    // 设置 no longer has a second control for it.
    await main.click('nav [data-nav="settings"]');
    await main.locator("[data-screen=settings] [data-field=overlayScale]").waitFor();
    assert.equal(await main.locator("[data-field=overlayCableColor]").count(), 0);
    await main.click('nav [data-nav="caption"]');
    await main.locator("[data-screen=caption] .theme-grid").waitFor();
  });

  let kept;
  await check("the screen offers every theme with a preview in its ink and applies the chosen one with that ink", async () => {
    const tiles = main.locator("[data-screen=caption] .theme-grid [data-theme]");
    assert.equal(await tiles.count(), 20);
    const paper = main.locator("[data-screen=caption] [data-theme=paper]");
    const sample = await paper.locator(".theme-line").first().evaluate((e) => getComputedStyle(e).color);
    assert.equal(sample, "rgb(59, 47, 35)", "the preview's text in the theme's ink");
    const before = traffic.length;
    await paper.click();
    const sent = await waitFor(() => traffic.slice(before).find((t) => t.name === "main" && t.sent?.cmd === "set_subtitle_design")?.sent, "the design");
    await waitFor(() => traffic.find((t) => t.name === "main" && t.got?.id === sent.id && t.got.ok === null), "the design to be taken");
    assert.equal(sent.args.design.theme, "paper");
    assert.equal(sent.args.design.ink, themeInks.paper.ink);
    assert.equal(sent.args.design.meInk, themeInks.paper.meInk);
    await waitFor(async () => (await paper.getAttribute("aria-checked")) === "true", "the tile to show as chosen");
    kept = JSON.parse(await main.evaluate(() => localStorage.getItem("tessarin.subtitleDesign")));
    assert.deepEqual(kept, sent.args.design);
    // With a design the setup may size and style the caption.
    const { state, scale } = await setupState(main, "main", await client.info, setupNumber++);
    assert.equal(state.resizable, true);
    assert.equal(state.design.theme, "paper");
    assert.equal(scale, 1);
    await main.evaluate(() => document.fonts.ready);
    await main.screenshot({ path: join(shots, "caption-themes.png"), fullPage: true });
  });

  await check("a restarted client gets the kept design from the page, and its setup resizes again", async () => {
    assert.ok(kept, "a design kept by the check before");
    const second = startClient(process.argv[2]);
    try {
      const address = await second.info;
      const tab = await context.newPage();
      watch(tab, "second");
      // The real window's page keeps its storage between starts; here every
      // client has an origin of its own, so its storage is handed over.
      await tab.goto(`${address.url}/w/main/index.html?token=${address.token}#/caption`);
      await tab.evaluate((d) => localStorage.setItem("tessarin.subtitleDesign", JSON.stringify(d)), kept);
      await tab.reload();
      const sent = await waitFor(() => traffic.find((t) => t.name === "second" && t.sent?.cmd === "set_subtitle_design")?.sent, "the kept design to be applied");
      assert.deepEqual(sent.args.design, kept);
      // The setup reads the design the client holds: it begins once the
      // design is answered, as a user's click would come long after.
      const answer = await waitFor(() => traffic.find((t) => t.name === "second" && t.got?.id === sent.id)?.got, "the design's answer");
      assert.ok(!("err" in answer), JSON.stringify(answer));
      await tab.locator("[data-screen=caption] [data-theme=paper][aria-checked=true]").waitFor();
      const { state } = await setupState(tab, "second", address, 0);
      assert.equal(state.resizable, true);
      await tab.close();
    } finally {
      second.stop();
    }
  });

  await check("a setup saved after only a size change keeps the size in the page's design and the client's", async () => {
    const before = traffic.length;
    await main.click("[data-action=begin-setup]");
    await waitFor(() => traffic.slice(before).find((t) => t.name === "main" && t.got && "id" in t.got && t.got.ok === null), "the begin to answer");
    const label = `subtitle-setup-${setupNumber++}-0`;
    const mask = await openMask(label);
    await mask.locator("[data-field=scale] input").fill("125");
    await waitFor(() => eventsTo(label, "subtitle-setup:state").some((st) => st.scale === 125), "the renderer's new size");
    const saving = traffic.length;
    await mask.click("[data-action=save]");
    const finished = await waitFor(() => traffic.slice(saving).find((t) => t.name === "main" && t.got?.event === "subtitle-setup:finished")?.got, "the save");
    assert.deepEqual(finished.payload.design, null, "no preview: the size alone comes back");
    await waitFor(async () => JSON.parse(await main.evaluate(() => localStorage.getItem("tessarin.subtitleDesign"))).scale === 125,
      "the page's kept design at the new size");
    await mask.close();
    // The next setup starts from the new size, and its cancel keeps it.
    const { state } = await setupState(main, "main", await client.info, setupNumber++);
    assert.equal(state.design.scale, 125);
    assert.equal(state.scale, 125);
  });

  await check("a stored design that is not a whole design is not sent", async () => {
    const before = traffic.length;
    await main.evaluate(() => localStorage.setItem("tessarin.subtitleDesign", JSON.stringify({ theme: "paper", width: 5000 })));
    await main.reload();
    await main.locator("[data-screen=caption] .theme-grid").waitFor();
    await waitFor(() => traffic.slice(before).find((t) => t.name === "main" && t.sent?.cmd === "get_overlay_visible"), "the screen to load");
    assert.equal(traffic.slice(before).filter((t) => t.name === "main" && t.sent?.cmd === "set_subtitle_design").length, 0);
  });
});
