// Signing in through the start card's form against the stand-in service on
// the built client's own back-end address, 127.0.0.1:38443. The test runs in
// a network namespace of its own (see run_in_private_network.sh), so that
// port is free whatever else runs on the machine.
//   node account_page.test.mjs PATH/TO/tessarin-client SHOTS_DIR
import assert from "node:assert/strict";
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import { relayMessages, runPageChecks, startStandinOnBackendPort, waitFor } from "./harness.mjs";

const shots = process.argv[3];
mkdirSync(shots, { recursive: true });

const control = await startStandinOnBackendPort();

const ACCOUNT = "player@example.com";
await control("POST", "/__control/users", { account: ACCOUNT, password: "correct-horse-1", role: "user" });

await runPageChecks(process.argv[2], async ({ client, check, openBrowser }) => {
  const { url, token } = await client.info;
  const browser = await openBrowser();
  const tab = await (await browser.newContext({ viewport: { width: 1180, height: 760 } })).newPage();
  await tab.goto(`${url}/w/main/index.html?token=${token}`);
  await tab.getByTestId("account-entry").click();
  const form = tab.getByTestId("sign-in");
  const signIn = async (account, password, on = form) => {
    await on.locator("[data-field=account] input").fill(account);
    await on.locator("[data-field=password] input").fill(password);
    await on.locator("[data-action=sign-in]").click();
  };
  const logins = async () =>
    (await control("GET", "/__control/requests")).filter((r) => r.path === "/v1/auth/login");

  await check("a wrong password shows the service's refusal and keeps the form", async () => {
    await signIn(ACCOUNT, "wrong-password");
    const error = tab.getByTestId("sign-in-error");
    await error.waitFor();
    assert.equal(await error.textContent(), "登录失败：邮箱或密码错误。");
    assert.equal((await logins()).length, 1);
    assert.equal(await tab.getByTestId("signed-in").count(), 0);
  });

  await check("the right password signs in, and signing out brings the form back", async () => {
    await signIn(` ${ACCOUNT} `, "correct-horse-1");
    const signedIn = tab.getByTestId("signed-in");
    await signedIn.waitFor();
    assert.equal(await signedIn.locator(".sign-in-state").textContent(), `已登录：${ACCOUNT}`);
    const sent = (await logins()).at(-1);
    assert.ok(sent, "the stand-in saw the login");
    await tab.screenshot({ path: join(shots, "signed-in.png") });

    await signedIn.locator("[data-action=sign-out]").click();
    await form.waitFor();
    assert.equal(await form.locator("[data-field=password] input").inputValue(), "");
  });

  await check("a sign-in made before the start-up state arrives is kept, and a start waits for that state", async () => {
    // On a loaded machine bootstrap can answer after a quick sign-in; its
    // state was read before, and says signed out. Its device check may also
    // repair the settings that a start reads.
    const late = await (await browser.newContext({ viewport: { width: 1180, height: 760 } })).newPage();
    const relay = await relayMessages(late);
    relay.holdReply("bootstrap");
    await late.goto(`${url}/w/main/index.html?token=${token}`);
    await late.getByTestId("account-entry").click();
    await signIn(ACCOUNT, "correct-horse-1", late.getByTestId("sign-in"));
    await late.getByTestId("signed-in").locator("[data-nav=translate]").click();
    await late.locator("[data-action=start-translation]").click();
    await late.getByText("正在启动").first().waitFor();
    // Back to the card: that round trip follows on the socket anything the
    // click had sent.
    const reveals = relay.answers("set_main_window_reveal").length;
    await late.locator(".titlebar-btn", { hasText: "返回启动页" }).click();
    await late.getByTestId("start-card").waitFor();
    await waitFor(() => relay.answers("set_main_window_reveal").length > reveals, "the card's reveal answered");
    assert.ok(!relay.calls.includes("start_translation"), `sent before the start-up state: ${relay.calls.join(", ")}`);
    await waitFor(() => relay.answers("bootstrap").length === 1, "the client's answer to bootstrap");
    assert.equal(relay.answers("bootstrap")[0].ok.session.signedIn, false);
    relay.release("bootstrap");
    // The start goes out once the page has taken bootstrap's answer.
    await waitFor(() => relay.calls.includes("start_translation"), "the start after the start-up state");
    assert.equal(await late.getByTestId("signed-in").count(), 1, "still signed in");
    assert.equal(await late.getByTestId("account-entry").count(), 0);
  });

  // Last: the stand-in forgets its accounts too.
  await check("a login the service forgot ends at the next command, and 去登录 leads to the form", async () => {
    const page = await (await browser.newContext({ viewport: { width: 1180, height: 760 } })).newPage();
    await page.goto(`${url}/w/main/index.html?token=${token}`);
    const card = page.getByTestId("start-card");
    const signedIn = page.getByTestId("signed-in");
    // The login of the check before is stored: the new page takes it.
    await signedIn.waitFor();
    await signedIn.locator("[data-nav=translate]").click();
    await control("POST", "/__control/reset", {});
    // The voices screen asks the service for the library with the login it
    // no longer knows; the refresh is refused too, and the stored login goes.
    await page.locator("[data-nav=voices]").click();
    await page.locator(".toast-info .toast-text", { hasText: "登录已失效，请重新登录。" }).waitFor();
    await page.locator(".titlebar-btn", { hasText: "返回启动页" }).click();
    await card.getByTestId("sign-in").waitFor();
    assert.equal(await card.getByTestId("signed-in").count(), 0);
    const refreshes = (await control("GET", "/__control/requests")).filter((r) => r.path === "/v1/auth/refresh");
    assert.ok(refreshes.length >= 1, "the stored login was tried at the service");

    // Signed out, a start is refused, and its way out is the form itself.
    await card.getByRole("button", { name: "返回", exact: true }).click();
    await card.getByTestId("account-entry").waitFor();
    await card.locator("[data-nav=settings]").click();
    await page.locator("[data-nav=translate]").click();
    await page.locator("[data-action=start-translation]").click();
    await page.getByTestId("translation-refusal").waitFor();
    await page.locator("[data-action=to-sign-in]").click();
    await card.getByTestId("sign-in").waitFor();
    assert.equal(await card.locator("[data-field=account] input").inputValue(), ACCOUNT);
  });
});
