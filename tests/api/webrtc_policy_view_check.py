"""The snapshot's `webrtc_policy` as tarvel-api drive shows it, beside the leak checks' own
reading through tarvel-checks, on policy folders planted in a private mount namespace (the
caller mounts a tmpfs over /etc/opt and /etc/chromium): Chromium protected by Tarvel's own
file and record, Edge set by another file, Chrome missing."""

import json
import os
import sys
import tempfile

from api_session import check, finish, run_tool, write_json

API = sys.argv[1]
CHECKS = sys.argv[2]


def plant(path, value):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    write_json(path, value)


plant("/etc/chromium/policies/managed/tarvel-webrtc.json", {"WebRtcIPHandling": "disable_non_proxied_udp"})
plant("/etc/opt/edge/policies/managed/site.json", {"WebRtcLocalhostIpHandling": "default"})

with tempfile.TemporaryDirectory() as home:
    data = os.path.join(home, "data")
    os.makedirs(data)
    record = {"created_values": ["Chromium"], "created_keys": ["/etc/chromium/policies", "/etc/chromium/policies/managed"]}
    with open(os.path.join(data, f"webrtc-policy-ownership-S-1-22-1-{os.getuid()}.json"), "w") as f:
        f.write(json.dumps(record, separators=(",", ":")))

    done = run_tool([API, "drive"], data, home, stdin=b"[]\n")
    snapshot = json.loads(done.stdout.decode().splitlines()[0])
    shown = snapshot.get("webrtc_policy")
    done = run_tool([CHECKS, "session"], data, home, stdin=b'{"op":"read_webrtc_policy_owner"}\n')
    read = json.loads(done.stdout.decode().splitlines()[0])["value"]

check(isinstance(shown, dict) and list(shown) == ["supported", "enabled", "browsers", "missing", "external", "can_undo",
                                                  "checked_at"], f"members of the shown status: {shown}")
check(isinstance(shown.get("checked_at"), float) and shown["checked_at"] > 1.7e9, f"read just now: {shown}")
expected = {"supported": True, "enabled": False, "browsers": ["Chromium"], "missing": ["Chrome"],
            "external": [{"browser": "Edge", "value": "default"}], "can_undo": True}
check({k: v for k, v in shown.items() if k != "checked_at"} == expected, f"the planted policies: {shown}")
check({k: v for k, v in read.items() if k != "checked_at"} == expected, f"the leak checks read the same: {read}")

# A record that cannot be read: the status says why, and nothing can be undone.
with tempfile.TemporaryDirectory() as home:
    data = os.path.join(home, "data")
    os.makedirs(data)
    with open(os.path.join(data, f"webrtc-policy-ownership-S-1-22-1-{os.getuid()}.json"), "w") as f:
        f.write("   ")
    done = run_tool([API, "drive"], data, home, stdin=b"[]\n")
    broken = json.loads(done.stdout.decode().splitlines()[0])["webrtc_policy"]
check(broken.get("can_undo") is False and broken.get("error", "").startswith("无法读取当前用户的 WebRTC 策略归属记录："),
      f"an unreadable record: {broken}")
finish()
