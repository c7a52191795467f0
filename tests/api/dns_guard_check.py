"""The watchdog keeps another proxy program's DNS repair in force: single watchdog runs
through tarvel-api drive on the hand-moved clock, the program and its repair as stand-ins."""

import os
import sys
import tempfile
import time

from api_session import Drive, check, finish

Drive.tool = sys.argv[1]
STAGE = sys.argv[2]

with tempfile.TemporaryDirectory() as folder:
    source = os.path.join(folder, "clash-verge.yaml")
    with open(source, "w") as f:
        f.write("dns: {}\n")
    os.utime(source, ns=(1_700_000_000_000_000_000, 1_700_000_000_000_000_000))
    owner = {"client": "Clash Verge", "pid": 100, "tarvel": False}
    # A guard report far in the future is never read again, so only the DNS step announces.
    drive = Drive({"find_system_proxy_owner": {"value": owner}, "repair_proxy_software_dns": {"value": {"source": source}},
                   "guard_status_report": {"value": {"checked_at": 1e12}}, "seed": {"shell": True}},
                  settings={"nodes": {}, "routes": [], "dns_guard": True},
                  options=["--manual-clock", "--app-dir", STAGE])

    def run(seconds=0):
        """A watchdog run `seconds` after the last one: the DNS calls and page events it made."""
        if seconds:
            drive.ask({"op": "advance", "seconds": seconds})
        check(drive.ask({"op": "job", "name": "watchdog"}) == {"ok": True}, "the watchdog run succeeds")
        calls = drive.ask({"state": True})["calls"]
        ops = [c["op"] for c in calls if c["op"] in ("find_system_proxy_owner", "repair_proxy_software_dns")]
        events = sum(1 for c in calls if c["op"] == "page_event" and c["args"] == ["tarvel-changed", None])
        return ops, events

    def dns_guard():
        return drive.ask([0, 0, 0])["dns_guard"]

    both = ["find_system_proxy_owner", "repair_proxy_software_dns"]
    ops, _ = run()
    check(ops == both, f"the first run repairs: {ops}")
    guard = dns_guard()
    check(guard["enabled"] is True and guard["error"] == "" and guard["client"] == "Clash Verge", f"repaired: {guard}")
    check(run(5)[0] == [], "nothing 5 s later")
    check(run(5)[0] == ["find_system_proxy_owner"], "10 s later the owner is looked at, nothing changed")

    drive.ask({"set": {"find_system_proxy_owner": {"value": dict(owner, pid=101)}}})
    check(run(10)[0] == both, "a restarted program is repaired")
    with open(source, "w") as f:
        f.write("dns: {}\n")  # the same size, written again
    os.utime(source, ns=(1_700_000_001_000_000_000, 1_700_000_001_000_000_000))
    check(run(10)[0] == both, "a configuration written again is repaired")
    check(run(10)[0] == ["find_system_proxy_owner"], "and then left alone")

    drive.ask({"set": {"find_system_proxy_owner": {"value": dict(owner, pid=102)}}})
    for kind, text, shown in (("refused", "配置文件只读。", "配置文件只读。"),
                              ("permission_denied", "没有写入权限。", "没有写入权限。"),
                              ("io", "磁盘错误", "DNS 防护暂时无法应用，稍后自动重试。")):
        drive.ask({"set": {"repair_proxy_software_dns": {"error": [kind, text]}}})
        ops, events = run(10)
        check(ops == both and dns_guard()["error"] == shown and events == 1, f"{kind}: {dns_guard()} {events} events")
        ops, events = run(10)
        check(ops == both and events == 0, f"{kind} again: no second event ({events})")

    # A user action holding the slot at the 10-second mark: that attempt is lost.
    drive.ask({"set": {"repair_proxy_software_dns": {"value": {"source": source}},
                       "find_system_proxy_owner": {"value": dict(owner, pid=104)}}})
    drive.ask({"op": "hold_slot", "seconds": 0.5})
    check(run(10)[0] == [], "the slot is taken: nothing is looked at")
    time.sleep(0.7)
    check(run(1)[0] == [], "the next attempt is not a second later")
    check(run(9)[0] == both, "but ten seconds after the lost one")

    # This application serving the system proxy itself: nothing to repair.
    drive.ask({"set": {"find_system_proxy_owner": {"value": dict(owner, pid=103, tarvel=True)}}})
    check(run(10)[0] == ["find_system_proxy_owner"], "our own system proxy is not repaired")
    drive.close()

finish()
