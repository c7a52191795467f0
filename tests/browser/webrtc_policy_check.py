"""The WebRTC repair and its undo for real: tarvel-api drive --real-slot system_calls with
an elevator that runs the staged helper (the test runs as root in its own mount
namespace), tarvel-browser reading the policy state back, and the real headless chromium
showing what a page's ICE gathering sees with and without the policy."""

import http.server
import json
import os
import shutil
import subprocess
import sys
import tempfile
import threading

TOOL, STAGE, BROWSER_TOOL, API_TESTS = sys.argv[1:5]
sys.path.insert(0, API_TESTS)
from api_session import Drive, check, finish  # noqa: E402

Drive.tool = TOOL
FILES = ["/etc/opt/chrome/policies/managed/tarvel-webrtc.json", "/etc/opt/edge/policies/managed/tarvel-webrtc.json",
         "/etc/chromium/policies/managed/tarvel-webrtc.json"]

PAGE = b"""<html><body><script>
const found = [];
const pc = new RTCPeerConnection({iceServers: []});
pc.createDataChannel("x");
pc.onicecandidate = (e) => {
  if (e.candidate && e.candidate.candidate) { found.push(e.candidate.type + " " + e.candidate.protocol); return; }
  if (!e.candidate) fetch("/result", {method: "POST", body: JSON.stringify(found)});
};
pc.createOffer().then((o) => pc.setLocalDescription(o));
</script></body></html>"""


def ice_candidates():
    """The candidates the page gathered in a fresh headless chromium, or None at the time-out."""
    result = {}
    done = threading.Event()

    class Handler(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            self.send_response(200)
            self.send_header("Content-Type", "text/html")
            self.send_header("Content-Length", str(len(PAGE)))
            self.end_headers()
            self.wfile.write(PAGE)

        def do_POST(self):
            body = self.rfile.read(int(self.headers["Content-Length"]))
            result["found"] = json.loads(body)
            self.send_response(204)
            self.end_headers()
            done.set()

        def log_message(self, *args):
            pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    profile = tempfile.mkdtemp()
    browser = subprocess.Popen(["/usr/bin/chromium", "--headless", "--no-sandbox", "--disable-gpu", f"--user-data-dir={profile}",
                                f"http://127.0.0.1:{server.server_address[1]}/"],
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        done.wait(60)
    finally:
        browser.kill()
        browser.wait()
        server.shutdown()
        shutil.rmtree(profile, ignore_errors=True)
    return result.get("found")


def policy_status(data):
    env = dict(os.environ, TARVEL_HOME=data)
    done = subprocess.run([BROWSER_TOOL, "session"], input=b'{"op": "webrtc_policy_status"}\n', capture_output=True,
                          env=env, timeout=60)
    return json.loads(done.stdout)


work = tempfile.mkdtemp()
elevator = os.path.join(work, "elevator")
with open(elevator, "w") as f:
    f.write('#!/bin/sh\nexec "$@"\n')
os.chmod(elevator, 0o700)
endpoints = os.path.join(work, "endpoints.json")
with open(endpoints, "w") as f:
    json.dump({"elevator": elevator, "install_root": STAGE}, f)

before = ice_candidates()
check(before is not None and "host udp" in before, f"without a policy chromium gathers a udp host candidate: {before}")

drive = Drive(options=["--real-slot", "system_calls"], env={"TARVEL_TEST_ENDPOINTS": endpoints})
fixed = drive.action("fix_webrtc", {})
check(fixed.get("ok") is True, f"fix_webrtc {fixed}")
check(all(os.path.exists(path) for path in FILES), "the three policy files are written")
status = policy_status(drive.data)
check(status.get("ok") is True and status["value"]["browsers"] == ["Chrome", "Edge", "Chromium"]
      and status["value"]["enabled"] is True, f"all three rows read as protected: {status}")

protected = ice_candidates()
check(protected == [], f"with the policy chromium gathers no candidate: {protected}")

undone = drive.action("undo_webrtc_fix", {})
check(undone.get("ok") is True and len(undone["value"]["removed_keys"]) == 8, f"undo_webrtc_fix {undone}")
check(os.path.isdir("/etc/opt") and os.path.isdir("/etc/chromium") and not os.path.exists("/etc/opt/chrome"),
      "the undo leaves only the folders it found")
drive.close()

after = ice_candidates()
check(after is not None and "host udp" in after, f"after the undo chromium gathers a udp host candidate again: {after}")
shutil.rmtree(work, ignore_errors=True)
finish()
