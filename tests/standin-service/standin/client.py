"""The client's own area: error reports, feedback, the self-update check and
the downloads it and the runtime repair fetch, signed by the real `minisign`
program with the test key of tests/fixtures/update-key.

POST /v1/client/errors     signed in; records the body -> {"id": ...}
POST /v1/client/feedback   signed in; records the body -> {"received": true, "id": ...}
GET  /__control/reports    {"errors": [...], "feedback": [...]} the bodies as received (JSON)
GET  /v1/app/update/{shell}/check
    answered as POST /__control/update {"mode": ...} says (default "none"):
      "none"        204
      "update"      200 {"version", "pub_date", "notes", "url", "signature"} of the update package
      "other_key"   the same, signed by a key of another id
      "missing"     the same without "signature"
    with "version" (default "9.9.9"), "notes", "pub_date" (default a fixed date) from the control call.
    With "path", the file there is published: signed with the test key when
    the control call comes, served as /updates/<file name>, and named by the
    check ("mode" "update" unless given).
GET  /downloads/NAME, /downloads/NAME.minisig   the update package and the runtime installer
    ("tessarin-update.bin", "runtime-installer"); POST /__control/downloads {"chunk_delay_ms", "corrupt"}
    slows the body down (sent in 64 KiB chunks) or changes one byte after signing.
"""
import asyncio
import base64
import os
import subprocess

from aiohttp import web

from standin import auth

FIXTURES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "fixtures", "update-key")
TEST_KEY = os.path.join(FIXTURES, "update-test.key")

# The runtime installer: a small program that reports its arguments.
RUNTIME_INSTALLER = b"""#!/bin/sh
# Stand-in runtime installer: records its arguments beside itself and succeeds.
echo "$@" > "${TSR_RUNTIME_INSTALLER_LOG:-/dev/null}"
exit 0
""" + b"#" * 200_000 + b"\n"


def _state(request):
    return request.app["state"]


def _sign(path, key, comment):
    subprocess.run(["minisign", "-S", "-s", key, "-m", path, "-t", comment, "-x", path + ".minisig"],
                   check=True, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    with open(path + ".minisig", "rb") as f:
        return f.read()


class Downloads:
    """The files, each signed by the test key and by a key of another id."""

    def __init__(self, state_dir):
        self.dir = os.path.join(state_dir, "downloads")
        os.makedirs(self.dir, exist_ok=True)
        other = os.path.join(self.dir, "other.key")
        if not os.path.exists(other):
            subprocess.run(["minisign", "-G", "-W", "-f", "-p", other + ".pub", "-s", other], check=True,
                           stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        self.files = {}
        for name, content in (("tessarin-update.bin", os.urandom(300_000)), ("runtime-installer", RUNTIME_INSTALLER)):
            path = os.path.join(self.dir, name)
            with open(path, "wb") as f:
                f.write(content)
            if name == "runtime-installer":
                os.chmod(path, 0o755)
            self.files[name] = {
                "content": content,
                "good": _sign(path, TEST_KEY, f"timestamp:1766000000\tfile:{name}"),
                "other": _sign(path, other, f"timestamp:1766000000\tfile:{name}"),
            }


def _downloads(request):
    # Signed on first use, so the other areas never wait for minisign.
    holder = request.app["downloads"]
    if "signed" not in holder:
        holder["signed"] = Downloads(_state(request).state_dir)
    return holder["signed"]


async def errors(request):
    if auth.user_of(request) is None:
        return web.json_response({"detail": "unauthorized"}, status=401)
    body = await request.json()
    state = _state(request)
    state.reports["errors"].append(body)
    return web.json_response({"id": f"err-{len(state.reports['errors'])}"})


async def feedback(request):
    if auth.user_of(request) is None:
        return web.json_response({"detail": "unauthorized"}, status=401)
    body = await request.json()
    state = _state(request)
    state.reports["feedback"].append(body)
    return web.json_response({"received": True, "id": f"fb-{len(state.reports['feedback'])}"})


async def reports(request):
    return web.json_response(_state(request).reports)


async def update_check(request):
    plan = _state(request).update_plan
    mode = plan.get("mode", "none")
    if mode == "none":
        return web.Response(status=204)
    base = f"{request.scheme}://{request.host}"
    published = plan.get("published")
    if published:
        files = request.app["published"][published]
        url = base + "/updates/" + published
    else:
        files = _downloads(request).files["tessarin-update.bin"]
        url = base + "/downloads/tessarin-update.bin"
    reply = {
        "version": plan.get("version", "9.9.9"),
        "pub_date": plan.get("pub_date", "2026-12-01T00:00:00Z"),
        "notes": plan.get("notes", "修复了一些问题。"),
        "url": url,
        "signature": base64.b64encode(files.get("other" if mode == "other_key" else "good", b"")).decode(),
    }
    if mode == "missing":
        del reply["signature"]
    return web.json_response(reply)


async def download(request):
    name = request.match_info["name"]
    signature = name.endswith(".minisig")
    entry = _downloads(request).files.get(name[: -len(".minisig")] if signature else name)
    if entry is None:
        return web.json_response({"detail": "not found"}, status=404)
    plan = _state(request).download_plan
    if signature:
        return web.Response(body=entry["good"], content_type="application/octet-stream")
    body = bytearray(entry["content"])
    if plan.get("corrupt"):
        body[len(body) // 2] ^= 0xFF
    resp = web.StreamResponse(headers={"Content-Type": "application/octet-stream"})
    resp.content_length = len(body)
    await resp.prepare(request)
    delay = plan.get("chunk_delay_ms", 0) / 1000
    for i in range(0, len(body), 65536):
        await resp.write(bytes(body[i:i + 65536]))
        if delay:
            await asyncio.sleep(delay)
    await resp.write_eof()
    return resp


async def published_update(request):
    entry = request.app["published"].get(request.match_info["name"])
    if entry is None:
        return web.json_response({"detail": "not found"}, status=404)
    return web.Response(body=entry["content"], content_type="application/octet-stream")


async def control_update(request):
    plan = await request.json()
    if plan.get("path"):
        name = os.path.basename(plan["path"])
        with open(plan["path"], "rb") as f:
            content = f.read()
        folder = os.path.join(_state(request).state_dir, "updates")
        os.makedirs(folder, exist_ok=True)
        copy = os.path.join(folder, name)
        with open(copy, "wb") as f:
            f.write(content)
        good = await asyncio.to_thread(_sign, copy, TEST_KEY, f"timestamp:1766000000\tfile:{name}")
        request.app["published"][name] = {"content": content, "good": good}
        plan.setdefault("mode", "update")
        plan["published"] = name
    _state(request).update_plan = plan
    return web.json_response({})


async def control_downloads(request):
    _state(request).download_plan = await request.json()
    return web.json_response({})


def register(app, state):
    app["downloads"] = {}
    app["published"] = {}
    app.router.add_post("/v1/client/errors", errors)
    app.router.add_post("/v1/client/feedback", feedback)
    app.router.add_get("/v1/app/update/{shell}/check", update_check)
    app.router.add_get("/downloads/{name}", download)
    app.router.add_get("/updates/{name}", published_update)
    app.router.add_get("/__control/reports", reports)
    app.router.add_post("/__control/update", control_update)
    app.router.add_post("/__control/downloads", control_downloads)
