"""The browser leak check for real in tarvel-api drive (--real-slot run_browser_check): a
running route R with an expected exit and no check browser on PATH opens a check whose
first cycle fails, and the next snapshot shows that cycle's error report."""

import os
import sys
import tempfile

from api_session import Drive, check, finish

Drive.tool = sys.argv[1]

NO_BROWSER = "链路浏览器检测需要安装 Chrome、Edge 或 Chromium。"
empty_path = tempfile.mkdtemp()
SETTINGS = {"nodes": {}, "routes": [{"name": "R", "port": 18541, "expected": "5.6.7.8"}], "single_route": False}
seed = {"seed": {"shell": True, "engine": {"core_running": True}}}

drive = Drive(seed, settings=SETTINGS, env={"PATH": empty_path}, options=["--real-slot", "run_browser_check"])
before = drive.ask([0, 0, 0])
check(before.get("browser_report") is None, f"no check yet {before.get('browser_report')}")
reply = drive.action("browser_check", {"via": {"kind": "route", "name": "R"}, "inline": True})
value = reply.get("value") or {}
check(reply.get("ok") is True and list(value) == ["url", "via", "expected"], f"reply {reply}")
check(value.get("via") == "R" and value.get("expected") == "5.6.7.8"
      and str(value.get("url", "")).startswith("http://127.0.0.1:"), f"reply values {value}")
report = drive.ask([0, 0, 0]).get("browser_report") or {}
check(report.get("status") == "error" and report.get("via") == "R" and report.get("summary") == NO_BROWSER
      and report.get("timed_out") is False and report.get("expected") == "5.6.7.8", f"snapshot report {report}")

# Not named, the task keeps its stand-in.
plain = Drive(seed, settings=SETTINGS, env={"PATH": empty_path})
reply = plain.action("browser_check", {"via": {"kind": "route", "name": "R"}, "inline": True})
check(not (reply.get("ok") and isinstance(reply.get("value"), dict) and "url" in reply["value"]),
      f"the stand-in answers unnamed {reply}")
plain.close()
drive.close()
finish()
