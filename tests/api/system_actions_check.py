"""The quick actions that act on the machine through tarvel-api steps: the WebRTC policy
fix and undo, the release switches, giving up the Chrome icon binding, opening the data
or log folder and the sign-in start, on fakes of the browser, updater and platform calls."""

import json
import os
import shutil
import stat
import sys

from api_session import check, finish, read_bytes, records, replies, run_steps

TOOL = sys.argv[1]
SETTINGS = {"nodes": {}, "routes": [], "chrome_shortcut_pending": True}


def steps(args, fakes=None, settings=SETTINGS, prepare=None, inspect=None):
    lines, log, _, _ = run_steps(TOOL, args, fakes=fakes, settings=settings, prepare=prepare, inspect=inspect)
    return lines, log


def revisions(lines):
    return [line["state"]["config_revision"] for line in lines if "state" in line]


def calls(lines, *names):
    return [[line["fake"], line["args"]] for line in lines if "fake" in line and (not names or line["fake"] in names)]


def ok(value):
    return {"ok": True, "value": value}


def failed(text):
    return {"ok": False, "error": text}


# fix_webrtc and undo_webrtc_fix: a cancelled run is a reply, a failure is refused with its
# own wording, and the revision rises after every run.
CANCELLED = {"cancelled": True, "detail": "已取消写入 WebRTC 策略。"}
WRITTEN = {"browsers": ["Chrome"], "removed_keys": [], "policy": {"enabled": True}, "detail": "已写入 Chrome 的 WebRTC 策略。"}
lines, _ = steps(["--state", "fix_webrtc", "{}", "--state", "fix_webrtc", "{}", "--state", "fix_webrtc", "{}", "--state",
                  "undo_webrtc_fix", "{}", "--state"],
                 fakes={"apply_webrtc_policy": [{"value": CANCELLED}, {"error": ["io", "脚本失败"]}, {"value": WRITTEN},
                                                {"error": ["refused", "脚本失败"]}]})
check(replies(lines) == [ok(CANCELLED), failed("无法完成本机所有用户的 WebRTC 策略修复：脚本失败"), ok(WRITTEN),
                         failed("无法完成本机所有用户的 WebRTC 策略撤销：脚本失败")], f"webrtc replies {replies(lines)}")
check(revisions(lines) == [0, 1, 2, 3, 4], f"webrtc revisions {revisions(lines)}")
check(calls(lines, "apply_webrtc_policy") == [["apply_webrtc_policy", [u]] for u in (False, False, False, True)],
      f"webrtc modes {calls(lines)}")
check(records(lines) == [["fix_webrtc", "action_refused"], ["undo_webrtc_fix", "action_refused"]],
      f"webrtc records {records(lines)}")

# apply_update and rollback_update: the version only as a text, then quit through the
# handler, whose reply is theirs; a failed launch is the reply and nothing quits.
QUITTING = {"value": "quitting"}
for action, payload, launched in [
        ("apply_update", {"version": 7}, [False, None]),
        ("apply_update", {"version": "0.16.0"}, [False, "0.16.0"]),
        ("apply_update", {}, [False, None]),
        ("rollback_update", {"version": "0.16.0"}, [True, None])]:
    lines, _ = steps([action, json.dumps(payload)], fakes={"request_quit": QUITTING})
    check(calls(lines, "launch_update_worker", "request_quit") ==
          [["launch_update_worker", launched], ["request_quit", []]], f"{action} {payload}: {calls(lines)}")
    check(replies(lines) == [ok("quitting")], f"{action} {payload}: {replies(lines)}")
STAGED_BAD = "暂存文件校验失败，请重新下载更新。"
for action in ("apply_update", "rollback_update"):
    lines, _ = steps([action, '{"version": "0.16.0"}'],
                     fakes={"launch_update_worker": {"error": ["refused", STAGED_BAD]}, "request_quit": QUITTING})
    check(replies(lines) == [failed(STAGED_BAD)] and not calls(lines, "request_quit"), f"{action} refused: {lines}")
lines, _ = steps(["apply_update", "{}"], fakes={"request_quit": {"error": ["io", "内核停止失败"]}})
check(replies(lines) == [failed("内核停止失败")], f"the quit's failure is the reply {replies(lines)}")

# chrome_shortcut_unbind: the steps in order, stopping at the first failure; the steps done
# stay done, in settings.json too.
FOLLOW = {"route": "R1", "country": "JP"}
UNBOUND = {"detail": "已还原原有 Chrome 图标。"}
ORDER = [["set_chrome_shortcut_pending", [False]], ["unbind_chrome_shortcut", []],
         ["set_chrome_shortcut_opt_out", [True]], ["retry_pending_chrome_shortcut", [False]]]
SHORTCUT_OPS = [name for name, _ in ORDER]
for failing, made, reply, settings_after, follow_after in [
        (None, ORDER, ok(UNBOUND), {"chrome_shortcut_opt_out": True}, None),
        ("set_chrome_shortcut_pending", ORDER[:1], failed("无法保存设置"), {"chrome_shortcut_pending": True}, FOLLOW),
        ("unbind_chrome_shortcut", ORDER[:2], failed("图标已被占用"), {}, FOLLOW),
        ("set_chrome_shortcut_opt_out", ORDER[:3], failed("无法保存设置"), {}, FOLLOW),
        ("retry_pending_chrome_shortcut", ORDER, failed("创建专线图标失败"), {"chrome_shortcut_opt_out": True}, None)]:
    fakes = {"seed": {"chrome_follow_state": FOLLOW}, "unbind_chrome_shortcut": {"value": UNBOUND}}
    if failing:
        fakes[failing] = {"error": ["refused", reply["error"]]}
    saved = {}

    def keep(data, saved=saved):
        saved.update(json.loads(read_bytes(os.path.join(data, "settings.json"))))

    lines, _ = steps(["chrome_shortcut_unbind", "{}", "--state"], fakes=fakes, inspect=keep)
    check(calls(lines, *SHORTCUT_OPS) == made, f"unbind, {failing} failing: {calls(lines, *SHORTCUT_OPS)}")
    check(replies(lines) == [reply], f"unbind, {failing} failing: {replies(lines)}")
    flags = {k: v for k, v in saved.items() if k.startswith("chrome_shortcut")}
    check(flags == settings_after, f"unbind, {failing} failing: settings {saved}")
    state = next(line["state"] for line in lines if "state" in line)
    check(state["chrome_follow_state"] == follow_after, f"unbind, {failing} failing: follow {state}")

# The unbind waits for its worker under the shortcut lock alone: the page's queries and
# the state reading go on meanwhile.
lines, _ = steps(["--bg", "chrome_shortcut_unbind", "{}", "--sleep", "300", "--bg", "connections", "{}", "--state"],
                 fakes={"unbind_chrome_shortcut": {"sleep_ms": 3000, "value": UNBOUND}})
connections = next(line for line in lines if line.get("action") == "connections")
state = next(line for line in lines if "state" in line)
unbind = next(line for line in lines if line.get("action") == "chrome_shortcut_unbind")
check(connections["reply"]["ok"] and connections["ms"] < 300, f"connections meanwhile {connections}")
check(state["ms"] < 300 and state["state"]["busy"] == "chrome_shortcut_unbind", f"state meanwhile {state}")
check(unbind["reply"] == ok(UNBOUND) and unbind["ms"] >= 3000, f"the unbind itself {unbind}")
check(lines.index(connections) < lines.index(unbind) and lines.index(state) < lines.index(unbind),
      f"both answered before the unbind ended {lines}")


# folder: the log folder when `kind` is exactly the text "logs", else the data folder;
# made owner-only with its missing parents, then handed to the opener.
def modes(data, names):
    return {name: stat.S_IMODE(os.stat(os.path.join(data, name)).st_mode) for name in names}


for payload, opened in [({"kind": "logs"}, "logs"), ({"kind": "LOGS"}, ""), ({}, ""), ({"kind": ["logs"]}, ""),
                        ({"kind": " logs"}, "")]:
    seen = {}

    def look(data, seen=seen):
        seen["data"] = data
        seen["logs"] = os.path.isdir(os.path.join(data, "logs"))
        if seen["logs"]:
            seen["mode"] = modes(data, ["logs"])["logs"]

    lines, _ = steps(["folder", json.dumps(payload)], inspect=look)
    target = os.path.join(seen["data"], opened) if opened else seen["data"]
    check(calls(lines, "shell_open") == [["shell_open", [target]]] and replies(lines) == [ok(None)],
          f"folder {payload}: {lines}")
    check(seen["logs"] == bool(opened) and seen.get("mode", 0o700) == 0o700, f"folder {payload}: {seen}")

# A data folder that does not exist yet: it is made owner-only too.
made = {}
lines, _ = steps(["folder", '{"kind": "logs"}'], settings=None, prepare=shutil.rmtree,
                 inspect=lambda data: made.update(modes(os.path.dirname(data), ["data", "data/logs"])))
check(made == {"data": 0o700, "data/logs": 0o700} and replies(lines) == [ok(None)], f"missing parents {made} {lines}")


def logs_file(data):
    with open(os.path.join(data, "logs"), "w") as f:
        f.write("in the way")


lines, _ = steps(["folder", '{"kind": "logs"}'], prepare=logs_file)
check(not calls(lines, "shell_open") and not replies(lines)[0]["ok"], f"a file in the way {lines}")
check(records(lines) == [["folder", "io_error"]], f"a file in the way is an I/O failure {records(lines)}")
lines, _ = steps(["folder", "{}"], fakes={"shell_open": {"error": ["io", "无法打开 /x"]}})
check(replies(lines) == [failed("无法打开 /x")] and records(lines) == [["folder", "io_error"]],
      f"the opener's refusal {lines}")

# set_autostart: only a JSON boolean, refused before anything; the revision rises after
# the link's call whatever it answers.
TOO_LONG = "启动路径过长，请将 Tarvel 移至较短的路径。"
for payload in ['{"enabled": 1}', "{}", '{"enabled": null}', '{"enabled": "true"}', '{"enabled": 0}']:
    lines, _ = steps(["set_autostart", payload, "--state"])
    check(replies(lines) == [failed("请选择是否开机自启动。")] and not calls(lines, "set_autostart")
          and revisions(lines) == [0], f"autostart {payload}: {lines}")
lines, _ = steps(["set_autostart", '{"enabled": false}', "--state", "set_autostart", '{"enabled": true}', "--state"],
                 fakes={"set_autostart": [{"value": None}, {"error": ["refused", TOO_LONG]}]})
check(calls(lines, "set_autostart") == [["set_autostart", [False]], ["set_autostart", [True]]],
      f"autostart calls {calls(lines)}")
check(replies(lines) == [ok(None), failed(TOO_LONG)] and revisions(lines) == [1, 2], f"autostart {lines}")

finish()
