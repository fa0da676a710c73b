"""The voice library of each signed-in user.

GET    /v1/voices                  {"active": ID or "default", "voices": [{"id", "name", "preview_version"}]}
POST   /v1/voices/{id}/activate    makes it the active voice; "default" for the service's own
DELETE /v1/voices/{id}             204 with an empty body
POST   /v1/voices/enroll           multipart "name" and "audio"; the parts (name, filename, content_type,
                                   size, sha256, text of text parts) in GET /__control/voices as "enrolments"
Every request is also in GET /__control/requests with its raw path, query and headers. An id is matched
against the decoded path segment, so an encoded id reaches the same voice.
"""
import uuid

from aiohttp import web

from standin import auth
from standin.account import _multipart_parts


def _library(request, user):
    state = request.app["state"]
    account = next(a for a, u in state.users.items() if u is user)
    return state.voices.setdefault(account, {"active": "default", "voices": []})


def _unauthorized():
    return web.json_response({"detail": "unauthorized"}, status=401)


async def list_voices(request):
    user = auth.user_of(request)
    if user is None:
        return _unauthorized()
    return web.json_response(_library(request, user))


async def activate(request):
    user = auth.user_of(request)
    if user is None:
        return _unauthorized()
    lib = _library(request, user)
    voice_id = request.match_info["id"]
    if voice_id != "default" and not any(v["id"] == voice_id for v in lib["voices"]):
        return web.json_response({"detail": "voice not found"}, status=404)
    lib["active"] = voice_id
    return web.json_response({"active": voice_id})


async def delete(request):
    user = auth.user_of(request)
    if user is None:
        return _unauthorized()
    lib = _library(request, user)
    voice_id = request.match_info["id"]
    lib["voices"] = [v for v in lib["voices"] if v["id"] != voice_id]
    if lib["active"] == voice_id:
        lib["active"] = "default"
    return web.Response(status=204)


async def enroll(request):
    user = auth.user_of(request)
    if user is None:
        return _unauthorized()
    parts = _multipart_parts(request, await request.read())
    if parts is None:
        return web.json_response({"detail": "invalid request"}, status=400)
    request.app["state"].enrolments.append(parts)
    name = next((p["text"] for p in parts if p["name"] == "name"), None) or "myvoice"
    voice = {"id": str(uuid.uuid4()), "name": name, "preview_version": "v1"}
    _library(request, user)["voices"].append(voice)
    return web.json_response({"status": "ready", "voice": voice})


async def control_voices(request):
    state = request.app["state"]
    return web.json_response({"enrolments": state.enrolments, "libraries": state.voices})


def register(app, state):
    app.router.add_get("/v1/voices", list_voices)
    app.router.add_post("/v1/voices/enroll", enroll)
    app.router.add_post("/v1/voices/{id}/activate", activate)
    app.router.add_delete("/v1/voices/{id}", delete)
    app.router.add_get("/__control/voices", control_voices)
