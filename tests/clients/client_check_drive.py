"""The AI client check through tarvel-api drive with the real desktop discovery and the
real client check, the engine and the route's inline checks scripted."""

import json
import os
import stat
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "api"))
from api_session import Drive, check, finish  # noqa: E402

Drive.tool = sys.argv[1]
REAL = ["--real-slot", "discover_desktop_clients", "--real-slot", "run_client_environment_check"]
ROUTES = {"nodes": {}, "routes": [{"name": "r1", "port": 7901}, {"name": "B", "port": 7902}]}
VIA = {"kind": "route", "name": "r1"}
RUNNING = {"shell": True, "engine": {"core_running": True}}
PASSING = {"via": "r1", "generation": 0, "ip": {"ip": "8.8.8.8", "mismatch": False},
           "platform": {"targets": [{"name": "Anthropic API", "result": "reachable"},
                                    {"name": "ChatGPT", "host": "chatgpt.com", "status": 200, "result": "reachable"},
                                    {"name": "Antigravity", "host": "antigravity.google", "status": 401,
                                     "result": "authentication_required"}]},
           "browser": {"report": {"status": "done", "verdict": "ok", "sections": []}},
           "region": {"skipped": "Chrome 地区跟随总览所选链路。"}, "guard": {"active": True}}


def machine(root):
    """A home with its own menu entries, PATH folder and no mimeapps, for the drive process,
    and no Claude Code digest whatever the build was given."""
    apps = os.path.join(root, "share", "applications")
    os.makedirs(apps)
    bin_dir = os.path.join(root, "bin")
    os.makedirs(bin_dir)
    endpoints = os.path.join(root, "endpoints.json")
    with open(endpoints, "w") as f:
        json.dump({"client_downloads": {"claude/cli": {"sha256": None}}}, f)
    env = {"XDG_DATA_HOME": os.path.join(root, "share"), "XDG_DATA_DIRS": os.path.join(root, "none"),
           "XDG_CONFIG_DIRS": os.path.join(root, "none"), "PATH": bin_dir + ":/usr/bin:/bin",
           "TARVEL_TEST_ENDPOINTS": endpoints}
    return apps, bin_dir, env


def entry(apps, file_name, text):
    with open(os.path.join(apps, file_name), "w", encoding="utf-8") as f:
        f.write(text)


def stub(bin_dir, name, mode):
    path = os.path.join(bin_dir, name)
    with open(path, "w") as f:
        f.write("#!/bin/sh\nexit 0\n")
    os.chmod(path, mode)
    return path


def progress_updates(calls):
    return [c["args"][1]["update"] for c in calls
            if c["op"] == "page_event" and c["args"][0] == "tarvel-check-progress"]


with tempfile.TemporaryDirectory() as root:
    apps, bin_dir, env = machine(root)
    entry(apps, "claude.desktop", "[Desktop Entry]\nType=Application\nName=Claude\nExec=/bin/true\n")

    # ---- core stopped: the route item fails with the proxy repair -------------------------------------------
    drive = Drive({"seed": {"shell": True}}, settings=ROUTES, env=env, options=REAL)
    reply = drive.action("check_launch_client", {"client": "claude", "via": VIA, "launch": False})
    refusals = [drive.action("check_launch_client", {"client": "claude", "via": VIA, "launch": "yes"}),
                drive.action("check_launch_client", {"client": "Claude", "via": VIA})]
    state = drive.ask({"state": True})
    drive.close()
    report = reply.get("value", {})
    check(report.get("status") == "blocked" and report.get("repair") == "proxy" and report.get("repairs") == ["proxy"],
          f"stopped core {reply}")
    check(report.get("checks", [None])[-1] == {"key": "route", "label": "检测链路", "detail": "链路未运行。",
                                               "status": "fail", "fix": "开启 Tarvel 系统代理后重新检测。"},
          f"last item {report.get('checks')}")
    check(report.get("checks", [{}])[0] == {"key": "install", "label": "本机安装", "detail": "已识别 Claude。",
                                            "status": "pass"}, f"planted entry found {report.get('checks')}")
    check(["claude.desktop", "route"] in state["exceptions"], f"exception {state['exceptions']}")
    check([r.get("error") for r in refusals] == ["请选择仅检测或检测后启动。", "不支持的客户端。"], f"refusals {refusals}")

    # ---- CLI mode: a stub claude owned by the user is found; made group-writable it is not ------------------
    cli = dict(ROUTES, client_launch_modes={"claude": "cli"})
    path = stub(bin_dir, "claude", 0o755)
    for mode, status in [(0o755, "ready"), (0o775, "missing"), (0o757, "missing")]:
        os.chmod(path, mode)
        drive = Drive({"seed": RUNNING, "run_inline_route_checks": {"value": PASSING}}, settings=cli, env=env,
                      options=REAL)
        reply = drive.action("check_launch_client", {"client": "claude", "via": VIA, "launch": False, "check_id": "c"})
        calls = drive.ask({"state": True})["calls"]
        drive.close()
        report = reply.get("value", {})
        check(report.get("status") == status and report.get("mode") == "cli", f"cli {oct(mode)}: {reply}")
        if status == "ready":
            check(report.get("detail") == "「r1」可以打开 Claude Code。" and report.get("launched") is False
                  and report.get("repairs") == [], f"ready {report}")
            check(report["checks"][2] == {"key": "path", "label": "客户端代理路径",
                                          "detail": "命令行会话使用该链路的固定代理端口。", "status": "pass"},
                  f"path item {report['checks']}")
            check(report["checks"][0]["detail"] == "已识别 Claude Code。", f"cli display name {report['checks'][0]}")
            updates = progress_updates(calls)
            check([len(u["checks"]) for u in updates] == list(range(1, len(report["checks"]) + 1))
                  and all(u["client"] == "claude" for u in updates), f"one update per item {updates}")
        else:
            # Without a Claude Code digest no download is offered; the fix says why.
            check(report.get("missing") is True and report.get("repair") == "retry" and report.get("repairs") == []
                  and report["checks"][-1].get("fix") == "此版本未内置 Claude Code CLI 安装包的 SHA-256，无法自动安装；"
                                                         "请按官方说明安装后重新检测。",
                  f"planted-looking stub refused {report}")
    os.chmod(path, 0o755)

    # ---- all checks: one result update per client --------------------------------------------------------------
    drive = Drive({"seed": RUNNING, "run_inline_route_checks": {"value": PASSING}}, settings=cli, env=env,
                  options=REAL)
    reply = drive.action("all_checks", {"via": VIA, "include_clients": True, "check_id": "all"})
    calls = drive.ask({"state": True})["calls"]
    drive.close()
    results = [u for u in progress_updates(calls) if "result" in u]
    check(sorted(u["client"] for u in results) == ["antigravity", "chatgpt", "claude"], f"results {results}")
    by_client = {u["client"]: u["result"] for u in results}
    check(by_client.get("claude", {}).get("status") == "ready", f"claude in all checks {by_client.get('claude')}")
    check(by_client.get("chatgpt", {}).get("status") == "missing" and by_client["chatgpt"].get("repair") == "download",
          f"chatgpt not installed {by_client.get('chatgpt')}")
    check(reply.get("ok") is True and sorted(reply["value"]["clients"]) == ["antigravity", "chatgpt", "claude"],
          f"all checks reply {reply}")
    # The clients judge the task's own observations instead of running the route's checks again.
    inline_runs = [c for c in calls if c["op"] == "run_inline_route_checks"]
    check(len(inline_runs) == 1 and "observations" not in by_client.get("claude", {}), f"inline runs {inline_runs}")

    # ---- web mode: the default https handler's program opens the page; a skipped region blocks it ------------
    browser = stub(bin_dir, "web-browser", 0o755)
    entry(apps, "web.desktop", f"[Desktop Entry]\nType=Application\nName=Web\nExec={browser} %u\n")
    web = dict(ROUTES, client_launch_modes={"claude": "web"}, system_proxy_route="r1")
    dns_warn = dict(PASSING, browser={"report": {"status": "done", "verdict": "warn", "summary": "DNS 不在出口地区。",
                                                 "sections": [{"key": "dns", "verdict": "warn"}]}})
    drive = Drive({"seed": dict(RUNNING, engine={"core_running": True, "system_proxy": "127.0.0.1:7901"}),
                   "run_inline_route_checks": {"value": dns_warn}}, settings=web, env=env, options=REAL)
    os.makedirs(os.path.join(drive.home, ".config"))
    with open(os.path.join(drive.home, ".config", "mimeapps.list"), "w") as f:
        f.write("[Default Applications]\nx-scheme-handler/https=web.desktop\n")
    reply = drive.action("check_launch_client", {"client": "claude", "via": VIA, "launch": False})
    drive.close()
    report = reply.get("value", {})
    items = {(c["key"], c["label"]): c for c in report.get("checks", [])}
    check(report.get("mode") == "web" and items.get(("install", "网页浏览器"), {}).get("detail") == "已识别 网页浏览器。",
          f"web browser found {report}")
    check(items.get(("dns", "DNS 地区"), {}).get("status") == "warning", f"web mode takes a DNS warning {report}")
    check(report.get("checks", [{}])[-1].get("key") == "region" and report.get("repair") == "retry"
          and report["checks"][-1]["detail"] == "Chrome 地区跟随总览所选链路。", f"web mode judges the region {report}")

# ---- the capture-path review and the exit judgement through call -----------------------------------------------
BOUND = dict(ROUTES, routes=[{"name": "A", "port": 7901}, {"name": "B", "port": 7902}],
             bindings=[{"kind": "name", "process": "CLAUDE.EXE", "route": "B"}])
A = {"host": "127.0.0.1", "port": 7901, "name": "A", "expected": ""}
for seed, bindings, expected in [
        ({"core_running": True, "captures_all": True}, BOUND["bindings"],
         {"code": "bindings", "message": "应用接管中的进程绑定指向「B」。", "advice": "在应用绑定中核对该进程与「A」的对应关系。"}),
        ({"core_running": True, "captures_all": True}, [{"kind": "name", "process": "CLAUDE.EXE", "route": "A"}],
         {"code": "exit", "message": "该链路尚未配置可供应用分流使用的预期出口。",
          "advice": "请核对服务商提供的固定出口，并在链路设置中填写预期 IP。"}),
        ({"core_running": True, "captures_all": False}, BOUND["bindings"],
         {"code": "proxy", "message": "系统代理和应用接管均未开启。", "advice": "开启 Tarvel 系统代理后重新检测。"}),
        ({"core_running": True, "system_proxy": "127.0.0.1:7901"}, [],
         {"host": "127.0.0.1", "port": 7901, "description": "系统代理使用该链路的固定端口。"})]:
    drive = Drive({"seed": {"engine": seed}}, settings=dict(BOUND, bindings=bindings))
    answer = drive.call("review_capture_path", A, "claude", "", "desktop")
    cli_answer = drive.call("review_capture_path", A, "claude", "", "cli")
    drive.close()
    check(answer == {"value": expected}, f"review {seed} {bindings}: {answer}")
    check(cli_answer == {"value": {"host": "127.0.0.1", "port": 7901, "description": "命令行会话使用该链路的固定代理端口。"}},
          f"cli review {cli_answer}")

drive = Drive({}, settings=ROUTES)
only_chatgpt = dict(PASSING, platform={"targets": [{"name": "ChatGPT", "result": "reachable"}]})
answers = [drive.call("client_exit_checks", only_chatgpt, "r1", "claude", False, None),
           drive.call("client_exit_checks", dict(PASSING, via="B"), "r1", "claude", False, None),
           drive.call("client_exit_checks", PASSING, "r1", "claude", False, None)]
drive.close()
check(answers == [{"value": ["platform", "Anthropic API平台可用性检测未通过。"]},
                  {"value": ["exit", "检测链路或实测出口与预期不一致。"]}, {"value": None}], f"exit checks {answers}")

# ---- the inline route checks: the running route's check set under the observations' head --------------------
R1 = {"host": "127.0.0.1", "port": 7901, "name": "r1", "expected": ""}
drive = Drive({"seed": {"engine": {"core_running": False}}}, settings=ROUTES)
stopped = drive.call("run_inline_route_checks", {"via": VIA}, R1, 5, False)
drive.ask({"set": {"seed": {"engine": {"core_running": True}}}})
observed = drive.call("run_inline_route_checks", {"via": VIA}, R1, 5, False)
other = drive.call("run_inline_route_checks", {"via": {"kind": "route", "name": "B"}},
                   dict(R1, name="B", port=7902), 5, False)
drive.close()
check(stopped == {"ok": False, "error": "请先启动链路。", "code": "action_refused"}, f"inline on a stopped core {stopped}")
value = observed.get("value", {})
check(list(value)[:2] == ["via", "generation"] and value["via"] == "r1" and value["generation"] == 5
      and {"ip", "platform", "browser", "guard", "region"} <= set(value), f"inline observations {observed}")
SKIPPED = {"skipped": "Chrome 地区跟随总览所选链路。"}
check(value.get("region") != SKIPPED and other.get("value", {}).get("region") == SKIPPED,
      f"only the system-proxy route runs its region check {value.get('region')} {other}")

finish()
print("ok")
