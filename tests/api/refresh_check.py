"""The subscription refresh job through single runs of tarvel-api drive on the hand-moved
clock with the real merge: which subscriptions are due, the commit of a refresh, the
back-off of a failing one, the merged nodes, and a refused merge that changes nothing."""

import datetime
import json
import os
import sys
import time

from api_session import Drive, check, finish

Drive.tool = sys.argv[1]
STAGE = sys.argv[2]


def rfc3339(seconds_ago):
    moment = datetime.datetime.fromtimestamp(time.time() - seconds_ago, datetime.timezone.utc)
    return moment.strftime("%Y-%m-%dT%H:%M:%SZ")


SUBSCRIPTIONS = [
    {"id": "a", "name": "A", "url": "http://a.example/sub", "updated": rfc3339(11 * 3600 + 59 * 60)},
    {"id": "b", "name": "B", "url": "http://b.example/sub", "updated": rfc3339(12 * 3600)},
    {"id": "c", "name": "C", "url": "http://c.example/sub"},
]
SETTINGS = {"nodes": {}, "routes": [], "subscriptions": SUBSCRIPTIONS, "ui_preferences": {"configuration_id": "one"}}
NODE = {"type": "socks5", "server": "127.0.0.1", "port": 1080}
REAL_MERGE = ["--manual-clock", "--app-dir", STAGE, "--real-slot", "apply_subscription_change"]
# The first download (b) succeeds, every later one (c, c, ...) fails.
drive = Drive({"download_subscription": [{"value": {"nodes": {"N": NODE}}},
                                         {"error": ["refused", "订阅服务器返回 HTTP 500。"]}]},
              settings=SETTINGS, options=REAL_MERGE)


def run(seconds=0):
    """One run `seconds` after the last: the addresses it downloaded."""
    if seconds:
        drive.ask({"op": "advance", "seconds": seconds})
    check(drive.ask({"op": "job", "name": "subscription-refresh"}) == {"ok": True}, "the run succeeds")
    calls = drive.ask({"state": True})["calls"]
    return [c["args"][0] for c in calls if c["op"] == "download_subscription"]


def stored(document, sid):
    return next(s for s in document["subscriptions"] if s["id"] == sid)


fetched = run()
check(fetched == ["http://b.example/sub", "http://c.example/sub"], f"11 h 59 min is not due, 12 h is: {fetched}")
state = drive.ask({"state": True})
with open(os.path.join(drive.data, "settings.json"), encoding="utf-8") as f:
    saved = json.load(f)
check(state["config_revision"] == 1, f"one commit: {state['config_revision']}")
check(stored(saved, "b")["updated"] != SUBSCRIPTIONS[1]["updated"] and
      stored(saved, "a")["updated"] == SUBSCRIPTIONS[0]["updated"], "only b's refresh time moved in settings.json")
check(saved["nodes"] == {"N": NODE} and stored(saved, "b")["nodes"] == {"N": "N"}, f"b's node is merged: {saved}")

# Without a (which turns 12 hours old a minute later), the failing one waits 60, 120 and
# 240 s after its failures.
document = drive.ask({"state": True})["settings"]
without_a = dict(document, subscriptions=[s for s in document["subscriptions"] if s["id"] != "a"])
check(drive.ask({"op": "commit", "settings": without_a}) == {"ok": True}, "a is removed")
for wait in (60, 120, 240):
    got = run(wait - 1)
    check(got == [], f"not yet after {wait - 1} s: {got}")
    got = run(1)
    check(got == ["http://c.example/sub"], f"retried after {wait} s: {got}")
check(run(100) == [], "the fourth wait is longer")

# A new configuration id forgets the back-off: the failing one is due at the next run.
document = drive.ask({"state": True})["settings"]
renewed = dict(document, ui_preferences=dict(document["ui_preferences"], configuration_id="two"))
check(drive.ask({"op": "commit", "settings": renewed}) == {"ok": True}, "the new configuration is committed")
check(run(1) == ["http://c.example/sub"], "due again under a new configuration")

# A user's subscription task holding the lane stops the run.
check(drive.ask({"op": "hold_lane", "lane": "subscription", "seconds": 0.5}) == {"ok": True}, "the lane is held")
check(run(3600) == [], "nothing while the lane is busy")
time.sleep(0.7)
check(run(1) == ["http://c.example/sub"], "fetched once the lane is free")

# Automatic refresh off: nothing is fetched, even when due.
off = dict(renewed, auto_refresh_subscriptions=False)
drive.ask({"op": "commit", "settings": off})
check(run(3600) == [], "nothing with automatic refresh off")
drive.close()

# The merge keeps the node a route uses under its name and appends the new one.
HK, JP = dict(NODE, port=1081), dict(NODE, port=1082)
S1 = {"id": "s1", "name": "S1", "url": "https://s1.example/sub", "nodes": {"HK": "HK"}, "updated": rfc3339(12 * 3600)}
drive = Drive({"download_subscription": {"value": {"nodes": {"HK": HK, "JP": JP}, "usage": None, "provider_info": None,
                                                   "skipped": 0}}},
              settings={"nodes": {"HK": dict(HK, _tarvel={"roles": ["exit"]}), "local": NODE},
                        "routes": [{"id": "r", "name": "R", "exit": "HK"}], "subscriptions": [S1]},
              options=REAL_MERGE)
run()
with open(os.path.join(drive.data, "settings.json"), encoding="utf-8") as f:
    saved = json.load(f)
s1 = stored(saved, "s1")
check(s1["nodes"] == {"HK": "HK", "JP": "JP"} and s1["count"] == 2 and s1["stale"] == 0, f"s1 is merged: {s1}")
check(list(saved["nodes"]) == ["HK", "local", "JP"], f"JP is appended: {list(saved['nodes'])}")
check(saved["nodes"]["HK"]["_tarvel"] == {"roles": ["exit"]}, "the unchanged node keeps its roles")
check(saved["routes"][0]["exit"] == "HK", "the route still names its node")
drive.close()

# A download without nodes is refused by the merge: settings.json keeps its bytes and
# the subscription waits out a failure.
drive = Drive({"download_subscription": {"value": {"nodes": {}}}}, settings={"nodes": {}, "routes": [], "subscriptions": [S1]},
              options=REAL_MERGE)
path = os.path.join(drive.data, "settings.json")
drive.ask({"state": True})
with open(path, "rb") as f:
    before = f.read()
check(run() == ["https://s1.example/sub"], "the refused one was downloaded")
with open(path, "rb") as f:
    check(f.read() == before, "a refused merge leaves settings.json as it was")
check(drive.ask({"state": True})["config_revision"] == 0, "nothing is committed")
check(run(59) == [] and run(1) == ["https://s1.example/sub"], "retried after the first failure's wait")
drive.close()

finish()
