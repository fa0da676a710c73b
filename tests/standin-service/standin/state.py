"""What the stand-in remembers while it runs."""
import asyncio
import collections


class State:
    def __init__(self, paths):
        self.paths = paths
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
