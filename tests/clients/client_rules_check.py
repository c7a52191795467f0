"""tarvel-clients session: the client check's rules as the tool answers them, over a
temporary machine's menu entries and install folders."""

import os
import sys
import tempfile

from clients_session import check, finish, session as tool_session

CLIENTS = sys.argv[1]


def session(commands, env):
    return tool_session(CLIENTS, commands, env)


def ok(value):
    return {"ok": True, "value": value}


def write(path, data, mode=0o644):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)
    os.chmod(path, mode)


def pe(subsystem):
    image = bytearray(0x80 + 96)
    image[0:2] = b"MZ"
    image[60] = 0x80
    image[0x80:0x84] = b"PE\0\0"
    image[0x80 + 92] = subsystem
    return bytes(image)


DNS_WARN = {"status": "done", "verdict": "warn", "sections": [{"key": "dns", "verdict": "warn"}]}
LEAKS = {"status": "done", "verdict": "leak", "sections": [{"key": "webrtc", "verdict": "warn", "action": {}},
                                                           {"key": "dns", "verdict": "leak", "action": {}}]}
OBSERVED = {"via": "R1", "generation": 1, "ip": {"ip": "8.8.8.8"},
            "platform": {"targets": [{"name": "ChatGPT", "result": "reachable"}]},
            "browser": {"report": {"status": "done", "verdict": "ok"}}, "region": {"skipped": "x"}}

with tempfile.TemporaryDirectory() as home:
    share = os.path.join(home, "share")
    env = dict(os.environ, HOME=home, TARVEL_HOME=os.path.join(home, "data"), XDG_DATA_HOME=share,
               XDG_DATA_DIRS=os.path.join(home, "system"))
    write(os.path.join(share, "applications", "chatgpt.desktop"), b"[Desktop Entry]\nType=Application\nName=ChatGPT\n")
    write(os.path.join(share, "applications", "chrome-xyz-Default.desktop"),
          b"[Desktop Entry]\nType=Application\nName=Claude\n")
    write(os.path.join(share, "AnthropicClaude", "Claude.exe"), b"x")
    write(os.path.join(home, "short"), b"M" * 50, 0o755)
    write(os.path.join(home, "console.exe"), pe(3))
    write(os.path.join(home, "window.exe"), pe(2))
    cases = [
        ({"op": "is_chrome_web_app_id", "id": "chrome-abc-Default.desktop"}, ok(True)),
        ({"op": "is_console_executable", "path": os.path.join(home, "short")}, ok(False)),
        ({"op": "is_console_executable", "path": os.path.join(home, "console.exe")}, ok(True)),
        ({"op": "is_console_executable", "path": os.path.join(home, "window.exe")}, ok(False)),
        ({"op": "discover_desktop_clients"},
         ok({"chatgpt": "shell:AppsFolder\\chatgpt.desktop", "claude": os.path.join(share, "AnthropicClaude", "Claude.exe")})),
        ({"op": "find_claude_desktop"}, ok([os.path.join(share, "AnthropicClaude")])),
        ({"op": "client_launch_mode", "settings": {"client_launch_modes": {"claude": 3}}, "client": "claude",
          "payload": {"open_web": True}}, ok("web")),
        ({"op": "browser_report_repairs", "candidates": ["dns", "webrtc"], "report": LEAKS}, ok(["dns", "webrtc"])),
        ({"op": "browser_report_repairs", "candidates": ["dns", "webrtc"], "report": dict(LEAKS, status="running")}, ok([])),
        ({"op": "system_proxy_route_of", "settings": {"routes": []}},
         {"ok": False, "code": "action_refused", "error": "请选择检测链路。"}),
        ({"op": "smart_routing_entry", "flag": True, "settings": {"smart_routing": {"enabled": True}}}, ok(7900)),
        ({"op": "smart_routing_entry", "flag": True, "settings": {"smart_routing": {"enabled": 0, "port": 1}}}, ok(None)),
        ({"op": "category_route_targets", "client": "chatgpt", "route": "R1",
          "smart_routing": {"rules": [{"kind": "DOMAIN-SUFFIX", "value": "..CHATGPT.com", "target": "R2"}]}},
         ok({"domain": "chatgpt.com", "target": "R2"})),
        ({"op": "client_exit_checks", "observations": OBSERVED, "route": "R1", "settings": {}, "client": "claude",
          "web": False}, ok(["platform", "Anthropic API平台可用性检测未通过。"])),
        ({"op": "client_exit_checks", "observations": dict(OBSERVED, via="R2"), "route": "R1", "settings": {},
          "client": "chatgpt", "web": False}, ok(["exit", "检测链路或实测出口与预期不一致。"])),
        ({"op": "client_exit_checks", "observations": OBSERVED, "route": "R1", "settings": {}, "client": "chatgpt",
          "web": False}, ok(None)),
        ({"op": "platform_failure_advice", "result": "timeout"}, ok(["连接超时。", "检查当前链路连通性，稍后重试。"])),
        ({"op": "platform_failure_advice"}, ok(["未取得可用响应。", "检查服务状态后重试。"])),
        ({"op": "other_platforms_note", "client": "claude", "name": "Claude",
          "platform": {"targets": [{"name": "ChatGPT", "result": "failed"}, {"name": "Antigravity", "result": "rate_limited"}]}},
         ok("ChatGPT 连接失败；Antigravity 请求受限；不影响启动 Claude。")),
        ({"op": "claude_guard_policy_text", "selected": "REJECT", "guard_route": "R1", "route": "R1",
          "fuse": "熔断状态待核对"}, ok("Claude 出口保护当前阻止连接。")),
        ({"op": "claude_guard_policy_text", "selected": None, "guard_route": "R1", "route": "R1"},
         ok("暂时无法确认 Claude 出口保护策略。")),
        ({"op": "dns_warning_only", "report": DNS_WARN}, ok(True)),
        ({"op": "dns_unknown_acceptable", "report": DNS_WARN}, ok(False)),
        ({"op": "public_ip_text", "text": "192.168.1.1"}, {"ok": False, "code": "action_refused", "error": "未返回有效公网 IP"}),
        ({"op": "public_ip_text", "text": "2001:4860:4860::8888"}, ok("2001:4860:4860::8888")),
    ]
    replies, _ = session([c for c, _ in cases], env)
    for (command, expected), reply in zip(cases, replies):
        check(reply == expected, f"{command['op']}: {reply} != {expected}")

    # Without any listable application folder the discovery fails with its text.
    empty = dict(env, XDG_DATA_HOME=os.path.join(home, "nothing"), XDG_DATA_DIRS=os.path.join(home, "nothing2"))
    replies, _ = session([{"op": "discover_desktop_clients"}], empty)
    check(replies == [{"ok": False, "code": "action_refused", "error": "读取桌面应用列表失败，请重新检测。"}],
          f"no folders {replies}")

finish()
