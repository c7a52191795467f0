"""The Chrome region check, its automatic switch and the restart with the exit's country
for real in tarvel-api drive (the six --real-slot names): loopback HTTPS stand-ins of the
CDN trace and Chrome's variations service with a test CA, reached through Debian's
tinyproxy on route r1's port, and fake-chrome as the one installed Chrome."""

import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

from api_session import Drive, check, finish, replies, run_steps
from https_stand_ins import Sites

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "helpers"))
from subscription_server import start_tinyproxy  # noqa: E402

Drive.tool = sys.argv[1]
FAKE_CHROME = sys.argv[2]
REAL = []
for name in ("check_chrome_region", "set_chrome_region_auto", "launch_chrome_region", "chrome_region_check_task",
             "chrome_follow_state", "chrome_session_country"):
    REAL += ["--real-slot", name]
VARIATIONS = ("variations", "/chrome-variations/seed?osname=win&channel=stable")
TRACE = ("cdn_trace", "/cdn-cgi/trace")

folder = tempfile.mkdtemp()
sites = Sites(folder, {"cdn_trace": "127.0.0.41", "variations": "127.0.0.42"})
sites.answers[TRACE] = (200, "ip=8.8.8.8\nloc=US\ncolo=LAX\n")
proxy, proxy_port, _ = start_tinyproxy(folder)
SETTINGS = {"nodes": {}, "routes": [{"name": "r1", "port": proxy_port}], "system_proxy_route": "r1",
            "single_route": False}

# fake-chrome as the one folder candidate, named as Chrome is.
chrome_dir = os.path.join(folder, "chrome-install")
os.makedirs(chrome_dir)
chrome = os.path.join(chrome_dir, "chrome")
shutil.copy(FAKE_CHROME, chrome)
chrome_log = os.path.join(folder, "chrome.log")


def endpoints(with_chrome):
    """The stand-ins' endpoints file, with fake-chrome installed or no Chrome at all."""
    with open(sites.endpoints) as f:
        values = json.load(f)
    values["chrome_folders"] = [chrome] if with_chrome else []
    values["dpkg_info"] = folder
    path = os.path.join(folder, f"endpoints-{int(with_chrome)}.json")
    with open(path, "w") as f:
        json.dump(values, f)
    return path


def drive(engine=None, with_chrome=False, options=(), env=None):
    seed = {"seed": {"shell": True, "engine": dict({"core_running": True}, **(engine or {}))}}
    environment = {"TARVEL_TEST_ENDPOINTS": endpoints(with_chrome), "FAKE_CHROME_LOG": chrome_log,
                   "PKEXEC_UID": str(os.getuid())}
    environment.update(env or {})
    return Drive(seed, settings=SETTINGS, env=environment, options=REAL + list(options))


def exceptions(d):
    return d.ask({"state": True})["exceptions"]


def snapshot(d):
    return d.ask([0, 0, 0])


def refused(reply, text):
    return reply.get("ok") is False and reply.get("error") == text


# ---- the check ------------------------------------------------------------------------------------------------
sites.answers[VARIATIONS] = (200, "", {"x-country": "DE"})
d = drive()
exceptions(d)
reply = d.action("chrome_region_check", {"route": "r1"})
value = reply.get("value", {})
check(reply.get("ok") and value.get("exit_country") == "US" and value.get("chrome_country") == "DE"
      and value.get("session_country") == "" and value.get("route") == "r1" and value.get("ip") == "8.8.8.8"
      and value.get("expires_at") - value.get("checked_at") == 1200 and value.get("errors") == {},
      f"exit US, Chrome DE {reply}")
check(list(value) == ["ip", "exit_country", "exit_ip_source", "exit_country_source", "errors", "chrome_country",
                      "checked_at", "session_country", "route", "generation", "expires_at"], f"members {list(value)}")
check(exceptions(d) == [["check.chrome_region", "region_mismatch"]], "the mismatch is recorded")
check([s[0] for s in sites.take_seen()].count("variations") == 1, "the variations service asked once")
shown = snapshot(d)
check(shown.get("chrome_region") == value and shown.get("chrome_running") is False, f"the snapshot shows it {shown}")

# Equal countries and no errors: nothing recorded.
sites.answers[VARIATIONS] = (200, "", {"x-country": "us"})
reply = d.action("chrome_region_check", {})
check(reply.get("value", {}).get("chrome_country") == "US" and exceptions(d) == [], f"equal {reply}")

for answer, text in (((403, ""), "HTTP 403"), ((None, ""), "无法通过该链路连接 Google"),
                     ((200, "", {"x-country": "ZZ"}), "未返回有效地区码")):
    sites.answers[VARIATIONS] = answer
    reply = d.action("chrome_region_check", {"route": "r1"})
    value = reply.get("value", {})
    check(reply.get("ok") and value.get("errors") == {"chrome": text} and value.get("chrome_country") == "",
          f"{answer}: {reply}")
    check(exceptions(d) == [["check.chrome_region", "inconclusive"]], f"{answer}: inconclusive")

# The route's generation raised while the variations answer is held back.
sites.answers[VARIATIONS] = (200, "", {"x-country": "DE"})
check(snapshot(d).get("chrome_region") is not None, "an earlier result is shown")
stored = d.ask({"state": True})["chrome_follow"]
sites.delays[VARIATIONS] = 1.5
answers = d.ask({"parallel": [{"action": "chrome_region_check", "payload": {"route": "r1"}},
                              {"call": "reset_route_health", "after_ms": 400}]})
sites.delays.clear()
check(refused(answers[0]["reply"], "检测期间链路已变化，请重新检测。"), f"changed during the check {answers}")
check(d.ask({"state": True})["chrome_follow"] == stored, "no new result is stored")
check(snapshot(d).get("chrome_region") is None, "the earlier result belongs to the old generation")
check(refused(d.action("chrome_region_check", {"route": "r2"}), "所选链路已变化，请重新检测。"), "another route named")
check(refused(d.action("chrome_region_check", {"route": 7}), "所选链路已变化，请重新检测。"), "a route that is no text")

# A second manual check waits for the first and takes its result; no second lookup.
sites.take_seen()
sites.delays[VARIATIONS] = 1.0
answers = d.ask({"parallel": [{"action": "chrome_region_check", "payload": {}},
                              {"action": "chrome_region_check", "payload": {}, "after_ms": 300}]})
sites.delays.clear()
check(answers[0]["reply"].get("ok") and answers[0]["reply"] == answers[1]["reply"], f"one answer for both {answers}")
check([s[0] for s in sites.take_seen()].count("variations") == 1, "the waiting check asked nothing")

# The scheduled check: a null answer unless automatic checks are on and the endpoint is the current one.
endpoint = d.call("current_route_endpoint").get("value")
check(endpoint == {"name": "r1", "port": proxy_port, "generation": endpoint.get("generation")}, f"endpoint {endpoint}")
check(d.call("check_chrome_region", None, endpoint) == {"value": None}, "automatic checks off: nothing")

# The combined check's item "region" is this check.
reply = d.call("run_route_checks_parallel", {"route": "r1"}, False, True, "r1")
region = reply.get("value", {}).get("region", {})
check(region.get("route") == "r1" and region.get("chrome_country") == "DE", f"the combined check's region {reply}")
d.close()

# Stopped core: the route's refusal.
d = drive({"core_running": False})
check(refused(d.action("chrome_region_check", {}), "请先启动链路。"), "no route runs")
d.close()

# ---- the automatic switch -------------------------------------------------------------------------------------
d = drive()
for enabled in (1, "true", None):
    check(refused(d.action("chrome_region_auto", {"enabled": enabled}), "请选择是否自动检查 Chrome 地区。"),
          f"enabled {enabled!r} refused")
check(d.action("chrome_region_auto", {"enabled": False}) == {"ok": True, "value": None}, "off")
check(d.ask({"state": True})["settings"].get("chrome_region_auto") is False, "false stored")
check(d.ask({"op": "start_scheduler"}).get("ok"), "scheduler started")
time.sleep(1.5)
check(snapshot(d).get("chrome_region") is None, "no scheduled check while off")
sites.delays[VARIATIONS] = 1.0
begun = time.monotonic()
check(d.action("chrome_region_auto", {"enabled": True}) == {"ok": True, "value": None}, "on")
names = set()
while time.monotonic() - begun < 3 and snapshot(d).get("chrome_region") is None:
    for task in os.listdir(f"/proc/{d.process.pid}/task"):
        try:
            with open(f"/proc/{d.process.pid}/task/{task}/comm") as f:
                names.add(f.read().strip())
        except OSError:
            pass
    time.sleep(0.05)
sites.delays.clear()
check(snapshot(d).get("chrome_region") is not None and time.monotonic() - begun < 3,
      f"checked within 3 s: {snapshot(d).get('chrome_region')}")
# The kernel keeps 15 bytes of a thread's name.
check("tarvel-chrome-region"[:15] in names, f"on a thread tarvel-chrome-region: {names}")
d.ask({"op": "shutdown_scheduler"})
d.close()

# Unnamed, the slots keep their stand-ins: the watchdog's schedule asks nothing outside.
sites.take_seen()
d = Drive({"seed": {"shell": True, "engine": {"core_running": True}}}, settings=dict(SETTINGS, chrome_region_auto=True),
          env={"TARVEL_TEST_ENDPOINTS": endpoints(False)})
check(d.ask({"op": "start_scheduler"}).get("ok"), "scheduler started on stand-ins")
time.sleep(1.5)
check(sites.take_seen() == [] and snapshot(d).get("chrome_region") is None, "no real check on stand-ins")
d.ask({"op": "shutdown_scheduler"})
d.close()

# tarvel-api steps runs the real switch when named, its stand-in otherwise.
for names, expected in (([], [{"ok": True, "value": None}]),
                        (["set_chrome_region_auto"], [{"ok": False, "error": "请选择是否自动检查 Chrome 地区。"}])):
    args = [arg for name in names for arg in ("--real-slot", name)]
    lines, _, _, _ = run_steps(Drive.tool, args + ["chrome_region_auto", '{"enabled": 1}'], settings=SETTINGS)
    check(replies(lines) == expected, f"steps {names}: {lines}")

# ---- the restart ----------------------------------------------------------------------------------------------
def result_payload(value, persist=False):
    return {"route": value.get("route"), "generation": value.get("generation"), "ip": value.get("ip"),
            "country": value.get("exit_country"), "persist": persist}


sites.answers[VARIATIONS] = (200, "", {"x-country": "DE"})
d = drive()
value = d.action("chrome_region_check", {}).get("value", {})
check(refused(d.action("chrome_region_launch", result_payload(value)), "请先开启 Tarvel 系统代理或 TUN，再启动 Chrome。"),
      "neither system proxy nor TUN")
d.close()

d = drive({"system_proxy": f"127.0.0.1:{proxy_port}"}, options=["--manual-clock"])
value = d.action("chrome_region_check", {}).get("value", {})
stale = dict(result_payload(value), generation=value.get("generation", 0) + 1)
check(refused(d.action("chrome_region_launch", stale), "请先重新检测当前链路的 Chrome 地区。"), "another generation")
d.ask({"op": "advance", "seconds": 1260})
check(refused(d.action("chrome_region_launch", result_payload(value)), "请先重新检测当前链路的 Chrome 地区。"),
      "a result 21 minutes old")
d.close()

d = drive({"captures_all": True})
sites.answers[VARIATIONS] = (200, "", {"x-country": "US"})
value = d.action("chrome_region_check", {}).get("value", {})
check(refused(d.action("chrome_region_launch", result_payload(value)), "两个地区已一致，可以正常打开 Chrome。"),
      "TUN, countries equal and no session")
sites.answers[VARIATIONS] = (200, "", {"x-country": "DE"})
value = d.action("chrome_region_check", {}).get("value", {})
check(refused(d.action("chrome_region_launch", result_payload(value, persist=True)),
              "请在「Chrome 启动图标」重新绑定有效的 Chrome 图标，然后继续修复。"), "persist without a bound icon")
check(refused(d.action("chrome_region_launch", result_payload(value)), "未找到本机安装的 Google Chrome。"), "no Chrome")
d.close()


def chrome_lines():
    if not os.path.exists(chrome_log):
        return []
    with open(chrome_log) as f:
        return [json.loads(line) for line in f if line.strip()]


def end_started():
    for line in chrome_lines():
        try:
            os.kill(line["pid"], signal.SIGKILL)
        except ProcessLookupError:
            pass
    if os.path.exists(chrome_log):
        os.remove(chrome_log)


def install_chrome(ignoring=False):
    """fake-chrome as the installed Chrome, or a Chrome that ignores the override: a script
    that runs fake-chrome from its own path without the country. No process of the installed
    path ever shows the country then; a re-exec of that path would show it for a moment."""
    os.remove(chrome)
    if ignoring:
        with open(chrome, "w") as f:
            f.write(f'#!/bin/sh\nFAKE_CHROME_DROP_OVERRIDE=1 exec "{os.path.abspath(FAKE_CHROME)}" "$@"\n')
        os.chmod(chrome, 0o755)
    else:
        shutil.copy(FAKE_CHROME, chrome)


for drop in (False, True):
    running = None
    if drop:
        install_chrome(ignoring=True)
    else:
        running = subprocess.Popen([chrome], env=dict(os.environ, FAKE_CHROME_LOG=chrome_log))
        deadline = time.monotonic() + 5
        while not chrome_lines() and time.monotonic() < deadline:
            time.sleep(0.02)
    d = drive({"system_proxy": f"127.0.0.1:{proxy_port}"}, with_chrome=True)
    check(d.call("chrome_session_country") == {"value": {"state_code": 0 if running else 1, "country": ""}},
          "a Chrome without override runs" if running else "no Chrome runs")
    value = d.action("chrome_region_check", {}).get("value", {})
    check(value.get("session_country") == "" and snapshot(d).get("chrome_running") is (running is not None),
          f"session {value}")
    begun = time.monotonic()
    reply = d.action("chrome_region_launch", result_payload(value))
    took = time.monotonic() - begun
    if not drop:
        running.wait(timeout=5)
        started = [line for line in chrome_lines() if line["pid"] != running.pid]
        check(reply == {"ok": True, "value": {"detail": "已按出口地区 US 启动 Chrome。"}}, f"restarted {reply}")
        check(len(started) == 1 and started[0]["argv"][1:] == ["--variations-override-country=us",
                                                                "--restore-last-session"]
              and started[0]["cwd"] == chrome_dir, f"started with the override {started}")
        check(snapshot(d).get("chrome_session_country") == "US", "the session country is US")
        check(d.call("chrome_session_country") == {"value": {"state_code": 0, "country": "US"}}, "read back")
    else:
        check(refused(reply, "未确认 Chrome 已应用地区参数。请完全退出 Chrome 后重试。") and 4.8 < took < 8,
              f"override dropped: {reply} after {took:.1f} s")
        started = chrome_lines()
        check(len(started) == 1 and started[0]["argv"][1:] == [], f"started without the override {started}")
        check(snapshot(d).get("chrome_session_country") == "", "nothing stored")
        install_chrome()
    d.close()
    end_started()

# The session's override country over the processes of the installed Chrome.
OVERRIDE = "--variations-override-country="
d = drive(with_chrome=True)
for started, expected in (([], (1, "")), ([[]], (0, "")), ([[OVERRIDE + "de"]], (0, "DE")),
                          ([[OVERRIDE + "de"], [OVERRIDE + "us"]], (0, "")),
                          ([[OVERRIDE + "us", OVERRIDE + "US"]], (0, "US")), ([[OVERRIDE + "usa"]], (0, "")),
                          ([["--type=renderer", OVERRIDE + "de"]], (1, "")),
                          ([[OVERRIDE + "jp"], ["--headless", OVERRIDE + "de"]], (0, "JP"))):
    processes = [subprocess.Popen([chrome, *args]) for args in started]
    reply = d.call("chrome_session_country")
    check(reply == {"value": {"state_code": expected[0], "country": expected[1]}}, f"session of {started}: {reply}")
    for process in processes:
        process.kill()
        process.wait()
d.close()

# The restart itself: an unknown country, and a running Chrome that may not be ended.
running = subprocess.Popen([chrome])
d = drive(with_chrome=True)
check(refused(d.call("relaunch_chrome_with_region", "USA", True), "请先检测专线的出口国家或地区。"), "not a country")
time.sleep(0.2)
check(refused(d.call("relaunch_chrome_with_region", "us", False), "检测期间 Chrome 已打开，请重新核验当前会话。"),
      "only while closed")
check(running.poll() is None, "the running Chrome was left alone")
d.close()
running.kill()
running.wait()

proxy.kill()
proxy.wait()
shutil.rmtree(folder, ignore_errors=True)
finish()
