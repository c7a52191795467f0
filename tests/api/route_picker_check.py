"""The route picker on the real engine through tarvel-api drive: a route whose only hop is a
pool of three microsocks nodes gets one of its three paths selected in the core, and the
snapshot shows that pick with the three measured delays."""

import http.server
import json
import os
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

from api_session import Drive, check, finish

Drive.tool = sys.argv[1]
STAGE = sys.argv[2]


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


class NoContent(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        self.send_response(204)
        self.end_headers()

    def log_message(self, *args):
        pass


site = http.server.ThreadingHTTPServer(("127.0.0.1", 0), NoContent)
threading.Thread(target=site.serve_forever, daemon=True).start()
folder = tempfile.mkdtemp()
endpoints = os.path.join(folder, "endpoints.json")
with open(endpoints, "w") as f:
    url = f"http://127.0.0.1:{site.server_address[1]}/generate_204"
    json.dump({"probe_urls": [url, url], "delay_target": url}, f)

nodes = []
for _ in range(3):
    port = free_port()
    nodes.append((subprocess.Popen(["/usr/bin/microsocks", "-i", "127.0.0.1", "-p", str(port)], stdout=subprocess.DEVNULL,
                                   stderr=subprocess.DEVNULL), port))
SETTINGS = {
    "nodes": {f"n{i + 1}": {"type": "socks5", "server": "127.0.0.1", "port": port, "_tarvel": {"group_id": "p"}}
              for i, (_, port) in enumerate(nodes)},
    "routes": [{"name": "R", "mode": "自定义链路", "chain": ["n1"], "pools": ["p"], "port": free_port()}],
    "system_proxy_enabled": False,
}


def pick_group(controller):
    request = urllib.request.Request(f"http://127.0.0.1:{controller['port']}/proxies/tarvel-1-pick",
                                     headers={"Authorization": f"Bearer {controller['secret']}"})
    with urllib.request.urlopen(request, timeout=5) as reply:
        return json.load(reply)


try:
    session = Drive(settings=SETTINGS, options=["--app-dir", STAGE, "--real-engine"],
                    env={"TARVEL_TEST_ENDPOINTS": endpoints}, stderr=subprocess.DEVNULL)
    started = session.ask({"op": "start_core"})
    check(started == {"ok": True}, f"the core starts: {started}")
    controller = session.ask({"op": "controller"})
    first = pick_group(controller)
    members = first.get("all", [])
    check(len(members) == 3, f"three pool paths in the pick group: {first}")
    snapshot = session.ask([0, 0, 0])
    picks = snapshot.get("route_picks")
    check(picks is not None and picks["R"]["current"] is None and picks["R"]["checked_at"] == 0
          and [p["delay"] for p in picks["R"]["paths"]] == [None, None, None], f"before the first round: {picks}")

    # The first round runs 3 s after the start; the core has selected the pick within 10 s.
    deadline = time.monotonic() + 10
    picked = None
    while time.monotonic() < deadline and picked is None:
        picks = session.ask([0, 0, 0]).get("route_picks")
        if picks and picks["R"]["current"] is not None:
            picked = picks["R"]
        else:
            time.sleep(0.2)
    check(picked is not None, f"a pick within 10 s: {picks}")
    if picked is not None:
        now = pick_group(controller).get("now")
        check(now in members, f"the core's selection {now} is one of {members}")
        check(members.index(now) == picked["current"], f"the snapshot's current {picked['current']} is {now}")
        delays = [p["delay"] for p in picked["paths"]]
        check(len(delays) == 3 and all(isinstance(d, int) and not isinstance(d, bool) for d in delays),
              f"three measured paths: {picked['paths']}")
        check(sorted(p["path"][0] for p in picked["paths"]) == ["n1", "n2", "n3"], f"paths: {picked['paths']}")
        check(picked["checked_at"] > 1.6e9, f"checked_at: {picked['checked_at']}")
    session.close()
finally:
    for process, _ in nodes:
        process.kill()
        process.wait()
    site.shutdown()
    subprocess.run(["rm", "-rf", folder])

finish()
