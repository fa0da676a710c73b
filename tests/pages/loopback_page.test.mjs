// The main page in headless Chromium against the client's loopback
// transport: the page loads and shows command replies; an emitted event comes
// back to a listening page; requests without the token or from another
// origin are refused; a close of the main window ends the program with exit
// code 0.
//   node loopback_page.test.mjs PATH/TO/tessarin-client
import assert from "node:assert/strict";
import http from "node:http";
import { patience, runPageChecks, waitFor } from "./harness.mjs";

function request(url, headers = {}) {
  return new Promise((resolve, reject) => {
    const req = http.get(url, { headers }, (res) => {
      res.resume();
      res.on("end", () => resolve(res.statusCode));
    });
    req.on("upgrade", (res, socket) => {
      socket.destroy();
      resolve(101);
    });
    req.on("error", reject);
  });
}

await runPageChecks(process.argv[2], async ({ client, check, openBrowser }) => {
  const exited = client.exited;
  const info = await client.info;
  assert.deepEqual(Object.keys(info), ["url", "token"]);
  assert.match(info.url, /^http:\/\/127\.0\.0\.1:\d+$/);
  const { url, token } = info;
  const port = new URL(url).port;
  const page = `${url}/w/main/index.html?token=${token}`;
  // The token with its last digit changed (a fixed "0" would leave the one
  // token in sixteen that ends in "0" right).
  const wrongToken = token.slice(0, -1) + (token.endsWith("0") ? "1" : "0");

  await check("requests without the right token, host or origin are refused", async () => {
    const wsHeaders = { Connection: "Upgrade", Upgrade: "websocket", "Sec-WebSocket-Version": "13", "Sec-WebSocket-Key": "dGhlIHNhbXBsZSBub25jZQ==" };
    const cases = [
      [`${url}/w/main/index.html`, {}, 403],
      [`${url}/w/main/index.html?token=${wrongToken}`, {}, 403],
      [`${url}/main.js`, { Cookie: "tsr_token=nope" }, 403],
      [page, { Origin: "http://evil.example" }, 403],
      [page, { Host: `evil.example:${port}` }, 403],
      [`${url}/ipc?window=main`, { ...wsHeaders, Origin: url }, 403],
      [`${url}/ipc?window=main&token=${token}`, wsHeaders, 403],
      [`${url}/ipc?window=main&token=${token}`, { ...wsHeaders, Origin: "http://evil.example" }, 403],
      [`${url}/ipc?window=nosuch&token=${token}`, { ...wsHeaders, Origin: url }, 404],
      [`${url}/w/nosuch/index.html?token=${token}`, {}, 404],
      [page, {}, 200],
      [`${url}/main.js`, { Cookie: `tsr_token=${token}` }, 200],
    ];
    for (const [target, headers, status] of cases) {
      assert.equal(await request(target, headers), status, `${target} ${JSON.stringify(headers)}`);
    }
  });

  const browser = await openBrowser();
  const tab = await browser.newPage();
  const text = (id) => tab.getByTestId(id).textContent();

  await check("the main page loads and renders command replies", async () => {
    await tab.goto(page);
    await waitFor(async () => (await text("version")) === "版本 3.7.0", "the version reply");
    assert.equal(await text("product"), "岚音桥");
  });

  // Raw connections from the page's origin, as another window's page would.
  const converse = (label, messages) =>
    tab.evaluate(
      ({ address, messages }) =>
        new Promise((resolve) => {
          const ws = new WebSocket(address);
          const seen = [];
          const timer = setTimeout(() => resolve({ seen, timeout: true }), 10000);
          ws.onopen = () => messages.forEach((m) => ws.send(JSON.stringify(m)));
          ws.onerror = () => {
            clearTimeout(timer);
            resolve({ seen, error: true });
          };
          ws.onclose = () => {
            clearTimeout(timer);
            resolve({ seen, closed: true });
          };
          ws.onmessage = (e) => {
            seen.push(JSON.parse(e.data));
            const replies = seen.filter((m) => "id" in m).length;
            if (replies === messages.length && seen.some((m) => "event" in m) === messages.some((m) => m.expectEvent)) {
              clearTimeout(timer);
              ws.close();
              resolve({ seen });
            }
          };
        }),
      { address: `ws://127.0.0.1:${port}/ipc?window=${label}&token=${token}`, messages },
    );

  await check("an emitted event comes back to the listening page", async () => {
    const { seen } = await converse("main", [
      { id: 1, cmd: "plugin:event|listen", args: { event: "shell:ping" } },
      { id: 2, cmd: "plugin:event|emit", args: { event: "shell:ping", payload: { at: 5 } }, expectEvent: true },
    ]);
    assert.deepEqual(seen.find((m) => "event" in m), { event: "shell:ping", payload: { at: 5 } });
  });

  await check("the history page may listen but not emit; unknown and own commands answer", async () => {
    const { seen } = await converse("history", [
      { id: 1, cmd: "plugin:event|listen", args: { event: "x" } },
      { id: 2, cmd: "plugin:event|emit", args: { event: "x" } },
      { id: 3, cmd: "Dev_log_enabled" },
      { id: 4, cmd: "esports_cancel_requests" },
      { id: 5, cmd: "record_diagnostic_event", args: { kind: "k" } },
      { id: 6, cmd: "dev_log_enabled" },
    ]);
    const byId = Object.fromEntries(seen.filter((m) => "id" in m).map((m) => [m.id, m]));
    assert.deepEqual(byId[1], { id: 1, ok: null });
    assert.deepEqual(byId[2], { id: 2, err: "Command plugin:event|emit not allowed by ACL" });
    assert.deepEqual(byId[3], { id: 3, err: "Command Dev_log_enabled not found" });
    assert.deepEqual(byId[4], { id: 4, ok: null });
    assert.deepEqual(byId[5], { id: 5, err: "command record_diagnostic_event missing required key message" });
    assert.deepEqual(byId[6], { id: 6, ok: false });
  });

  await check("a window operation changes the recorded state and raises its event", async () => {
    const { seen } = await converse("main", [
      { id: 1, cmd: "plugin:event|listen", args: { event: "shell:window-hidden" } },
      { id: 2, cmd: "plugin:window|hide", expectEvent: true },
      { id: 3, cmd: "plugin:window|is_visible" },
      { id: 4, cmd: "plugin:window|show" },
    ]);
    const byId = Object.fromEntries(seen.filter((m) => "id" in m).map((m) => [m.id, m]));
    assert.deepEqual(byId[2], { id: 2, ok: null });
    assert.deepEqual(byId[3], { id: 3, ok: false });
    assert.deepEqual(byId[4], { id: 4, err: "Command plugin:window|show not allowed by ACL" });
    assert.deepEqual(seen.find((m) => "event" in m), { event: "shell:window-hidden", payload: { label: "main" } });
  });

  await check("closing the main window ends the program with exit code 0", async () => {
    await converse("main", [{ id: 1, cmd: "plugin:window|close" }]);
    const result = await Promise.race([exited, new Promise((r) => setTimeout(() => r("still running"), patience))]);
    assert.deepEqual(result, { code: 0, signal: null });
  });
});
