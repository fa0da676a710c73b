"""Scripted failures and the record of received requests.

POST /__control/script   {"method": "POST", "path": "/v1/auth/refresh", ...}
    queues one reply for that method and path, used before the real handler:
      "status"        HTTP status (default 200)
      "body"          the body as text, sent as it is
      "json"          the body as JSON (any value)
      "detail"        shorthand for the JSON body {"detail": TEXT}
      "headers"       extra response headers
      "delay_ms"      wait before answering
      "hold"          wait until POST /__control/release names the path
      "cut_off"       announce the whole body, send half of it, then drop the connection
      "slow_body_ms"  send the body a byte at a time with this pause between bytes
      "times"         how many requests this reply answers (default 1)
POST /__control/release  {"path": ...}
GET  /__control/requests  every request received outside /__control/, oldest first
POST /__control/reset     forget scripts, requests, users and sessions
"""
import asyncio
import json

from aiohttp import web

PREFIX = "/__control/"


def _state(request):
    return request.app["state"]


@web.middleware
async def scripted_replies(request, handler):
    if request.path.startswith(PREFIX):
        return await handler(request)
    state = _state(request)
    body = await request.read()
    state.requests.append({
        "method": request.method,
        "path": request.path,
        "raw_path": request.raw_path.split("?", 1)[0],
        "query": request.rel_url.raw_query_string,
        "headers": {k.lower(): v for k, v in request.headers.items()},
        "body": body.decode("utf-8", errors="replace"),
    })
    queue = state.scripts.get((request.method, request.path))
    if not queue:
        return await handler(request)
    reply = queue[0]
    reply["times"] = reply.get("times", 1) - 1
    if reply["times"] <= 0:
        queue.popleft()
    return await _play(request, state, reply)


def _reply_body(reply):
    if "body" in reply:
        return reply["body"].encode("utf-8"), "text/plain; charset=utf-8"
    if "json" in reply:
        return json.dumps(reply["json"], ensure_ascii=False).encode("utf-8"), "application/json"
    if "detail" in reply:
        return json.dumps({"detail": reply["detail"]}, ensure_ascii=False).encode("utf-8"), "application/json"
    return b"", None


async def _play(request, state, reply):
    if reply.get("hold"):
        await state.holds[request.path].wait()
    if reply.get("delay_ms"):
        await asyncio.sleep(reply["delay_ms"] / 1000)
    status = int(reply.get("status", 200))
    body, content_type = _reply_body(reply)
    headers = dict(reply.get("headers", {}))
    if content_type and "Content-Type" not in headers:
        headers["Content-Type"] = content_type

    if reply.get("cut_off") or reply.get("slow_body_ms"):
        resp = web.StreamResponse(status=status, headers=headers)
        resp.content_length = len(body) + (16 if reply.get("cut_off") else 0)
        await resp.prepare(request)
        if reply.get("cut_off"):
            await resp.write(body[: len(body) // 2])
            # Drop the connection with the body unfinished.
            request.transport.close()
            raise asyncio.CancelledError()
        pause = reply["slow_body_ms"] / 1000
        for i in range(len(body)):
            await resp.write(body[i:i + 1])
            await asyncio.sleep(pause)
        await resp.write_eof()
        return resp

    return web.Response(status=status, body=body, headers=headers)


async def script(request):
    reply = await request.json()
    key = (reply.get("method", "GET").upper(), reply["path"])
    _state(request).scripts[key].append(reply)
    return web.json_response({})


async def release(request):
    payload = await request.json()
    _state(request).holds[payload["path"]].set()
    return web.json_response({})


async def requests(request):
    return web.json_response(_state(request).requests)


async def reset(request):
    state = _state(request)
    for event in state.holds.values():
        event.set()
    for ws in list(state.ws_conns):
        await ws.close(code=1001)
    state.reset()
    return web.json_response({})


def register(app, state):
    app.router.add_post(PREFIX + "script", script)
    app.router.add_post(PREFIX + "release", release)
    app.router.add_get(PREFIX + "requests", requests)
    app.router.add_post(PREFIX + "reset", reset)
