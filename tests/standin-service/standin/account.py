"""The signed-in user's account area: phone binding, announcements, talent
media, the experience configuration with its ETag, a recording echo for the
other API paths, and the account event WebSocket.

POST /v1/me/phone/send-code      {"phone"} -> {"sent": true}; the code is in GET /__control/codes as "phone:PHONE"
POST /v1/me/phone/bind           {"phone", "verification_code"} -> {"bound": true, "phone": ...}
GET  /v1/me/announcements/pending, /v1/me/announcements/banner
POST /v1/me/announcements/ID/read   recorded with its raw path in GET /__control/requests
POST /v1/me/talent-media         multipart form; its parts in GET /__control/media
GET  /v1/experience-config       ETag "gN" of the current generation; If-None-Match of it gives 304
POST /__control/experience       {"generation": N}
any other /v1/... or /v2/...     200 with what was received
GET  /v1/account/events          WebSocket; a valid bearer token is required at the handshake (401)

POST /__control/ws  {"action": ...} acts on every open event connection:
    "text" {"data"}, "binary" {"data_hex"}, "ping" {"data"}, "oversized" {"size"} (a text frame of that many
    bytes), "close" {"code"}; and on later handshakes: "refuse" {"count", "status"} answers them with that
    status, "close_new" {"code", "count"} (count -1: every one) closes each new connection at once, "silent"
    {"on": bool} sends nothing at all, not even the close reply.
GET  /__control/ws  the record: one entry per event with "t" (monotonic seconds), "kind" (open, refused,
    text, binary, pong, close), "token", and "data" or "code".
"""
import base64
import email.parser
import email.policy
import hashlib
import json
import secrets
import time

from aiohttp import WSMsgType, web

from standin import auth


def _state(request):
    return request.app["state"]


def _unauthorized():
    return web.json_response({"detail": "unauthorized"}, status=401)


async def _json_body(request):
    try:
        value = json.loads((await request.read()) or b"null")
    except ValueError:
        return None
    return value if isinstance(value, dict) else None


async def phone_send_code(request):
    if auth.user_of(request) is None:
        return _unauthorized()
    payload = await _json_body(request)
    phone = payload.get("phone") if payload else None
    if not isinstance(phone, str) or not phone:
        return web.json_response({"detail": "invalid request"}, status=400)
    _state(request).codes[f"phone:{phone}"] = f"{secrets.randbelow(10**6):06d}"
    return web.json_response({"sent": True})


async def phone_bind(request):
    user = auth.user_of(request)
    if user is None:
        return _unauthorized()
    payload = await _json_body(request) or {}
    phone = payload.get("phone")
    if _state(request).codes.get(f"phone:{phone}") != payload.get("verification_code"):
        return web.json_response({"detail": "invalid verification code"}, status=400)
    user["phone"] = phone
    return web.json_response({"bound": True, "phone": phone})


ANNOUNCEMENTS = [
    {"id": "42", "title": "维护通知", "banner": True},
    {"id": "43", "title": "新功能", "banner": False},
]


async def announcements_pending(request):
    if auth.user_of(request) is None:
        return _unauthorized()
    read = _state(request).announcements_read
    return web.json_response({"items": [a for a in ANNOUNCEMENTS if a["id"] not in read]})


async def announcements_banner(request):
    if auth.user_of(request) is None:
        return _unauthorized()
    return web.json_response({"banner": next((a for a in ANNOUNCEMENTS if a["banner"]), None)})


def _multipart_parts(request, body):
    header = f"Content-Type: {request.headers.get('Content-Type', '')}\r\n\r\n".encode()
    message = email.parser.BytesParser(policy=email.policy.HTTP).parsebytes(header + body)
    if not message.is_multipart():
        return None
    parts = []
    for part in message.iter_parts():
        data = part.get_payload(decode=True) or b""
        parts.append({
            "name": part.get_param("name", header="content-disposition"),
            "filename": part.get_filename(),
            "content_type": part.get_content_type() if part.get("Content-Type") else None,
            "size": len(data),
            "sha256": hashlib.sha256(data).hexdigest(),
            "text": data.decode("utf-8", "replace") if part.get_filename() is None else None,
        })
    return parts


async def talent_media(request):
    if auth.user_of(request) is None:
        return _unauthorized()
    parts = _multipart_parts(request, await request.read())
    if parts is None:
        return web.json_response({"detail": "invalid request"}, status=400)
    _state(request).media.append(parts)
    kind = next((p["text"] for p in parts if p["name"] == "kind"), None)
    return web.json_response({"kind": kind, "url": f"https://media.invalid/{secrets.token_hex(8)}"})


async def experience_config(request):
    if auth.user_of(request) is None:
        return _unauthorized()
    generation = _state(request).experience_generation
    etag = f'"g{generation}"'
    if request.headers.get("If-None-Match") == etag:
        return web.Response(status=304, headers={"ETag": etag})
    return web.json_response({"generation": generation, "lanes": ["me", "team"]}, headers={"ETag": etag})


async def control_experience(request):
    _state(request).experience_generation = int((await request.json())["generation"])
    return web.json_response({})


async def control_media(request):
    return web.json_response(_state(request).media)


async def echo(request):
    """Any other API path: what arrived, so tests see what the client sent."""
    state = _state(request)
    raw = request.raw_path.split("?", 1)[0]
    if request.method == "POST" and raw.startswith("/v1/me/announcements/") and raw.endswith("/read"):
        if auth.user_of(request) is None:
            return _unauthorized()
        state.announcements_read.add(request.path[len("/v1/me/announcements/"):-len("/read")])
    body = (await request.read()).decode("utf-8", "replace")
    return web.json_response({
        "method": request.method,
        "raw_path": raw,
        "query": request.rel_url.raw_query_string,
        "body": body,
    })


# ---- the account event WebSocket ----

def _log(state, kind, token, **extra):
    state.ws_log.append({"t": time.monotonic(), "kind": kind, "token": token, **extra})


async def account_events(request):
    state = _state(request)
    header = request.headers.get("Authorization", "")
    token = header[len("Bearer "):] if header.startswith("Bearer ") else None
    if state.ws_refuse["count"] > 0:
        state.ws_refuse["count"] -= 1
        _log(state, "refused", token, code=state.ws_refuse["status"])
        return web.json_response({"detail": "refused"}, status=state.ws_refuse["status"])
    if auth.user_of(request) is None:
        _log(state, "refused", token, code=401)
        return _unauthorized()

    ws = web.WebSocketResponse(autoping=False, autoclose=False, max_msg_size=0)
    await ws.prepare(request)
    _log(state, "open", token)
    close_new = state.ws_close_new
    if close_new["count"] != 0:
        if close_new["count"] > 0:
            close_new["count"] -= 1
        await ws.close(code=close_new["code"])
        _log(state, "closed_by_service", token, code=close_new["code"])
        return ws

    state.ws_conns[ws] = token
    try:
        while True:
            # Not `async for`: it stops before handing over the close.
            msg = await ws.receive()
            if msg.type == WSMsgType.TEXT:
                _log(state, "text", token, data=msg.data)
            elif msg.type == WSMsgType.BINARY:
                _log(state, "binary", token, data=msg.data.hex())
            elif msg.type == WSMsgType.PONG:
                _log(state, "pong", token, data=msg.data.decode("utf-8", "replace"))
            elif msg.type == WSMsgType.PING:
                _log(state, "ping", token, data=msg.data.decode("utf-8", "replace"))
            elif msg.type == WSMsgType.CLOSE:
                _log(state, "close", token, code=msg.data)
                if not state.ws_silent:
                    await ws.close()
                break
            else:
                break
    finally:
        state.ws_conns.pop(ws, None)
    return ws


async def control_ws(request):
    state = _state(request)
    payload = await request.json()
    action = payload["action"]
    if action == "refuse":
        state.ws_refuse = {"count": int(payload.get("count", 1)), "status": int(payload.get("status", 503))}
        return web.json_response({})
    if action == "close_new":
        state.ws_close_new = {"code": int(payload.get("code", 4000)), "count": int(payload.get("count", -1))}
        return web.json_response({})
    if action == "silent":
        state.ws_silent = bool(payload.get("on", True))
        return web.json_response({})
    sent = 0
    for ws in list(state.ws_conns):
        if ws.closed:
            continue
        if action == "text":
            await ws.send_str(payload["data"])
        elif action == "binary":
            await ws.send_bytes(bytes.fromhex(payload["data_hex"]))
        elif action == "ping":
            await ws.ping(payload.get("data", "").encode())
        elif action == "oversized":
            await ws.send_str("x" * int(payload["size"]))
        elif action == "close":
            # Only the frame: the connection's handler reads the answer.
            await ws._writer.close(int(payload["code"]), b"")
        else:
            return web.json_response({"detail": "unknown action"}, status=400)
        sent += 1
    return web.json_response({"connections": sent})


async def control_ws_log(request):
    state = _state(request)
    return web.json_response({"open": len(state.ws_conns), "log": state.ws_log})


def register(app, state):
    app.router.add_post("/v1/me/phone/send-code", phone_send_code)
    app.router.add_post("/v1/me/phone/bind", phone_bind)
    app.router.add_get("/v1/me/announcements/pending", announcements_pending)
    app.router.add_get("/v1/me/announcements/banner", announcements_banner)
    app.router.add_post("/v1/me/talent-media", talent_media)
    app.router.add_get("/v1/experience-config", experience_config)
    app.router.add_get("/v1/account/events", account_events)
    app.router.add_post("/__control/experience", control_experience)
    app.router.add_get("/__control/media", control_media)
    app.router.add_post("/__control/ws", control_ws)
    app.router.add_get("/__control/ws", control_ws_log)


def register_echo(app):
    """Last, so every named route above wins."""
    app.router.add_route("*", r"/{version:v[12]}/{tail:.*}", echo)
