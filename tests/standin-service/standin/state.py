"""What the stand-in remembers while it runs."""
import asyncio
import collections


class State:
    def __init__(self, paths, state_dir="."):
        self.paths = paths
        self.state_dir = state_dir
        self.reset()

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
