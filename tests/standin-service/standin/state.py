"""What the stand-in remembers while it runs, and, given a keep file, the
accounts it remembers between runs."""
import asyncio
import collections
import json
import os


class State:
    def __init__(self, paths, state_dir=".", keep_file=None, print_codes=False):
        self.paths = paths
        self.state_dir = state_dir
        self.keep_file = keep_file
        self.print_codes = print_codes
        self.reset()
        self._load_accounts()

    def _load_accounts(self):
        if not self.keep_file or not os.path.exists(self.keep_file):
            return
        try:
            with open(self.keep_file) as f:
                kept = json.load(f)
            users, access, refresh = kept["users"], kept["access"], kept["refresh"]
        except (OSError, ValueError, KeyError, TypeError) as error:
            # A damaged file is set aside, never silently overwritten.
            aside = self.keep_file + ".damaged"
            os.replace(self.keep_file, aside)
            print(f"stand-in: could not read {self.keep_file} ({error}); moved it to {aside}", flush=True)
            return
        self.users = dict(users)
        self.access = {token: (entry[0], entry[1]) for token, entry in access.items()}
        self.refresh = dict(refresh)

    def accounts_changed(self):
        if not self.keep_file:
            return
        kept = {"users": self.users, "access": {t: list(e) for t, e in self.access.items()}, "refresh": self.refresh}
        tmp = self.keep_file + ".tmp"
        with open(tmp, "w") as f:
            json.dump(kept, f, indent=1)
            f.flush()
            os.fsync(f.fileno())
        os.replace(tmp, self.keep_file)

    def reset(self):
        # (method, path) -> deque of scripted replies, used first-in first-out.
        self.scripts = collections.defaultdict(collections.deque)
        self.holds = collections.defaultdict(asyncio.Event)
        self.requests = []
        self.users = {}          # account value -> user record
        self.access = {}         # access token -> (account, expires_at)
        self.refresh = {}        # refresh token -> account
        self.codes = {}          # (purpose, account) -> verification code
        self.access_expires_in = 3600
        self.announcements_read = set()
        self.media = []            # the parts of each talent media upload
        self.voices = {}           # account -> its voice library
        self.enrolments = []       # the parts of each voice enrolment
        self.store = {"plan": {"mode": "wav"}, "served": 0, "sent": [], "preview": {}}
        self.experience_generation = 1
        self.ws_conns = {}         # open event WebSocket -> its token
        self.ws_log = []
        self.ws_refuse = {"count": 0, "status": 503}
        self.ws_close_new = {"code": 4000, "count": 0}
        self.ws_silent = False
        self.translate = None      # the translate area's state, made on first use
        self.screenshot = None     # the chat screenshot area's plan and record, made on first use
        self.reports = {"errors": [], "feedback": []}
        self.update_plan = {"mode": "none"}
        self.download_plan = {}
