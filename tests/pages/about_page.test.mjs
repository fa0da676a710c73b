// The about screen's service part in Chromium against the real client over
// the loopback transport: the version line copied to the X clipboard (read
// back by xclip), the diagnostics upload and the feedback refused without a
// session, and the feedback form's own check.
//   node about_page.test.mjs PATH/TO/tessarin-client
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { patience, runPageChecks, waitFor } from "./harness.mjs";

await runPageChecks(process.argv[2], async ({ client, check, openBrowser }) => {
  const { url, token } = await client.info;
  const page = `${url}/w/main/index.html?token=${token}`;
  const browser = await openBrowser();
  const tab = await (await browser.newContext({ viewport: { width: 1180, height: 760 } })).newPage();

  const sent = [];
  tab.on("websocket", (ws) => ws.on("framesent", (f) => sent.push(JSON.parse(f.payload))));
  const toast = (kind) => tab.locator(`.toast-${kind} .toast-text`).last();

  await tab.goto(`${page}#/about`);
  await tab.locator("[data-screen=about] [data-fact=version]").waitFor();

  await check("the version line reaches the clipboard that other programs read", async () => {
    await waitFor(async () => !(await tab.locator("[data-action=copy-version]").isDisabled()), "the identity");
    await tab.click("[data-action=copy-version]");
    await waitFor(async () => (await toast("info").textContent()) === "已复制到剪贴板", "the copy to end");
    const copied = execFileSync("xclip", ["-o", "-selection", "clipboard"], { encoding: "utf8", timeout: patience });
    assert.match(copied, /^岚音桥 3\.7\.0（(普通版|主播版)）· 网页运行环境：/);
  });

  await check("without a session the upload is refused with the program's text and shows no id", async () => {
    await tab.click("[data-action=upload-diagnostics]");
    await waitFor(async () => (await toast("error").count()) > 0, "the refusal");
    assert.equal(await toast("error").textContent(), "请先登录");
    assert.equal(await tab.locator("[data-diagnostic-id]").count(), 0);
    assert.ok(sent.some((m) => m.cmd === "upload_diagnostics"));
  });

  await check("feedback: an empty text is refused at the field, a filled one goes to the program", async () => {
    await tab.click("[data-action=submit-feedback]");
    assert.equal(await tab.locator('[data-error-for="feedbackText"]').textContent(), "请填写反馈内容。");
    assert.ok(!sent.some((m) => m.cmd === "submit_feedback"));

    await tab.locator('[data-field="feedbackKind"] select').selectOption("suggestion");
    await tab.locator('[data-field="feedbackText"] textarea').fill("  希望支持更多语言  ");
    await tab.locator('[data-field="feedbackContact"] input').fill("me@example.com");
    await tab.click("[data-action=submit-feedback]");
    await waitFor(() => sent.find((m) => m.cmd === "submit_feedback"), "the feedback command");
    const call = sent.find((m) => m.cmd === "submit_feedback");
    assert.deepEqual(call.args, {
      payload: { category: "suggestion", content: "希望支持更多语言", contact: "me@example.com" },
    });
    await waitFor(async () => (await toast("error").last().textContent()) === "请先登录", "the refusal");
  });
});
