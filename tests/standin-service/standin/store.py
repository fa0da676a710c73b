"""The object store that voice previews are downloaded from, and the
service's preview records.

GET  /v1/voices/{id}/preview   the preview record: {"download_url", "preview_version", "mime_type"}, by default
                               an address on tls.STORE_HOST for a fresh object and version "v1";
                               POST /__control/preview {"download_url"?, "preview_version"?, "mime_type"?} replaces it
GET  /voice-previews/{name}    the object, as POST /__control/store {"mode", ...} says:
      "wav"        a valid preview WAV of "bytes" bytes in all (default 48044)
      "redirect"   302 to another object
      "raw"        "bytes" bytes that are not a preview
      "slow"       a valid preview sent in small pieces "pause_ms" apart
    "declared": false sends the body chunked, without a Content-Length
GET  /__control/store          {"served": N, "sent": [bytes written before each transfer ended]}
"""
import asyncio
import secrets
import struct

from aiohttp import web

from standin import auth, tls


def preview_wav(total):
    data = total - 44
    header = b"RIFF" + struct.pack("<I", total - 8) + b"WAVEfmt " + struct.pack(
        "<IHHIIHH", 16, 1, 1, 24000, 48000, 2, 16) + b"data" + struct.pack("<I", data)
    return header + bytes((i * 7) & 0xFF for i in range(data))


def _store(request):
    state = request.app["state"]
    if not hasattr(state, "store"):
        state.store = {"plan": {"mode": "wav"}, "served": 0, "sent": [], "preview": {}}
    return state.store


async def preview_record(request):
    if auth.user_of(request) is None:
        return web.json_response({"detail": "unauthorized"}, status=401)
    record = {
        "download_url": f"https://{tls.STORE_HOST}/voice-previews/{secrets.token_hex(16)}.wav",
        "preview_version": "v1",
        "mime_type": "audio/wav",
    }
    record.update(_store(request)["preview"])
    return web.json_response(record)


async def control_preview(request):
    _store(request)["preview"] = await request.json()
    return web.json_response({})


async def control_store(request):
    store = _store(request)
    if request.method == "POST":
        store["plan"] = await request.json()
        return web.json_response({})
    return web.json_response({"served": store["served"], "sent": store["sent"]})


async def object_(request):
    store = _store(request)
    plan = store["plan"]
    store["served"] += 1
    mode = plan.get("mode", "wav")
    if mode == "redirect":
        store["sent"].append(0)
        raise web.HTTPFound(f"https://{tls.STORE_HOST}/voice-previews/{secrets.token_hex(16)}.wav")
    size = int(plan.get("bytes", 48044))
    body = bytes(size) if mode == "raw" else preview_wav(size)
    response = web.StreamResponse(headers={"Content-Type": "audio/wav"})
    if plan.get("declared", True):
        response.content_length = len(body)
    else:
        response.enable_chunked_encoding()
    sent = 0
    try:
        await response.prepare(request)
        step = 4096 if mode == "slow" else 65536
        for at in range(0, len(body), step):
            await response.write(body[at:at + step])
            sent += len(body[at:at + step])
            if mode == "slow":
                await asyncio.sleep(int(plan.get("pause_ms", 50)) / 1000)
            else:
                await asyncio.sleep(0)
        await response.write_eof()
    except (ConnectionResetError, asyncio.CancelledError):
        store["sent"].append(sent)
        raise
    store["sent"].append(sent)
    return response


def register(app, state):
    app.router.add_get("/v1/voices/{id}/preview", preview_record)
    app.router.add_get("/voice-previews/{name}", object_)
    app.router.add_post("/__control/preview", control_preview)
    app.router.add_route("*", "/__control/store", control_store)
