#!/usr/bin/python3
"""The stand-in for the maker's cloud service, on loopback, for tests and
`make run`.

    server.py --state-dir DIR [--port N] [--ready-file FILE] [--plain-http]
              [--path NAME=/path ...] [--keep-accounts]
              [--demo-account ACCOUNT:PASSWORD] [--print-codes]

It makes a test certificate authority and a server certificate for
127.0.0.1/localhost in DIR (unless --plain-http), listens on 127.0.0.1, and
once it accepts connections writes FILE atomically as
{"port": N, "base_url": "...", "ca_file": "..."}.

Every area of the service is one module of the package `standin` with a
`register(app, state)` function; the control endpoints under /__control/
let a test script failures and read what the service received.

For `make run`: --keep-accounts keeps users and sessions in DIR/accounts.json
between runs, --demo-account makes that user when it does not exist yet, and
--print-codes prints every verification code as it is sent.
"""
import argparse
import asyncio
import json
import os
import signal
import socket
import ssl
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from aiohttp import web  # noqa: E402

from standin import account, auth, client, control, creator, esports, screenshot, store, tls, translate, voices  # noqa: E402
from standin.state import State  # noqa: E402

AREAS = [control, auth, creator, account, client, translate, voices, store, screenshot, esports]


def parse_args(argv):
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--state-dir", required=True)
    p.add_argument("--port", type=int, default=0)
    p.add_argument("--ready-file")
    p.add_argument("--plain-http", action="store_true")
    p.add_argument("--path", action="append", default=[], metavar="NAME=/path",
                   help="endpoint path override, e.g. refresh=/v1/auth/refresh")
    p.add_argument("--keep-accounts", action="store_true")
    p.add_argument("--demo-account", metavar="ACCOUNT:PASSWORD")
    p.add_argument("--print-codes", action="store_true")
    return p.parse_args(argv)


def build_app(state):
    app = web.Application(middlewares=[control.scripted_replies], client_max_size=64 * 1024 * 1024)
    app["state"] = state
    for area in AREAS:
        area.register(app, state)
    account.register_echo(app)
    return app


def write_ready(path, info):
    tmp = path + ".tmp"
    with open(tmp, "w") as f:
        json.dump(info, f)
    os.replace(tmp, path)


async def main(argv):
    args = parse_args(argv)
    os.makedirs(args.state_dir, exist_ok=True)
    paths = dict(auth.DEFAULT_PATHS)
    for item in args.path:
        name, _, value = item.partition("=")
        if name not in paths or not value.startswith("/"):
            raise SystemExit(f"bad --path {item!r}")
        paths[name] = value
    keep = os.path.join(args.state_dir, "accounts.json") if args.keep_accounts else None
    state = State(paths=paths, state_dir=args.state_dir, keep_file=keep, print_codes=args.print_codes)
    if args.demo_account:
        account, sep, password = args.demo_account.partition(":")
        if not sep or not account or not password:
            raise SystemExit(f"bad --demo-account {args.demo_account!r}")
        if account not in state.users:
            state.users[account] = {"password": password, "role": "user"}
            state.accounts_changed()
    app = build_app(state)

    ssl_context = None
    ca_file = None
    if not args.plain_http:
        ca_file, cert, key = tls.ensure_test_ca(args.state_dir)
        ssl_context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        ssl_context.load_cert_chain(cert, key)

    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    sock.bind(("127.0.0.1", args.port))
    port = sock.getsockname()[1]

    runner = web.AppRunner(app, access_log=None)
    await runner.setup()
    site = web.SockSite(runner, sock, ssl_context=ssl_context)
    await site.start()

    scheme = "http" if args.plain_http else "https"
    info = {"port": port, "base_url": f"{scheme}://127.0.0.1:{port}", "ca_file": ca_file}
    if args.ready_file:
        write_ready(args.ready_file, info)
    print(json.dumps(info), flush=True)

    stop = asyncio.Event()
    loop = asyncio.get_running_loop()
    for sig in (signal.SIGTERM, signal.SIGINT):
        loop.add_signal_handler(sig, stop.set)
    await stop.wait()
    await runner.cleanup()


if __name__ == "__main__":
    asyncio.run(main(sys.argv[1:]))
