"""The reputation task, the route check runner and the mail-rule notice for real in
tarvel-api drive (--real-slot check_reputation --real-slot check_mail_rules): HTTPS
stand-ins of the CDN trace and IPQS on 127.0.0.x, reached through a CONNECT proxy of this
test's own on route R1's port."""

import json
import os
import subprocess
import sys
import tempfile
import time

from api_session import Drive, check, finish
from https_stand_ins import Sites

Drive.tool = sys.argv[1]
folder = tempfile.mkdtemp()
sites = Sites(folder, {"cdn_trace": "127.0.0.31", "ipqs": "127.0.0.32"})
sites.answers[("cdn_trace", "/cdn-cgi/trace")] = (200, "ip=8.8.8.8\nloc=US\ncolo=LAX\n")
SETTINGS = {"nodes": {"N1": {"type": "socks5", "server": "127.0.0.1", "port": 1080, "username": "u",
                             "password": "pw-s3cret-9"}},
            "routes": [{"name": "R1", "port": sites.proxy_port}, {"name": "R2", "port": sites.proxy_port}],
            "system_proxy_route": "R2", "single_route": False}
REAL = ["--real-slot", "check_reputation", "--real-slot", "check_mail_rules"]
NO_KEY = "未配置 IPQS API Key，只显示出口 IP 与地区。"
FAILED = "IP 评分查询失败，请检查 API Key 与配额；出口 IP 与地区仍有效。"
RULES = "请求服务器规则失败，请稍后重试或联系管理员。"


def drive(stand_ins=None):
    seed = {"seed": {"shell": True, "engine": {"core_running": True}}}
    seed.update(stand_ins or {})
    return Drive(seed, settings=SETTINGS, env={"TARVEL_TEST_ENDPOINTS": sites.endpoints}, options=REAL)


def state(d):
    """(calls, exception records) since the last look."""
    answer = d.ask({"state": True})
    return answer["calls"], answer["exceptions"]


def exit_members(value):
    return {k: value.get(k) for k in ("ip", "loc", "colo")} == {"ip": "8.8.8.8", "loc": "US", "colo": "LAX"}


# ---- reputation ----------------------------------------------------------------------------------------------
d = drive()
state(d)
sites.take_seen()
reply = d.action("reputation", {"route": "R1"})
value = reply.get("value", {})
check(reply.get("ok") and exit_members(value) and value.get("configured") is False and value.get("note") == NO_KEY
      and value.get("via") == "R1" and value.get("mismatch") is False, f"no key {reply}")
check(list(value)[:5] == ["checked_at", "ip", "loc", "colo", "latency"], f"member order {list(value)}")
check([s[0] for s in sites.take_seen()] == ["cdn_trace"], "no key: IPQS not asked")
check(state(d)[1] == [], "no key: no event")

check(d.action("save_ipqs_key", {"key": "a/b+c"}).get("ok"), "key saved")
sites.answers[("ipqs", "/api/json/ip/a%2Fb%2Bc/8.8.8.8")] = (200, json.dumps({"success": True, "fraud_score": 85,
                                                                              "vpn": False}))
reply = d.action("reputation", {"route": "R1"})
value = reply.get("value", {})
rating = ["fraud_score", "proxy", "vpn", "tor", "ISP", "ASN", "organization", "connection_type", "country_code"]
check(reply.get("ok") and exit_members(value) and value.get("configured") is True and value.get("provider") == "IPQS"
      and [value.get(k) for k in rating] == [85, None, False] + [None] * 6 and all(k in value for k in rating)
      and "note" not in value, f"rated {reply}")
check(sites.take_seen() == [("cdn_trace", "GET", "/cdn-cgi/trace"), ("ipqs", "GET", "/api/json/ip/a%2Fb%2Bc/8.8.8.8")],
      "rating request path")
check(state(d)[1] == [], "rated: no event")

sites.answers[("ipqs", "/api/json/ip/a%2Fb%2Bc/8.8.8.8")] = (403, "{}")
reply = d.action("reputation", {"route": "R1"})
value = reply.get("value", {})
check(reply.get("ok") and value.get("configured") is False and value.get("note") == FAILED
      and "provider" not in value, f"403 {reply}")
check(state(d)[1] == [["check.ipqs", "check_failed"]], "403 event")

with open(os.path.join(d.data, "ipqs.json"), "w") as f:
    f.write('{"key":123}')
reply = d.action("reputation", {"route": "R1"})
check(reply == {"ok": False, "code": "action_refused",
                "error": "设置里的加密凭据无法在当前系统账户下解密。设置文件可能来自其他电脑或其他账户。"}, f"bad key {reply}")
d.close()

# ---- the route's whole check set -----------------------------------------------------------------------------
def progress_of(calls):
    return [c["args"][1] for c in calls if c["op"] == "page_event" and c["args"][0] == "tarvel-check-progress"]


d = drive({"probe_platforms": {"panic": "boom"},
           "await_browser_report": {"error": ["refused", "代理密码 pw-s3cret-9 被拒绝"]}})
state(d)
reply = d.call("run_route_checks_parallel", {"route": "R1", "check_id": "k"}, False, False, "R1")
value = reply.get("value", {})
calls, exceptions = state(d)
progress = progress_of(calls)
check(list(value) == ["via", "generation", "region", "ip", "platform", "browser", "guard"], f"members {list(value)}")
check(value.get("region") == {"skipped": "Chrome 地区跟随总览所选链路。"}, f"region skipped {value.get('region')}")
check(progress and progress[0] == {"id": "k", "update": {"observation": {"region": value.get("region")}}},
      f"region first {progress[:1]}")
check(sorted(list(p["update"]["observation"])[0] for p in progress) == ["browser", "guard", "ip", "platform", "region"],
      f"one progress event per check {progress}")
check(value.get("platform") == {"error": "检测线程异常退出。"}, f"panic {value.get('platform')}")
check(value.get("browser") == {"error": "代理密码 <已隐藏> 被拒绝"}, f"redacted {value.get('browser')}")
check(["check.browser", "check_failed"] in exceptions and ["check.platform", "check_failed"] in exceptions,
      f"failure events {exceptions}")
check(exit_members(value.get("ip", {})) and value["ip"].get("note") == NO_KEY, f"ip {value.get('ip')}")
check(isinstance(value.get("guard"), dict) and "checked_at" in value["guard"], f"guard {value.get('guard')}")
check([c["args"] for c in calls if c["op"] == "await_browser_report"]
      == [[{"route": "R1", "check_id": "k", "inline": True}]], "the browser check gets the inline copy")
check(not any(c["op"] == "chrome_region_check_task" for c in calls), "no region check off the overview route")
d.close()

# A slow check reports last, yet keeps its place in the document.
d = drive({"probe_platforms": {"sleep_ms": 1500, "value": {"passed": True}}})
state(d)
reply = d.call("run_route_checks_parallel", {"route": "R1", "check_id": "slow"}, False, False, "R1")
order = [list(p["update"]["observation"])[0] for p in progress_of(state(d)[0])]
check(order[0] == "region" and order[-1] == "platform" and len(order) == 5, f"finishing order {order}")
check(list(reply.get("value", {}))[2:] == ["region", "ip", "platform", "browser", "guard"]
      and reply["value"]["platform"] == {"passed": True}, f"document order {reply}")
d.close()

d = drive({"chrome_region_check_task": {"value": {"country": "US"}}, "check_exit_fingerprint": {"value": {"items": []}}})
state(d)
reply = d.call("run_route_checks_parallel", {"route": "R2"}, True, True, "R2")
value = reply.get("value", {})
calls, _ = state(d)
check(list(value) == ["via", "generation", "ip", "platform", "browser", "guard", "fingerprint", "region"],
      f"overview members {list(value)}")
check(value.get("region") == {"country": "US"} and value.get("fingerprint") == {"items": []},
      f"overview region and fingerprint {value}")
check([c["args"] for c in calls if c["op"] == "chrome_region_check_task"] == [[SETTINGS["routes"][1]]],
      "the region check gets the route record")
check(progress_of(calls) == [], "no check id, no progress")
d.close()

# ---- the mail-rule notice ------------------------------------------------------------------------------------
JOB = {"op": "job", "name": "mail-rule-notice"}


def notices(calls):
    return ([c["args"] for c in calls if c["op"] == "set_status_message"],
            [c["args"] for c in calls if c["op"] == "show_alert"])


d = drive()
marker = os.path.join(d.data, "mail-verdicts", "rule-request-failed")
os.makedirs(os.path.dirname(marker))
with open(marker, "w") as f:
    f.write("x")
os.utime(marker, (time.time() - 60, time.time() - 60))
state(d)
check(d.ask(JOB).get("ok"), "job runs")  # the first run builds the table: its start is now
calls, exceptions = state(d)
check(notices(calls) == ([], []) and exceptions == [], f"an older marker is never announced {calls}")
os.utime(marker, (time.time() + 1, time.time() + 1))
d.ask(JOB)
calls, exceptions = state(d)
check(notices(calls) == ([[RULES]], [[RULES]]), f"a newer marker is announced {notices(calls)}")
check(exceptions == [["check.mail_rules", "rules_unavailable"]], f"rules event {exceptions}")
check(not any(c["op"] == "service_policy" for c in calls), "neither guard nor service core: service not asked")
d.ask(JOB)
calls, exceptions = state(d)
check(notices(calls) == ([], []) and exceptions == [], "the same marker is announced once")
d.close()

later = int((time.time() + 100) * 1000)
d = drive({"seed": {"shell": True, "engine": {"core_running": True}, "guard_status_cache": {"active": True}},
           "service_policy": {"value": {"mail_rule_error_at": later}}})
state(d)
for _ in range(2):
    d.ask(JOB)
calls, exceptions = state(d)
check(notices(calls) == ([[RULES]], [[RULES]]) and exceptions == [["check.mail_rules", "rules_unavailable"]],
      f"the service's time is announced once {notices(calls)} {exceptions}")
check([c["args"] for c in calls if c["op"] == "service_policy"] == [[None], [None]], "asked with no fields")
d.close()

d = drive({"seed": {"shell": True, "engine": {"core_running": True}, "guard_status_cache": {"active": True}},
           "service_policy": {"value": {"mail_rule_error_at": float(later)}}})
d.ask(JOB)
calls, _ = state(d)
check(notices(calls) == ([], []) and [c["op"] for c in calls if c["op"] == "service_policy"] == ["service_policy"],
      f"a float time is not one {calls}")
d.close()

d = drive({"seed": {"shell": True, "engine": {"core_running": True}, "guard_status_cache": {"active": False}},
           "service_policy": {"value": {"mail_rule_error_at": later}}})
d.ask(JOB)
calls, _ = state(d)
check(not any(c["op"] == "service_policy" for c in calls) and notices(calls) == ([], []),
      f"guard off and no service core: never asked {calls}")
d.close()

subprocess.run(["rm", "-rf", folder])
finish()
