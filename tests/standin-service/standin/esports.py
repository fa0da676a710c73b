"""The two esports sites (the publisher's and the statistics site, with and
without www), reached through TESSARIN_TEST_CONNECT_TO on this server's port.
Requests are recorded with their headers like every other request; this area
also records how many body bytes each reply sent before the client closed.

GET /esports/schedule              a small schedule (JSON) for the pages: two matches tomorrow (UTC),
                                   so the schedule is upcoming whatever day it runs
GET /esports/body?bytes=N&declared=1|0
                                   N bytes of "a", with a Content-Length or chunked
GET /esports/invalid-utf8          text with bytes that are not UTF-8
GET /esports/status/{code}         that status, a short body
GET /esports/redirect/{n}?to=HOST,HOST,...
                                   302 to /esports/redirect/{n-1} on the next host of the list
                                   (cycled), and at 0 the text "arrived"
GET /esports/held                  headers, then a byte every 100 ms for 60 s
GET /__control/esports             [{"host", "path", "query", "sent", "complete", "closed"?}] oldest first;
                                   "closed" once the client closed before the whole reply was sent
Any query may carry a tag that only serves to find a request in the record.
"""
import asyncio
import datetime
import json

from aiohttp import web

from standin import tls

HOSTS = tls.ESPORTS_HOSTS

def schedule_from(today):
    day = (today + datetime.timedelta(days=1)).isoformat()
    return {
        "matches": [
            {"id": "m1", "start": f"{day}T11:00:00Z", "league": "冠军巡回赛", "teams": ["晨星", "北风"]},
            {"id": "m2", "start": f"{day}T14:30:00Z", "league": "冠军巡回赛", "teams": ["赤焰", "远山"]},
        ]
    }


def _log(request):
    state = request.app["state"]
    if not hasattr(state, "esports_log"):
        state.esports_log = []
    return state.esports_log


async def _stream(request, body, declared, pause=0.0, step=65536, content_type="application/json"):
    entry = {"host": request.headers.get("Host", ""), "path": request.path, "query": request.rel_url.raw_query_string,
             "sent": 0, "complete": False}
    _log(request).append(entry)
    response = web.StreamResponse(headers={"Content-Type": content_type})
    if declared:
        response.content_length = len(body)
    else:
        response.enable_chunked_encoding()
    try:
        await response.prepare(request)
        for at in range(0, len(body), step):
            piece = body[at:at + step]
            await response.write(piece)
            entry["sent"] += len(piece)
            await asyncio.sleep(pause)
        await response.write_eof()
        entry["complete"] = True
    except (ConnectionResetError, ConnectionError, asyncio.CancelledError):
        entry["closed"] = True
        raise
    return response


async def schedule(request):
    today = datetime.datetime.now(datetime.timezone.utc).date()
    return await _stream(request, json.dumps(schedule_from(today), ensure_ascii=False).encode("utf-8"), True)


async def body(request):
    size = int(request.query.get("bytes", "0"))
    declared = request.query.get("declared", "1") != "0"
    return await _stream(request, b"a" * size, declared, content_type="text/plain")


async def invalid_utf8(request):
    return await _stream(request, b"ok \xff\xfe end \xe5\xa5", True, content_type="text/plain")


async def status(request):
    code = int(request.match_info["code"])
    _log(request).append({"host": request.headers.get("Host", ""), "path": request.path,
                          "query": request.rel_url.raw_query_string, "sent": 0, "complete": True})
    return web.Response(status=code, text=f"status {code}")


async def redirect(request):
    n = int(request.match_info["n"])
    if n <= 0:
        return await _stream(request, b"arrived", True, content_type="text/plain")
    hosts = [h for h in request.query.get("to", HOSTS[1]).split(",") if h]
    host = hosts[0]
    rest = ",".join(hosts[1:] + hosts[:1])
    query = dict(request.query)
    query["to"] = rest
    qs = "&".join(f"{k}={v}" for k, v in query.items())
    _log(request).append({"host": request.headers.get("Host", ""), "path": request.path,
                          "query": request.rel_url.raw_query_string, "sent": 0, "complete": True})
    raise web.HTTPFound(f"https://{host}/esports/redirect/{n - 1}?{qs}")


async def held(request):
    return await _stream(request, b" " * 600, True, pause=0.1, step=1, content_type="text/plain")


async def control_esports(request):
    return web.json_response(_log(request))


def register(app, state):
    app.router.add_get("/esports/schedule", schedule)
    app.router.add_get("/esports/body", body)
    app.router.add_get("/esports/invalid-utf8", invalid_utf8)
    app.router.add_get("/esports/status/{code}", status)
    app.router.add_get("/esports/redirect/{n}", redirect)
    app.router.add_get("/esports/held", held)
    app.router.add_get("/__control/esports", control_esports)
