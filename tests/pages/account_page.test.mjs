// Signing in through the start card's form against the stand-in service on
// the built client's own back-end address, 127.0.0.1:38443. The test runs in
// a network namespace of its own (see run_in_private_network.sh), so that
// port is free whatever else runs on the machine.
//   node account_page.test.mjs PATH/TO/tessarin-client SHOTS_DIR
import assert from "node:assert/strict";
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import { runPageChecks, startStandinOnBackendPort } from "./harness.mjs";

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
  const signIn = async (account, password) => {
    await form.locator("[data-field=account] input").fill(account);
    await form.locator("[data-field=password] input").fill(password);
    await form.locator("[data-action=sign-in]").click();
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
});
