"""The account endpoints: login, registration and its code, password reset
and its code, token refresh; plus control endpoints to seed users and issue
sessions directly.

POST /__control/users     {"account": ..., "password": ..., "role": "user", "creator_status": "active"}
POST /__control/sessions  {"account": ..., "access_expires_in": N} -> a token reply
POST /__control/settings  {"access_expires_in": N}
GET  /__control/codes     {"register:ACCOUNT": CODE, "reset:ACCOUNT": CODE}

With a keep file (`make run`), users and sessions outlive the process; with
print_codes set, every code sent is also printed, as a mail would bring it.
"""
import secrets
import time

from aiohttp import web

DEFAULT_PATHS = {
    "login": "/v1/auth/login",
    "register": "/v1/auth/register",
    "register_code": "/v1/auth/register/code",
    "reset_code": "/v1/auth/password-reset/code",
    "reset_confirm": "/v1/auth/password-reset/confirm",
    "refresh": "/v1/auth/refresh",
}


def _state(request):
    return request.app["state"]


def _error(detail, status):
    return web.json_response({"detail": detail}, status=status)


async def _json_object(request):
    try:
        payload = await request.json()
    except ValueError:
        return None
    return payload if isinstance(payload, dict) else None


def _account_of(payload):
    for key in ("email", "phone"):
        value = payload.get(key)
        if isinstance(value, str) and value:
            return key, value
    return None, None


def issue_session(state, account, expires_in=None):
    expires_in = state.access_expires_in if expires_in is None else expires_in
    access = "acc-" + secrets.token_hex(16)
    refresh = "ref-" + secrets.token_hex(16)
    state.access[access] = (account, time.time() + max(expires_in, 0))
    state.refresh[refresh] = account
    state.accounts_changed()
    return {
        "access_token": access,
        "refresh_token": refresh,
        "role": state.users[account].get("role", "user"),
        "access_expires_in": expires_in,
    }


def user_of(request):
    """The user whose valid access token the request carries, or None."""
    state = _state(request)
    header = request.headers.get("Authorization", "")
    if not header.startswith("Bearer "):
        return None
    entry = state.access.get(header[len("Bearer "):])
    if entry is None or entry[1] < time.time():
        return None
    return state.users.get(entry[0])


async def login(request):
    state = _state(request)
    payload = await _json_object(request)
    if payload is None or not isinstance(payload.get("device_id"), str):
        return _error("invalid request", 400)
    kind, account = _account_of(payload)
    user = state.users.get(account)
    if user is None and kind == "phone":
        return _error("user not found", 404)
    if user is None or user["password"] != payload.get("password"):
        return _error("invalid credentials", 401)
    return web.json_response(issue_session(state, account))


async def refresh(request):
    state = _state(request)
    payload = await _json_object(request)
    token = payload.get("refresh_token") if payload else None
    if not isinstance(token, str):
        return _error("invalid request", 400)
    account = state.refresh.pop(token, None)
    if account is None or account not in state.users:
        return _error("refresh revoked", 401)
    return web.json_response(issue_session(state, account))


async def _send_code(request, purpose):
    state = _state(request)
    payload = await _json_object(request)
    if payload is None or not isinstance(payload.get("device_id"), str):
        return _error("invalid request", 400)
    kind, account = _account_of(payload)
    if account is None:
        return _error("invalid request", 400)
    if purpose == "register" and account in state.users:
        return _error("email already registered", 409)
    code = f"{secrets.randbelow(10**6):06d}"
    state.codes[f"{purpose}:{account}"] = code
    if state.print_codes:
        what = "registration" if purpose == "register" else "password reset"
        print(f"stand-in: {what} code for {account}: {code}", flush=True)
    return web.json_response({"sent": True})


async def register_code(request):
    return await _send_code(request, "register")


async def reset_code(request):
    return await _send_code(request, "reset")


async def register_account(request):
    state = _state(request)
    payload = await _json_object(request)
    if payload is None:
        return _error("invalid request", 400)
    account = payload.get("phone") or payload.get("email")
    if not isinstance(account, str) or not account:
        return _error("invalid request", 400)
    if account in state.users:
        return _error("email already registered", 409)
    if state.codes.get(f"register:{account}") != payload.get("verification_code"):
        return _error("invalid verification code", 400)
    del state.codes[f"register:{account}"]
    state.users[account] = {"password": payload.get("password"), "role": "user"}
    return web.json_response(issue_session(state, account))


async def reset_confirm(request):
    state = _state(request)
    payload = await _json_object(request)
    if payload is None:
        return _error("invalid request", 400)
    kind, account = _account_of(payload)
    if account not in state.users:
        return _error("invalid verification code", 400)
    if state.codes.get(f"reset:{account}") != payload.get("verification_code"):
        return _error("invalid verification code", 400)
    del state.codes[f"reset:{account}"]
    state.users[account]["password"] = payload.get("new_password")
    state.accounts_changed()
    return web.Response(status=204)


async def control_users(request):
    payload = await request.json()
    user = {"password": payload["password"], "role": payload.get("role", "user")}
    if "creator_status" in payload:
        user["creator_status"] = payload["creator_status"]
    _state(request).users[payload["account"]] = user
    _state(request).accounts_changed()
    return web.json_response({})


async def control_sessions(request):
    payload = await request.json()
    state = _state(request)
    if payload["account"] not in state.users:
        return _error("no such user", 404)
    return web.json_response(issue_session(state, payload["account"], payload.get("access_expires_in")))


async def control_settings(request):
    payload = await request.json()
    if "access_expires_in" in payload:
        _state(request).access_expires_in = int(payload["access_expires_in"])
    return web.json_response({})


async def control_codes(request):
    return web.json_response(_state(request).codes)


def register(app, state):
    p = state.paths
    app.router.add_post(p["login"], login)
    app.router.add_post(p["register"], register_account)
    app.router.add_post(p["register_code"], register_code)
    app.router.add_post(p["reset_code"], reset_code)
    app.router.add_post(p["reset_confirm"], reset_confirm)
    app.router.add_post(p["refresh"], refresh)
    app.router.add_post("/__control/users", control_users)
    app.router.add_post("/__control/sessions", control_sessions)
    app.router.add_post("/__control/settings", control_settings)
    app.router.add_get("/__control/codes", control_codes)
