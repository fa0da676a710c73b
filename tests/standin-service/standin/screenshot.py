"""Chat screenshot translation.

POST /v1/translate/screenshot?language=L   a WebP image from a signed-in user (401 otherwise); answers
    {"request_id": the X-Request-Id header, "items": the plan's items}
POST /__control/screenshot   sets the plan:
      "items"     the items to answer with (default: one line)
      "mode"      "normal", "wrong_id" (another request_id) or "extra_key" (an unknown top-level key)
      "pad_to"    pads the JSON body with spaces to this many bytes
      "hold"      waits until POST /__control/release names the path
GET  /__control/screenshot   {"plan": ..., "received": [{"headers", "query", "size", "format", "width",
                             "height", "error"}]}; the image as Pillow decoded it
Replies for status codes (401 once, 403, 429) come from /__control/script.
"""
import io
import json

from aiohttp import web

from standin import auth

PATH = "/v1/translate/screenshot"
DEFAULT_ITEMS = [{"sender": "Ace", "translation": "左边有人"}]


def _area(state):
    if state.screenshot is None:
        state.screenshot = {"plan": {"mode": "normal", "items": DEFAULT_ITEMS}, "received": []}
    return state.screenshot


def _decoded(body):
    try:
        from PIL import Image
        with Image.open(io.BytesIO(body)) as image:
            image.load()
            return {"format": image.format, "width": image.width, "height": image.height, "error": None}
    except Exception as e:  # the client's image is what is under test
        return {"format": None, "width": 0, "height": 0, "error": str(e)}


async def translate_screenshot(request):
    state = request.app["state"]
    area = _area(state)
    body = await request.read()
    seen = {"headers": {k.lower(): v for k, v in request.headers.items()},
            "query": request.rel_url.raw_query_string, "size": len(body)}
    seen.update(_decoded(body))
    area["received"].append(seen)
    if auth.user_of(request) is None:
        return web.json_response({"detail": "unauthorized"}, status=401)
    plan = area["plan"]
    if plan.get("hold"):
        await state.holds[PATH].wait()
    request_id = request.headers.get("X-Request-Id", "")
    reply = {"request_id": request_id, "items": plan.get("items", DEFAULT_ITEMS)}
    if plan.get("mode") == "wrong_id":
        reply["request_id"] = "00000000-0000-4000-8000-000000000000"
    elif plan.get("mode") == "extra_key":
        reply["model"] = "chat"
    text = json.dumps(reply, ensure_ascii=False).encode("utf-8")
    if plan.get("pad_to"):
        text += b" " * max(0, int(plan["pad_to"]) - len(text))
    return web.Response(body=text, content_type="application/json")


async def control_get(request):
    return web.json_response(_area(request.app["state"]))


async def control_plan(request):
    plan = await request.json()
    plan.setdefault("mode", "normal")
    _area(request.app["state"])["plan"] = plan
    return web.json_response({})


def register(app, state):
    app.router.add_post(PATH, translate_screenshot)
    app.router.add_get("/__control/screenshot", control_get)
    app.router.add_post("/__control/screenshot", control_plan)
