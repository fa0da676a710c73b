// The live subtitle tools page in Chromium against the real client, whose
// renderer here is the scriptable stand-in (the real one opens the tools
// from its own window): the pointer on the display rests on the caption,
// the client places the tools window, the page draws the rail and reports
// its buttons, a panel's change reaches the renderer, and the tools go when
// the pointer leaves.
//   node live_tools_page.test.mjs PATH/TO/tessarin-client PATH/TO/fake_subtitle_renderer SHOTS_DIR
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { linkSync, mkdirSync, mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { recordTraffic, runPageChecks, waitFor } from "./harness.mjs";

const shots = process.argv[4];
const themeInks = JSON.parse(readFileSync(new URL("../../pages/src/caption-themes.json", import.meta.url), "utf8"));
mkdirSync(shots, { recursive: true });
if (!process.env.DISPLAY) {
  console.log("no X display for the pointer");
  process.exit(77);
}

// The client finds its renderer beside itself: both linked into one folder.
const folder = mkdtempSync(join(tmpdir(), "tsr-live-tools-"));
process.on("exit", () => rmSync(folder, { recursive: true, force: true }));
linkSync(process.argv[2], join(folder, "tessarin-client"));
linkSync(process.argv[3], join(folder, "tessarin-subtitle"));
process.env.TSR_FAKE_RENDERER = "answer";
process.env.TSR_FAKE_RENDERER_BOUNDS = "100,600,800,200,1";
process.env.TSR_FAKE_RENDERER_LIVE = "100,60,700,160";  // the caption at 200..800 × 660..760
const pointer = (x, y) => execFileSync("xdotool", ["mousemove", String(x), String(y)]);

await runPageChecks(join(folder, "tessarin-client"), async ({ client, check, openBrowser }) => {
  const { url, token } = await client.info;
  const browser = await openBrowser();
  const context = await browser.newContext({ viewport: { width: 1180, height: 760 } });
  const main = await context.newPage();
  const { traffic, watch } = recordTraffic();
  const replyTo = (name, cmd) => {
    const sent = traffic.findLast((t) => t.name === name && t.sent?.cmd === cmd);
    return sent && traffic.find((t) => t.name === name && t.got?.id === sent.sent.id)?.got;
  };

  pointer(500, 700);
  await main.goto(`${url}/w/main/index.html?token=${token}#/caption`);
  const sw = main.locator("[data-field=overlayVisible] [role=switch]");
  await sw.click();
  await waitFor(async () => (await sw.getAttribute("aria-checked")) === "true", "the caption to show");

  const label = "subtitle-setup-live-0";
  const tools = await context.newPage();
  watch(tools, label);
  const address = `${url}/w/${label}/subtitle-setup.html?live=1&lang=zh&token=${token}`;
  await waitFor(async () => (await tools.goto(address)).status() === 200, "the tools window");

  await check("the page draws the rail where the program says and reports its four buttons", async () => {
    await tools.getByTestId("live-tools").waitFor();
    assert.equal(await tools.locator("[data-rail-button]").count(), 4);
    const layout = await waitFor(() => traffic.find((t) => t.name === label && t.sent?.cmd === "layout_live_subtitle_tools")?.sent.args.layout, "the layout report");
    assert.equal(layout.buttons.length, 4);
    assert.equal(layout.panel, null);
    const first = await tools.locator("[data-rail-button='0']").boundingBox();
    assert.deepEqual(layout.buttons[0], [first.x, first.y, first.x + first.width, first.y + first.height].map(Math.round));
    // The drawable area starts at the paint margin; the rail sits at railTop in it.
    assert.equal(first.x, 48);
    assert.equal(first.y, 48 + 8);
  });

  await check("a panel opens beside the rail, is reported, and its change reaches the renderer", async () => {
    // An open panel stays while the pointer rests on it or its button. The
    // tools' drawable area starts at the caption's right edge, 8 px above its
    // top (800, 652), inside a 48 px margin; the rail keeps its place on the
    // screen when the window grows for the panel.
    const layout = traffic.findLast((t) => t.name === label && t.sent?.cmd === "layout_live_subtitle_tools").sent.args.layout;
    const [l, t, r, b] = layout.buttons[0];
    pointer(800 - 48 + Math.round((l + r) / 2), 652 - 48 + Math.round((t + b) / 2));
    await tools.click("[data-rail-button='0']");
    await tools.getByTestId("live-panel").waitFor();
    await waitFor(() => traffic.find((t) => t.name === label && t.sent?.args?.layout?.panel?.[0] === 0), "the layout with the panel");
    await tools.click("[data-theme=neon]");
    await waitFor(() => replyTo(label, "edit_live_subtitle"), "the edit's answer");
    const sent = traffic.findLast((t) => t.name === label && t.sent?.cmd === "edit_live_subtitle").sent;
    assert.equal(sent.args.edit.Style.theme, "neon");
    assert.equal(replyTo(label, "edit_live_subtitle").ok, null);
    await tools.evaluate(() => document.fonts.ready);
    await tools.screenshot({ path: join(shots, "live-tools.png") });
  });

  await check("the style panel fits its 300 px, a theme brings its own ink, and the main page keeps what was saved", async () => {
    const panel = tools.getByTestId("live-panel");
    const box = await panel.boundingBox();
    assert.equal(box.width, 300);
    assert.equal(await panel.evaluate((p) => p.scrollWidth <= p.clientWidth), true, "no sideways scrolling");
    const tiles = await tools.locator("[data-testid=live-panel] [data-theme]").evaluateAll((els) => els.map((e) => {
      const r = e.getBoundingClientRect();
      return { theme: e.getAttribute("data-theme"), left: r.left, right: r.right, clipped: e.scrollWidth > e.clientWidth + 1 };
    }));
    assert.equal(tiles.length, 20);
    for (const t of tiles) {
      assert.ok(t.left >= box.x && t.right <= box.x + box.width, `${t.theme} inside the panel`);
      assert.equal(t.clipped, false, `${t.theme} not cut off`);
    }
    // A light card and a dark one, each with the ink the renderer's test
    // measured on it.
    for (const theme of ["paper", "comet"]) {
      const { ink, meInk } = themeInks[theme];
      const before = traffic.length;
      await tools.click(`[data-theme=${theme}]`);
      const sent = await waitFor(() => traffic.slice(before).find((t) => t.name === label && t.sent?.cmd === "edit_live_subtitle")?.sent, "the edit");
      assert.deepEqual([sent.args.edit.Style.theme, sent.args.edit.Style.ink, sent.args.edit.Style.meInk], [theme, ink, meInk]);
      // The renderer saves the edit; the main page keeps the saved design.
      const kept = await waitFor(async () => {
        const text = await main.evaluate(() => localStorage.getItem("tessarin.subtitleDesign"));
        return text && JSON.parse(text).theme === theme ? JSON.parse(text) : null;
      }, "the main page to keep the saved design");
      assert.equal(kept.ink, ink);
    }
  });

  await check("the tools hide once the pointer left the caption and the tools", async () => {
    pointer(5, 5);
    await waitFor(() => traffic.find((t) => t.name === label && t.got?.event === "subtitle-live:state" && t.got.payload === null), "the hide");
    await waitFor(async () => (await tools.getByTestId("live-tools").count()) === 0, "the rail to go");
  });
});
