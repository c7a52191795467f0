"""The action entry through tarvel-api steps: replies, refusals, lanes, the operation slot
and failure reports, each run a process of its own on scripted stand-ins."""

import json
import sys

from api_session import check, finish, run_steps

TOOL = sys.argv[1]


def steps(args, fakes=None, settings=None):
    lines, log, _, _ = run_steps(TOOL, args, fakes=fakes, settings=settings)
    return lines, log


def of(lines, key):
    return [line for line in lines if key in line]


def step(lines, n):
    return next(line for line in lines if line.get("step") == n)


# Names in no vocabulary, letter case included.
lines, log = steps(["Logs", "{}", "Stop", "{}", "abc", "{}"])
check([s["reply"] for s in of(lines, "step")] == [{"ok": False, "error": "未知操作"}] * 3, f"unknown {lines}")
check(not of(lines, "record") and "WARNING" not in log, f"unknown names leave no report: {lines} {log}")

# The payload rule: falsy payloads become {}, others arrive as they are.
falsy = ["null", "false", "0", "-0", "0.0", '""', "[]", "{}"]
kept = ["true", "1", '"x"', "[0]"]
args = []
for payload in falsy + kept:
    args += ["check", payload]
lines, _ = steps(args, fakes={"check_routes_health": {"value": {"ok": True, "value": 7}}})
received = [f["args"][0] for f in of(lines, "fake") if f["fake"] == "check_routes_health"]
check(received == [{}] * len(falsy) + [True, 1, "x", [0]], f"payloads {received}")
check(all(s["reply"] == {"ok": True, "value": 7} for s in of(lines, "step")), "the query's reply is passed on whole")

# Lanes: one task per lane, other lanes beside it.
lines, _ = steps(["--bg", "reputation", "{}", "--sleep", "200", "browser_check", "{}", "stage_update", "{}",
                  "--sleep", "1600", "reputation", "{}"],
                 fakes={"check_reputation": [{"sleep_ms": 1500, "value": 1}, {"value": 2}]})
busy = next(s for s in of(lines, "step") if s["action"] == "browser_check")
check(busy["reply"] == {"ok": False, "error": "这项操作正在进行，请稍候。"} and busy["ms"] < 100, f"busy lane {busy}")
staged = next(s for s in of(lines, "step") if s["action"] == "stage_update")
check(staged["reply"] == {"ok": True, "value": None}, f"another lane runs {staged}")
reputations = [s for s in of(lines, "step") if s["action"] == "reputation"]
check([s["reply"] for s in reputations] == [{"ok": True, "value": 1}, {"ok": True, "value": 2}],
      f"the lane frees after its reply {reputations}")
check(not of(lines, "record"), "a busy lane records nothing")
order = [s.get("action") for s in of(lines, "step")]
check(order.index("stage_update") < order.index("reputation"), f"stage_update ran meanwhile {order}")

# The operation slot behind a named holder, an unnamed one, and a closing channel.
lines, _ = steps(["--bg", "stop", "{}", "--sleep", "100", "switch_route", '{"name": "a"}'],
                 fakes={"stop_routes": {"sleep_ms": 1500}})
refused = next(s for s in of(lines, "step") if s["action"] == "switch_route")
check(refused["reply"] == {"ok": False, "error": "另一项操作正在进行，请稍后重试。"} and 90 <= refused["ms"] <= 300,
      f"behind a named action {refused}")
lines, _ = steps(["--hold-slot", "1000", "switch_route", '{"name": "a"}'])
granted = step(lines, 1)
check(granted["reply"] == {"ok": True, "value": None} and 900 <= granted["ms"] <= 1400, f"behind the refresh {granted}")
lines, _ = steps(["--hold-slot", "5000", "--bg", "switch_route", '{"name": "a"}', "--sleep", "500", "--close-channel"])
closed = step(lines, 1)
check(closed["reply"] == {"ok": False, "error": "另一项操作正在进行，请稍后重试。"} and 450 <= closed["ms"] <= 750,
      f"a closed channel ends the wait {closed}")

# A panicking quick action.
for panic, text in (("炸了", "炸了"), ("", "内部错误")):
    lines, log = steps(["stop", "{}", "--state", "stop", "{}"],
                       fakes={"stop_routes": [{"panic": panic}, {"value": None}]})
    first, second = step(lines, 1), step(lines, 2)
    check(first["reply"] == {"ok": False, "error": text}, f"panic reply {first}")
    check({"record": ["stop", "internal_error"]} in lines, f"panic record {lines}")
    check(f"WARNING tarvel.desktop: 桌面操作 stop 失败：{text}" in log, f"panic log {log}")
    state = of(lines, "state")[0]["state"]
    check(state["message"] == text and state["busy"] == "", f"state after the panic {state}")
    events = [line for line in lines[:lines.index(first)] if line.get("event") == "tarvel-changed"]
    check(len(events) >= 1, "tarvel-changed raised")
    check(second["reply"] == {"ok": True, "value": None} and second["ms"] < 100, f"the next stop {second}")

# Secrets of the current settings are hidden in every failure text.
settings = {"nodes": {"n": {"type": "socks5", "server": "127.0.0.1", "port": 1080, "username": "u",
                            "password": "pw-9f3k2"}}, "routes": []}
lines, log = steps(["reputation", "{}", "--state", "ip111", "{}", "--state"],
                   fakes={"check_reputation": {"error": ["io", "代理认证失败：pw-9f3k2"]},
                          "check_exit_mismatch": {"error": ["refused", "密码 pw-9f3k2 无效"]}},
                   settings=settings)
text = json.dumps(lines, ensure_ascii=False) + log
check("pw-9f3k2" not in text, f"the password shows: {text}")
check(step(lines, 1)["reply"] == {"ok": False, "error": "代理认证失败：<已隐藏>"}, f"hidden reply {step(lines, 1)}")
check("WARNING tarvel.desktop: 桌面操作 reputation 失败：代理认证失败：<已隐藏>" in log, "hidden warning")
states = of(lines, "state")
check(states[0]["state"]["message"] == "代理认证失败：<已隐藏>", f"hidden message {states[0]}")
check(step(lines, 2)["reply"] == {"ok": False, "error": "密码 <已隐藏> 无效"}, f"hidden query reply {step(lines, 2)}")
check({"record": ["ip111", "action_refused"]} in lines and "桌面操作 ip111 失败：密码 <已隐藏> 无效" in log,
      "query failure recorded and logged")
after_query = lines[lines.index(states[0]):lines.index(step(lines, 2))]
check(states[1]["state"]["message"] == "代理认证失败：<已隐藏>", "a query stores no status message")
check(not any(line.get("event") for line in after_query), f"a query raises no event {after_query}")

# The scheduler's background check: the check query with {"scheduled": true}, no reply line,
# its failure still recorded and logged.
lines, log = steps(["--scheduled-check"], fakes={"check_routes_health": {"error": ["refused", "请先开启系统代理。"]}})
check(not of(lines, "step"), f"the scheduled check has no step line {lines}")
check([f["args"] for f in of(lines, "fake")] == [[{"scheduled": True}]], f"scheduled payload {lines}")
check({"record": ["check", "action_refused"]} in lines and "桌面操作 check 失败：请先开启系统代理。" in log,
      f"scheduled failure reported {lines} {log}")

# The restart registration follows the running state after a quick action.
cases = [
    ({"core_running": True, "system_proxy": "127.0.0.1:7890"}, None,
     {"Start": {"resume_proxy": True, "resume_app_capture": False}}),
    ({"core_running": True, "system_proxy": "", "app_binding_active": True, "captures_all": True}, None,
     {"TrayTun": {"with_proxy": False}}),
    ({"core_running": True, "system_proxy": "127.0.0.1:7890", "app_binding_active": True}, None,
     {"Start": {"resume_proxy": True, "resume_app_capture": True}}),
    ({"core_running": False}, None, "Idle"),
    ({"core_running": True}, {"error": ["io", "注册表不可读"]}, None),
]
for engine, proxy_check, expected in cases:
    fakes = {"seed": {"engine": engine, "restart_mode": "Idle"}}
    if proxy_check is not None:
        fakes["check_system_proxy"] = proxy_check
    lines, _ = steps(["switch_route", '{"name": "a"}'], fakes=fakes)
    registered = [f["args"] for f in of(lines, "fake") if f["fake"] == "register_restart"]
    check(registered == ([] if expected is None else [[expected]]), f"{engine}: {registered}")

finish()
