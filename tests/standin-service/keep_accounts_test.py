#!/usr/bin/python3
"""The stand-in as `make run` starts it keeps its accounts between runs: a
registered account and its session survive a restart, the demo account is
made once and never overwritten, and a damaged keep file is set aside."""
import json
import os
import shutil
import ssl
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.error
import urllib.request

SERVER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "server.py")
DEMO = "demo@tessarin.test"


class Standin:
    def __init__(self, folder):
        self.folder = folder
        ready = os.path.join(folder, "ready.json")
        if os.path.exists(ready):
            os.remove(ready)
        self.proc = subprocess.Popen(
            [sys.executable, SERVER, "--state-dir", folder, "--ready-file", ready, "--keep-accounts",
             "--demo-account", f"{DEMO}:demo-pass-1", "--print-codes"],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        deadline = time.monotonic() + 60
        while not os.path.exists(ready):
            if self.proc.poll() is not None or time.monotonic() > deadline:
                raise RuntimeError("the stand-in did not start")
            time.sleep(0.05)
        with open(ready) as f:
            info = json.load(f)
        self.base = info["base_url"]
        self.tls = ssl.create_default_context(cafile=info["ca_file"])

    def post(self, path, body):
        request = urllib.request.Request(self.base + path, data=json.dumps(body).encode(), method="POST",
                                         headers={"content-type": "application/json"})
        try:
            with urllib.request.urlopen(request, context=self.tls) as reply:
                text = reply.read()
                return reply.status, json.loads(text) if text else None
        except urllib.error.HTTPError as error:
            return error.code, None

    def login(self, account, password):
        return self.post("/v1/auth/login", {"email": account, "password": password, "device_id": "d"})[0]

    def stop(self):
        self.proc.terminate()
        out, _ = self.proc.communicate(timeout=30)
        return out


class KeepAccounts(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="tsr-standin-keep-")

    def tearDown(self):
        shutil.rmtree(self.folder, ignore_errors=True)

    def test_accounts_and_sessions_outlive_a_restart(self):
        first = Standin(self.folder)
        try:
            self.assertEqual(first.post("/v1/auth/register/code", {"email": "new@x.test", "device_id": "d"})[0], 200)
            with urllib.request.urlopen(first.base + "/__control/codes", context=first.tls) as reply:
                code = json.load(reply)["register:new@x.test"]
            status, session = first.post("/v1/auth/register", {"email": "new@x.test", "password": "new-pass-1",
                                                                "verification_code": code, "device_id": "d"})
            self.assertEqual(status, 200)
            # The demo account's password is changed; a restart must not put it back.
            self.assertEqual(first.post("/v1/auth/password-reset/code", {"email": DEMO, "device_id": "d"})[0], 200)
            with urllib.request.urlopen(first.base + "/__control/codes", context=first.tls) as reply:
                reset = json.load(reply)[f"reset:{DEMO}"]
            self.assertEqual(first.post("/v1/auth/password-reset/confirm", {
                "email": DEMO, "verification_code": reset, "new_password": "changed-1"})[0], 204)
        finally:
            printed = first.stop()
        self.assertIn(f"registration code for new@x.test: {code}", printed)

        second = Standin(self.folder)
        try:
            for account, password, status in [("new@x.test", "new-pass-1", 200), (DEMO, "changed-1", 200),
                                              (DEMO, "demo-pass-1", 401)]:
                self.assertEqual(second.login(account, password), status, (account, password))
            # The session handed out before the restart can still be renewed.
            status, renewed = second.post("/v1/auth/refresh", {"refresh_token": session["refresh_token"]})
            self.assertEqual(status, 200)
            self.assertNotEqual(renewed["refresh_token"], session["refresh_token"])
        finally:
            second.stop()

    def test_a_damaged_keep_file_is_set_aside(self):
        keep = os.path.join(self.folder, "accounts.json")
        with open(keep, "w") as f:
            f.write('{"users": ')
        standin = Standin(self.folder)
        try:
            self.assertEqual(standin.login(DEMO, "demo-pass-1"), 200)
        finally:
            standin.stop()
        with open(keep + ".damaged") as f:
            self.assertEqual(f.read(), '{"users": ')


if __name__ == "__main__":
    unittest.main()
