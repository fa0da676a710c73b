"""The creator (streamer) area: GET /v1/creator/overview."""
from aiohttp import web

from standin import auth


async def overview(request):
    user = auth.user_of(request)
    if user is None:
        return web.json_response({"detail": "unauthorized"}, status=401)
    return web.json_response({"status": user.get("creator_status", "inactive")})


def register(app, state):
    app.router.add_get("/v1/creator/overview", overview)
