"""The subscription usage job through single runs of tarvel-api drive on the hand-moved
clock, against a Python HTTP server on loopback standing in for the providers."""

import http.server
import sys
import threading
import time

from api_session import Drive, check, finish

Drive.tool = sys.argv[1]
STAGE = sys.argv[2]

# What each path answers: a userinfo header, an HTTP status, or headers sent slowly.
answers = {"/s1": "upload=100; download=200; total=1000; expire=1700000000", "/s2": 500, "/s3": "total=5"}
seen = []


class Provider(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def do_GET(self):
        seen.append((self.path, self.headers.get("User-Agent"), self.headers.get("Accept-Encoding")))
        answer = answers.get(self.path)
        if answer == "trickle":
            self.wfile.write(b"HTTP/1.1 200 OK\r\n")
            for i in range(40):
                try:
                    self.wfile.write(f"X-Part-{i}: {'x' * 30}\r\n".encode())
                    self.wfile.flush()
                except OSError:
                    return
                time.sleep(1)
            return
        if isinstance(answer, int):
            self.send_response(answer)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        body = b"proxies: []\n"
        self.send_response(200)
        self.send_header("subscription-userinfo", answer)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Provider)
server.daemon_threads = True
threading.Thread(target=server.serve_forever, daemon=True).start()
base = f"http://127.0.0.1:{server.server_address[1]}"


def subscriptions(*names):
    return [{"id": name, "name": name, "url": base + "/" + name} for name in names]


def asked(path):
    return sum(1 for p, _, _ in seen if p == path)


drive = Drive({"seed": {"shell": True}}, settings={"nodes": {}, "routes": [], "subscriptions": subscriptions("s1", "s2", "s3"),
                                                   "auto_refresh_subscriptions": False},
              options=["--manual-clock", "--app-dir", STAGE])


def run(seconds=0):
    """One run `seconds` after the last: the reports and the change events it made."""
    if seconds:
        drive.ask({"op": "advance", "seconds": seconds})
    check(drive.ask({"op": "job", "name": "subscription-usage"}) == {"ok": True}, "the run succeeds")
    events = sum(1 for c in drive.ask({"state": True})["calls"]
                 if c["op"] == "page_event" and c["args"] == ["tarvel-changed", None])
    return drive.ask([0, 0, 0])["usage_reports"], events


reports, events = run()
s1 = reports.get("s1", {})
check(list(s1) == ["usage", "usage_checked_at", "usage_stale"] and s1["usage_stale"] is False
      and isinstance(s1["usage_checked_at"], float), f"s1 report {s1}")
check(s1.get("usage") == {"upload": 100, "download": 200, "total": 1000, "expire": 1700000000, "used": 300,
                          "remaining": 700}, f"s1 figures {s1.get('usage')}")
check(reports.get("s2") == {"usage_stale": True} and reports.get("s3") == {"usage_stale": True},
      f"failures are stale: {reports}")
check(events == 3, f"each new report announced: {events}")
check(all(agent == "clash-verge/v2.4.3" and encoding == "identity" for _, agent, encoding in seen),
      f"the provider's headers: {seen}")

check(run(59) == (reports, 0) and asked("/s2") == 1, "not asked again at +59")
_, events = run(1)
check(asked("/s2") == 2 and asked("/s1") == 1, "s2 asked again at +60, s1 not")
check(events == 0, f"a second failure announces nothing: {events}")
run(119)
check(asked("/s2") == 2, "the next wait is 120 s")
run(1)
check(asked("/s2") == 3, "asked 120 s after the second failure")

answers["/s1"] = "upload=150; download=250; total=1000"
run(1799 - 180)
check(asked("/s1") == 1, "s1 is not asked before 1800 s")
reports, _ = run(1)
check(asked("/s1") == 2, "s1 is asked again at 1800 s")
check(reports["s1"]["usage"] == {"upload": 150, "download": 250, "total": 1000, "used": 400, "remaining": 600,
                                 "expire": 1700000000}, f"expire kept: {reports['s1']}")
drive.close()

# A provider that trickles its headers: the ask gives up, the run ends in time.
answers["/slow"] = "trickle"
drive = Drive(settings={"nodes": {}, "routes": [], "subscriptions": subscriptions("slow")},
              options=["--manual-clock", "--app-dir", STAGE])
begun = time.monotonic()
check(drive.ask({"op": "job", "name": "subscription-usage"}) == {"ok": True}, "the slow run succeeds")
took = time.monotonic() - begun
check(took < 45, f"the slow provider is given up on within 45 s ({took:.1f} s)")
check(drive.ask([0, 0, 0])["usage_reports"] == {"slow": {"usage_stale": True}}, "and marked stale")
drive.close()
server.shutdown()

finish()
