"""The watchdog's Chrome steps through single watchdog runs of tarvel-api drive on the
hand-moved clock: the icon binding retry and the Chrome session reading, on stand-ins."""

import sys
import time

from api_session import Drive, check, finish

Drive.tool = sys.argv[1]
STAGE = sys.argv[2]

begun = time.time()
# A guard report far in the future is never read again, so only the Chrome steps announce.
drive = Drive({"guard_status_report": {"value": {"checked_at": 1e12}}, "seed": {"shell": True},
               "chrome_follow_state": {"value": {"expires_at": begun + 100}},
               "chrome_session_country": {"value": {"state_code": 0, "country": "US"}}},
              options=["--manual-clock", "--app-dir", STAGE])


def run(seconds=0):
    """One watchdog run `seconds` after the last: its reply, the Chrome calls and the events."""
    if seconds:
        drive.ask({"op": "advance", "seconds": seconds})
    reply = drive.ask({"op": "job", "name": "watchdog"})
    calls = drive.ask({"state": True})["calls"]
    ops = [c["op"] for c in calls if c["op"] in ("retry_pending_chrome_shortcut", "chrome_session_country")]
    events = sum(1 for c in calls if c["op"] == "page_event" and c["args"] == ["tarvel-changed", None])
    return reply, ops, events


reply, ops, events = run()
check(reply == {"ok": True} and ops == ["retry_pending_chrome_shortcut", "chrome_session_country"],
      f"the first run retries the icon and reads the session: {reply} {ops}")
# The first guard reading announces itself too.
shown = drive.ask([0, 0, 0])
check(events == 2 and shown["chrome_session_country"] == "US" and shown["chrome_running"] is True,
      f"the new reading is announced and shows Chrome running: {events}")
runs = [run(1) for _ in range(14)]
retries = [i + 1 for i, (_, ops, _) in enumerate(runs) if "retry_pending_chrome_shortcut" in ops]
readings = [i + 1 for i, (_, ops, _) in enumerate(runs) if "chrome_session_country" in ops]
check(retries == [] and readings == [5, 10], f"the icon waits 15 s, the session is read every 5 s: {retries} {readings}")
check(sum(events for _, _, events in runs) == 0, "an unchanged reading announces nothing")

drive.ask({"set": {"retry_pending_chrome_shortcut": {"error": ["invalid_json", "图标记录无效"]}}})
reply, ops, _ = run(1)
check(reply == {"error": "图标记录无效"} and ops == ["retry_pending_chrome_shortcut"], f"invalid JSON ends the run: {reply}")
drive.ask({"set": {"retry_pending_chrome_shortcut": None, "chrome_session_country": {"value": {"state_code": 0, "country": "JP"}}}})
reply, ops, events = run(1)
check(reply == {"ok": True} and ops == ["retry_pending_chrome_shortcut", "chrome_session_country"],
      f"retried the next second: {ops}")
check(events == 1 and drive.ask([0, 0, 0])["chrome_session_country"] == "JP", "a changed reading is announced")

# Once the follow state has expired the session is no longer read.
_, ops, _ = run(100)
check("chrome_session_country" not in ops, f"nothing after expiry: {ops}")
drive.close()

finish()
