"""The long tasks the runner carries out itself, through tarvel-api steps on scripted
neighbours: preparations, port owners, node tests, the dialog lane and the subscription
refresh and edit, each run a process of its own with the real store."""

import json
import os
import socket
import subprocess
import sys
import tempfile

from api_session import check, finish, run_steps

TOOL = sys.argv[1]
STAGE_ASSETS = sys.argv[2]
YAML_TOOL = sys.argv[3]


def steps(args, fakes=None, settings=None):
    lines, log, _, after = run_steps(TOOL, args, fakes=fakes, settings=settings)
    return lines, log, (json.loads(after) if after is not None else None)


def replies(lines):
    return [line["reply"] for line in lines if "step" in line]


def by_action(lines, name):
    return [line["reply"] for line in lines if line.get("action") == name]


def fakes_named(lines, name):
    return [line["args"] for line in lines if line.get("fake") == name]


def states(lines):
    return [line["state"] for line in lines if "state" in line]


def dialogs(lines):
    return [line for line in lines if "dialog" in line]


def refused(text):
    return {"ok": False, "error": text}


def doc(**members):
    base = {"nodes": {}, "routes": []}
    base.update(members)
    return base


def names(settings):
    """(id, name) of each subscription; saved addresses are protected."""
    return [(s.get("id"), s.get("name")) for s in settings["subscriptions"]]


def payload(value):
    return json.dumps(value, ensure_ascii=False)


# ---- preparations ---------------------------------------------------------------------------
lines, _, _ = steps(["send_diagnostics", '{"note": 5}', "--state", "send_diagnostics", "{}",
                     "send_diagnostics", '{"note": " 备注 "}'])
first = lines.index(next(line for line in lines if line.get("step") == 1))
check(replies(lines)[0] == refused("备注必须为文本。"), f"a number as note {replies(lines)}")
check({"record": ["send_diagnostics", "action_refused"]} in lines[:first], f"note record {lines}")
check({"event": "tarvel-changed", "detail": None} in lines[:first], "the refusal is announced")
check(states(lines)[0]["message"] == "备注必须为文本。", f"note message {states(lines)}")
check(fakes_named(lines, "send_diagnostics") == [[""], [" 备注 "]], f"notes sent {fakes_named(lines, 'send_diagnostics')}")

LONG_LABEL = "".join(chr(0x4E00 + i) if i % 7 else "\x07" for i in range(230))
EXPECTED_LABEL = "".join(c for c in LONG_LABEL if not (ord(c) < 32 or 127 <= ord(c) <= 159))[:120]
many = [f"id-{i}" for i in range(501)]
lines, _, _ = steps(["local_claude_clean", payload({"ids": many}),
                     "local_claude_clean", payload({"ids": ["", ""]}),
                     "local_claude_clean", payload({"ids": many[:500] + many[:3]}),
                     "local_claude_clean", payload({"ids": ["a", "", "a", 3, "b", "c"],
                                                   "labels": {"a": LONG_LABEL, "b": "\x01\x1f\x7f\x85\x9f",
                                                              "c": 7}})])
check(replies(lines)[:2] == [refused("请先勾选要清除的项目。")] * 2, f"clean-up refusals {replies(lines)}")
cleaned = fakes_named(lines, "clean_local_claude")
check(len(cleaned) == 2 and cleaned[0][0] == many[:500], "500 ids, duplicates counted once")
check(cleaned[-1] == [["a", "b", "c"], {"a": EXPECTED_LABEL}, {}], f"ids and labels {cleaned[-1]}")

RECORD = {"available": True, "version": "0.16.0", "staged": False}
for answer, kept in (({"available": True, "version": "0.16.0"}, True),
                     ({"available": True, "version": "0.16.1"}, False),
                     ({"available": False, "version": "0.16.0"}, False),
                     ({"available": 1, "version": "0.16.0"}, False)):
    lines, _, _ = steps(["check_update", "{}", "--state"],
                        fakes={"seed": {"startup_update": RECORD}, "check_update": {"value": answer}})
    check(replies(lines) == [{"ok": True, "value": answer}], f"check_update reply {replies(lines)}")
    check(states(lines)[0]["startup_update"] == (RECORD if kept else None), f"{answer}: {states(lines)[0]}")
    check(len(fakes_named(lines, "refresh_staged_update")) == 1, f"staged state reloaded for {answer}")
    reload_at = lines.index({"fake": "refresh_staged_update", "args": []})
    check({"event": "tarvel-changed", "detail": None} in lines[reload_at:], "the reload is announced")
lines, _, _ = steps(["check_update", "{}", "--state"],
                    fakes={"seed": {"startup_update": RECORD}, "check_update": {"error": ["io", "网络不可用"]}})
check(replies(lines) == [refused("网络不可用")] and states(lines)[0]["startup_update"] == RECORD,
      "a failed check keeps the record and reloads nothing")
check(not fakes_named(lines, "refresh_staged_update"), "no reload after a failed check")

lines, _, _ = steps(["check_cloud", '{"id": "d", "install_target": "user"}', "check_cloud", '{"install_target": 5}'])
check(fakes_named(lines, "sync_cloud_device") == [[{"id": "d", "install_target": "user"}, "check", "user"],
                                                  [{"install_target": 5}, "check", None]],
      f"cloud check target {fakes_named(lines, 'sync_cloud_device')}")

# ---- ports ------------------------------------------------------------------------------------
# The holder listens on a free port of its own, HELD.
holder = subprocess.Popen([sys.executable, "-c",
                           "import socket,sys,time\n"
                           "s=socket.socket();s.bind(('127.0.0.1',0));s.listen()\n"
                           "print(s.getsockname()[1],flush=True);time.sleep(60)"],
                          stdout=subprocess.PIPE)
try:
    HELD = int(holder.stdout.readline())
    PROCESS = os.path.basename(os.readlink(f"/proc/{holder.pid}/exe"))
    routes = [{"name": "a", "port": 7902}, {"name": "b", "port": 7901}, {"name": "c", "port": "7903"},
              {"name": "d", "port": 7902.0}, {"name": "e", "port": -1}, {"name": "f"}]
    smart = {"enabled": True}
    mine = [{"name": "p", "port": HELD}, {"name": "q", "port": HELD}]
    lines, _, _ = steps(["ports", "{}"], settings=doc(routes=routes, smart_routing=smart))
    check(replies(lines)[0]["value"]["ports"] == [7900, 7901, 7902], f"route ports {replies(lines)}")
    lines, _, _ = steps(["ports", "{}", "ports", '{"port": ""}', "ports", '{"port": "0"}', "ports", '{"port": 70000}',
                         "ports", '{"port": "7901"}'], settings=doc(smart_routing={"enabled": False, "port": 1}))
    got = replies(lines)
    check([r["value"]["ports"] for r in got[:2]] == [[7901], [7901]], f"no routes {got[:2]}")
    check(got[2:4] == [refused("端口必须是 1 到 65535 之间的整数。")] * 2, f"bad ports {got[2:4]}")
    check(got[4]["value"]["ports"] == [7901], f"one port {got[4]}")
    check({"record": ["ports", "action_refused"]} in lines, "port refusal recorded")
    lines, _, _ = steps(["ports", "{}", "ports", payload({"port": str(HELD)})], settings=doc(routes=mine))
    expected = {"ports": [HELD],
                "listeners": [{"port": HELD, "process": PROCESS, "pid": holder.pid, "address": "127.0.0.1"}]}
    check(replies(lines) == [{"ok": True, "value": expected}] * 2, f"the listener {replies(lines)} {expected}")
    lines, _, _ = steps(["ports", "{}"], settings=doc(routes=mine, smart_routing={"enabled": 1, "port": "abc"}))
    check(replies(lines)[0]["ok"] is False, f"a bad smart-routing port fails the task {replies(lines)}")
finally:
    holder.kill()
    holder.wait()

# ---- node and chain tests ---------------------------------------------------------------------
NODES = {"n1": {"type": "socks5", "server": "127.0.0.1", "port": 1081, "username": "u", "password": "stored"},
         "n2": {"type": "socks5", "server": "127.0.0.1", "port": 1082}}
FORM = {"type": "socks5", "server": "127.0.0.1", "port": 1090}
node_cases = [
    ({"original": True, "copy_from": "gone", "type": "socks5", "server": "", "port": 1, "test_via": "ghost"},
     "要复制的节点「gone」不存在。"),
    ({"original": "n1", "type": "socks5", "server": "", "port": 1081, "test_via": "ghost"},
     "请填写服务器地址；其他协议请粘贴分享链接或 YAML 导入。"),
    (dict(FORM, original="n1", test_via="ghost"), "所选上游节点不存在。"),
    (dict(FORM, original="n1", test_via="n1"), "测试上游不能选择节点自身。"),
]
args = []
for form, _ in node_cases:
    args += ["test_node", payload(form)]
lines, _, _ = steps(args, settings=doc(nodes=NODES))
check(replies(lines) == [refused(text) for _, text in node_cases], f"test_node refusals {replies(lines)}")
check(not fakes_named(lines, "test_node"), "no test after a refusal")

RESULT = {"connection": "failed", "exit": "unknown", "detail": "x"}
lines, _, _ = steps(["test_node", payload(dict(FORM, original="n1", password="", test_via="n2", expected=" 1.2.3.4 "))],
                    fakes={"test_node": {"value": RESULT}}, settings=doc(nodes=NODES))
tested = fakes_named(lines, "test_node")
check(len(tested) == 1 and tested[0][1] == NODES["n2"] and tested[0][2] == "1.2.3.4", f"test inputs {tested}")
check(tested and tested[0][0].get("password") == "stored" and tested[0][0].get("port") == 1090,
      f"the form over the stored node {tested}")
check(replies(lines) == [{"ok": True, "value": RESULT}] and {"record": ["check.node", "connection_failed"]} in lines,
      f"classified node result {lines}")

HOPS = {"hops": [{"connection": "ok", "exit": "mismatch"}, {"connection": "ok", "exit": "unknown"},
                 {"connection": "ok", "exit": "ok"}]}
lines, _, _ = steps(["test_chain", payload({"chain": ["n1", 5], "expected": " 9.9.9.9\n"}),
                     "test_chain", payload({"expected": "x"})],
                    fakes={"test_chain": [{"value": HOPS}, {"value": {"exit": "mismatch"}}]},
                    settings=doc(nodes=NODES))
chained = fakes_named(lines, "test_chain")
check([c[1:] for c in chained] == [[["n1", 5], "9.9.9.9"], [None, "x"]] and chained[0][0] == NODES,
      f"chain inputs {chained}")
check([line["record"] for line in lines if "record" in line] ==
      [["check.chain", "exit_mismatch"], ["check.chain", "exit_unavailable"]], f"hops classified {lines}")
check(replies(lines) == [{"ok": True, "value": HOPS}, {"ok": True, "value": {"exit": "mismatch"}}],
      "results answered unchanged")

# ---- the dialog lane ----------------------------------------------------------------------------
lines, _, _ = steps(["--no-window", "pick_ssh_key", "{}", "pick_binding_program", "{}", "export", "{}"])
check(replies(lines) == [refused("窗口尚未就绪。")] * 3 and not dialogs(lines), f"no window {lines}")
check(all(line["ms"] < 100 for line in lines if "step" in line), "answered at once")

lines, _, _ = steps(["pick_binding_program", "{}", "pick_binding_program", "{}", "pick_ssh_key", "{}"],
                    fakes={"open_file_dialog": [{"value": None}, {"value": "/opt/应用/tool"}, {"value": "/k/id"}]})
check(replies(lines) == [{"ok": True, "value": {}}, {"ok": True, "value": {"path": "/opt/应用/tool"}},
                         {"ok": True, "value": {"path": "/k/id"}}], f"pickers {replies(lines)}")
check(dialogs(lines) == [{"dialog": "open", "title": "选择应用程序", "filters": [], "file_name": None}] * 2 +
      [{"dialog": "open", "title": None, "filters": [], "file_name": None}], f"picker requests {dialogs(lines)}")

TEMPLATE = {"routes": [{"name": "A"}, {"name": "B"}], "nodes": {"node": {"type": "socks5", "port": 1}},
            "smart-routing": {"rules": [{"kind": "domain", "value": "例子.com"}]}}
YAML_REQUEST = {"dialog": "save", "title": None, "filters": [["YAML", ["yaml", "yml"]]]}
with tempfile.TemporaryDirectory() as out:
    target = os.path.join(out, "模板.yaml")
    lines, _, _ = steps(["export_template", '{"include_secrets": false, "source": "tarvel"}', "export_template", "{}"],
                        fakes={"export_network_template": {"value": TEMPLATE},
                               "save_file_dialog": [{"value": target}, {"value": None}]})
    dump = subprocess.run(["/usr/bin/python3", "-c",
                           "import json,sys,yaml;sys.stdout.write(yaml.safe_dump(json.load(sys.stdin),"
                           "allow_unicode=True,sort_keys=False,default_flow_style=False))"],
                          input=json.dumps(TEMPLATE).encode(), capture_output=True, check=True).stdout.decode()
    with open(target, encoding="utf-8") as f:
        written = f.read()
    head = ("# Tarvel 网络模板：在 Tarvel「网络总览 → 导入已有节点」中导入即可复刻链路、分流规则和应用绑定。\n"
            "# 未包含账号密码，导入后请在节点中补填。\n")
    check(written.startswith(head), f"template head {written[:200]!r}")
    import yaml  # noqa: E402 (python3-yaml from scripts/setup)
    check(yaml.safe_load(written[len(head):]) == TEMPLATE and written[len(head):] == dump,
          f"template body {written[len(head):]!r} {dump!r}")
    check(replies(lines) == [{"ok": True, "value": {"detail": f"网络模板已导出（2 条链路、1 条分流规则）：{target}"}},
                             {"ok": True, "value": None}], f"template replies {replies(lines)}")
    check(fakes_named(lines, "export_network_template") == [[False], [True]], "an absent include_secrets counts as true")
    check(dialogs(lines) == [dict(YAML_REQUEST, file_name="Tarvel-网络模板.yaml")] * 2, f"template dialog {lines}")

    lines, _, _ = steps(["export_template", '{"source": "proxy"}'])
    check(replies(lines) == [refused("请先授权读取代理软件的分流规则，并完成一次检索。")] and not dialogs(lines),
          f"nothing traced yet {lines}")
    live = {"client": "Clash Verge", "ok": True}
    lines, _, _ = steps(["export_template", '{"source": "proxy"}'], fakes={"seed": {"proxy_live": live}})
    check(replies(lines) == [refused("请先授权读取代理软件的分流规则，并完成一次检索。")] and not dialogs(lines),
          f"a reading without the program's proxies {lines}")
    proxies = {"a": {"type": "ss"}}
    lines, _, _ = steps(["export_template", '{"source": "proxy", "include_secrets": 0}'],
                        fakes={"seed": {"proxy_live": live, "proxy_config": proxies,
                                        "route_probe_results": [1]},
                               "clone_proxy_software_rules": {"value": {"routes": [{}]}}})
    check(fakes_named(lines, "clone_proxy_software_rules") == [["Clash Verge", live, [1], proxies, False]],
          f"cloned from the reading and the program's proxies {lines}")
    check(replies(lines) == [{"ok": True, "value": None}], f"the clone's dialog cancelled {replies(lines)}")

    lines, _, _ = steps(["--app-dir", out, "download_template", "{}"])
    check(len(replies(lines)) == 1 and replies(lines)[0]["ok"] is False and not dialogs(lines),
          f"missing asset {lines}")
    check("No such file or directory" in replies(lines)[0]["error"], f"the system's error {replies(lines)}")
    copy = os.path.join(out, "copy.yaml")
    stage = os.path.dirname(os.path.dirname(STAGE_ASSETS))
    lines, _, _ = steps(["--no-window", "--app-dir", stage, "download_template", "{}", "export_template", "{}"],
                        fakes={"export_network_template": {"value": TEMPLATE}})
    check(replies(lines) == [refused("窗口尚未就绪。")] * 2 and len(fakes_named(lines, "export_network_template")) == 1,
          f"the window is needed only for the dialog {lines}")
    lines, _, _ = steps(["--app-dir", os.path.dirname(os.path.dirname(STAGE_ASSETS)), "download_template", "{}"],
                        fakes={"save_file_dialog": {"value": copy}})
    with open(STAGE_ASSETS, "rb") as f, open(copy, "rb") as g:
        check(f.read() == g.read(), "the asset's bytes copied")
    check(replies(lines) == [{"ok": True, "value": {"detail": f"带备注的节点模板已保存：{copy}"}}] and
          dialogs(lines) == [dict(YAML_REQUEST, file_name="Tarvel-nodes-template.yaml")], f"template copy {lines}")
    with open(STAGE_ASSETS, encoding="utf-8") as f:
        shipped = yaml.safe_load(f)
    check([p["type"] for p in shipped["proxies"]] == ["ss", "socks5", "http"], f"shipped sample {shipped}")
    with open(STAGE_ASSETS, "rb") as f:
        ours = subprocess.run([YAML_TOOL, "load"], stdin=f, capture_output=True, check=True).stdout
    check(json.loads(ours) == shipped, "the sample reads the same with the application's own YAML reader")

    lines, _, _ = steps(["export", "{}", "export", "{}"],
                        fakes={"save_file_dialog": [{"value": None}, {"value": copy}]})
    check(replies(lines) == [{"ok": True, "value": None}, {"ok": True, "value": {"detail": f"诊断包已保存：{copy}"}}],
          f"diagnostics export {replies(lines)}")
    check(dialogs(lines) == [{"dialog": "save", "title": None, "filters": [["ZIP", ["zip"]]],
                              "file_name": "Tarvel-diagnostics.zip"}] * 2 and
          fakes_named(lines, "export_diagnostics") == [[copy]], f"diagnostics dialog {lines}")

# ---- subscription refresh and edit ----------------------------------------------------------
SUB = {"id": "s1", "name": "旧名字", "url": "https://sub.example/a"}
OTHER = {"id": "s2", "name": "b", "url": "https://sub.example/b"}
SETTINGS = doc(subscriptions=[SUB, OTHER], ui_preferences={"configuration_id": "c1"})
SLOW = {"download_subscription": {"sleep_ms": 1000, "value": {"parsed": 1}}}
REFRESH = ["--bg", "refresh_subscription", '{"id": "s1"}', "--sleep", "300"]

removed = dict(SETTINGS, subscriptions=[OTHER])
lines, _, after = steps(REFRESH + ["--commit", "plain", "-", payload(removed)], fakes=SLOW, settings=SETTINGS)
check(by_action(lines, "refresh_subscription") == [refused("订阅在更新期间已被移除或修改，请重新更新。")],
      f"removed meanwhile {lines}")
check(names(after) == [("s2", "b")] and not fakes_named(lines, "update_subscription"), f"s1 stays removed {after}")

moved = dict(SETTINGS, subscriptions=[dict(SUB, url="https://sub.example/new"), OTHER])
lines, _, after = steps(REFRESH + ["--commit", "plain", "-", payload(moved)], fakes=SLOW, settings=SETTINGS)
check(by_action(lines, "refresh_subscription") == [refused("订阅在更新期间已被移除或修改，请重新更新。")],
      f"address changed meanwhile {lines}")

replaced = dict(SETTINGS, ui_preferences={"configuration_id": "c2"})
lines, _, after = steps(REFRESH + ["--commit", "plain", "-", payload(replaced), "--state"], fakes=SLOW,
                        settings=SETTINGS)
check(by_action(lines, "refresh_subscription") == [refused("配置已更换，请重试。")], f"replaced meanwhile {lines}")
check(states(lines)[0]["busy"] == "" and names(after) == [("s1", "旧名字"), ("s2", "b")] and
      not fakes_named(lines, "update_subscription"), f"nothing merged, slot free {states(lines)} {after}")

lines, _, _ = steps(["--bg", "refresh_subscription", '{"id": "s1"}', "--sleep", "1300", "--state", "--sleep", "700",
                     "--state", "subscribe", "{}"],
                    fakes=dict(SLOW, update_subscription={"sleep_ms": 600, "value": {"merged": True}}),
                    settings=SETTINGS)
check([s["busy"] for s in states(lines)] == ["refresh_subscription", ""], f"busy while merging {states(lines)}")
check(fakes_named(lines, "update_subscription") == [["https://sub.example/a", "旧名字", {"parsed": 1}, None]],
      f"merge inputs {lines}")
check(by_action(lines, "refresh_subscription") == [{"ok": True, "value": {"merged": True}}], "refresh answer")

lines, _, _ = steps(["refresh_subscription", '{"id": "s3"}', "refresh_subscription", '{"id": "s1"}', "--state"],
                    fakes={"download_subscription": {"error": ["refused", "订阅下载超时。请稍后重试。"]}},
                    settings=SETTINGS)
check(replies(lines) == [refused("订阅已移除。"), refused("订阅下载超时。请稍后重试。")] and
      states(lines)[0]["busy"] == "", f"refresh refusals {lines}")

lines, _, after = steps(["edit_subscription", payload({"id": "s1", "url": SUB["url"], "name": "新名字"}), "--state",
                         "edit_subscription", payload({"id": "s2", "name": ""})],
                        fakes={"validate_subscription_url": {"value": "sub.example"}}, settings=SETTINGS)
check(replies(lines) == [{"ok": True, "value": None}] * 2, f"renames {replies(lines)}")
check(not fakes_named(lines, "download_subscription"), "a rename downloads nothing")
check(states(lines)[0]["message"] == "订阅已保存", f"rename message {states(lines)}")
check(names(after) == [("s1", "新名字"), ("s2", "sub.example")], f"renamed {after}")
check(fakes_named(lines, "validate_subscription_url") == [[OTHER["url"]]], "an empty name comes from the address")

lines, _, after = steps(["edit_subscription", payload({"id": "s1", "url": OTHER["url"]}),
                         "edit_subscription", payload({"id": "s1", "url": " https://sub.example/c ", "name": "c"})],
                        fakes={"download_subscription": {"value": None}, "update_subscription": {"value": {"id": "s1"}}},
                        settings=SETTINGS)
check(replies(lines) == [refused("该订阅地址已添加。"), {"ok": True, "value": {"id": "s1"}}], f"moves {replies(lines)}")
check(fakes_named(lines, "download_subscription") == [["https://sub.example/c"]] and
      fakes_named(lines, "update_subscription") == [["https://sub.example/c", "c", None, "s1"]], f"move inputs {lines}")

lines, _, _ = steps(["--bg", "edit_subscription", payload({"id": "s1", "url": "https://sub.example/c"}),
                     "--sleep", "300", "--commit", "plain", "-", payload(moved)], fakes=SLOW, settings=SETTINGS)
check(by_action(lines, "edit_subscription") == [refused("订阅在更新期间已被移除或修改，请重新保存。")],
      f"edit after a move {lines}")

finish()
