"""The guard status report, the TUN and guard switches and the service preparation for real
through tarvel-api drive --real-slot, over the fake TUN service: the service state comes
from the seed, the guard requests are scripted guard_status/guard_set behaviours, and the
test endpoints name an install root, an elevator, a registry, a service registry and the
legacy program's digest in a folder of the test's own."""

import hashlib
import json
import os
import subprocess
import sys
import tempfile
import time

from api_session import Drive, check, finish, write_json

Drive.tool = sys.argv[1]
REAL = ["--real-slot", "guard_status_report", "--real-slot", "set_guard_switches",
        "--real-slot", "prepare_guard_service"]
LEGACY_SIZE = 5_355_051
LEGACY_BYTES = b"L" * LEGACY_SIZE

ROUTED = {"nodes": {"n1": {"type": "socks5", "server": "127.0.0.1", "port": 1080},
                    "n2": {"type": "socks5", "server": "127.0.0.2", "port": 1080}},
          "routes": [{"name": "r", "mode": "VPN直连", "port": 7890, "entry": "n1", "exit": "n2"}],
          "system_proxy_enabled": True}
FULL_SERVICE = {"wfp_apps": 0, "installed": False, "active": False, "rules": None, "error": "",
                "service_version": "0.15.45", "guard_switch": True, "mail_verdict": True, "wfp": True}

root = tempfile.mkdtemp()
install = os.path.join(root, "install")
os.makedirs(os.path.join(install, "bin"))
elevated = os.path.join(root, "elevated.txt")
launched = os.path.join(root, "setup.txt")
services = os.path.join(root, "services")
os.makedirs(services)


def program(path, body):
    with open(path, "w") as f:
        f.write("#!/bin/sh\n" + body + "\n")
    os.chmod(path, 0o700)


# The elevator records what it was asked to run and reports a clean exit; the setup
# program records each start with its argument count.
program(os.path.join(root, "elevator"), f'echo "$@" >> {elevated}\necho "exit 0"')
program(os.path.join(install, "TarvelServiceSetup"), f'echo "run:$#:$*" >> {launched}')
endpoints = os.path.join(root, "endpoints.json")
write_json(endpoints, {"install_root": install, "elevator": os.path.join(root, "elevator"),
                       "registry_root": os.path.join(root, "registry"), "service_manager_dir": services,
                       "legacy_service_sha256": hashlib.sha256(LEGACY_BYTES).hexdigest()})


def read(path):
    if not os.path.exists(path):
        return ""
    with open(path, encoding="utf-8") as f:
        return f.read()


class Run:
    """One drive process with the three slots real and its calls in a file of its own."""

    def __init__(self, state, settings=None, seed=None, **behaviours):
        self.calls_path = os.path.join(root, "calls.jsonl")
        if os.path.exists(self.calls_path):
            os.remove(self.calls_path)
        stand_ins = {"seed": {"tun_service_state": state, **(seed or {})}, **behaviours}
        self.drive = Drive(stand_ins, settings=settings, env={"TARVEL_TEST_ENDPOINTS": endpoints},
                           options=[*REAL, "--calls", self.calls_path])
        self.settings_path = os.path.join(self.drive.data, "settings.json")
        self.before = self.bytes()

    def bytes(self):
        if not os.path.exists(self.settings_path):
            return None
        with open(self.settings_path, "rb") as f:
            return f.read()

    def unchanged(self):
        return self.bytes() == self.before

    def ask(self, request):
        return self.drive.ask(request)

    def action(self, name, payload):
        return self.drive.action(name, payload)

    def saved(self):
        """settings.json as written, or None when there is none."""
        return json.loads(read(self.settings_path)) if os.path.exists(self.settings_path) else None

    def calls(self, op):
        return [json.loads(line)["args"] for line in read(self.calls_path).splitlines()
                if line.strip() and json.loads(line)["op"] == op]

    def close(self):
        self.drive.close()


def report(state, **behaviours):
    run = Run(state, **behaviours)
    reply = run.ask({"action": "system_guard_status"})
    run.close()
    return reply.get("value") if reply.get("ok") else reply


def refused(reply, text):
    return reply.get("ok") is False and reply.get("error") == text


# ---- the report from the service state, then from a running service's reply ---------------------
for state, action, error in [("missing", "install", "本机尚未安装 Tarvel TUN 服务。"),
                             ("stopped", "start", "Tarvel TUN 服务已停止。"),
                             ("paused", "retry", "暂时无法读取 Tarvel TUN 服务状态。")]:
    before = time.time()
    value = report(state)
    check(isinstance(value, dict) and list(value) == ["unavailable", "service_action", "error", "checked_at"]
          and value["unavailable"] is True and value["service_action"] == action and value["error"] == error
          and before - 1 <= value["checked_at"] <= time.time() + 1, f"report with the state {state}: {value}")

for behaviour, action, error in [({"error": ["refused", "未知的 TUN 服务操作"]}, "repair", "服务无法读取熔断状态。未知的 TUN 服务操作"),
                                 ({"error": ["io", "断开"]}, "retry", "服务正在运行，暂未连接。断开")]:
    value = report("running", guard_status=behaviour)
    check(isinstance(value, dict) and list(value) == ["unavailable", "service_action", "error", "checked_at"]
          and value["service_action"] == action and value["error"] == error, f"guard_status {behaviour}: {value}")

# The service's own order is kept: the error replaced in place, the action and time after.
value = report("running", guard_status={"value": {"service_version": "0.15.45", "error": "E", "wfp": False}})
check(isinstance(value, dict) and list(value) == ["service_version", "error", "wfp", "service_action", "checked_at"]
      and value["error"] == "更新后台服务并开启自动熔断。" and value["service_action"] == "upgrade",
      f"an old service's reply: {value}")

# A service that names no version: the registered program's size and digest tell the
# legacy build; one byte more is any other program.
for extra, legacy in [(b"", True), (b"x", False)]:
    image = os.path.join(root, "TarvelTunService")
    with open(image, "wb") as f:
        f.write(LEGACY_BYTES + extra)
    write_json(os.path.join(services, "TarvelTunService.json"), {"image_path": image})
    value = report("running", guard_status={"value": {"error": "own", "active": False}})
    expected = ["error", "active", "service_action", "checked_at"] if legacy else ["error", "active", "checked_at"]
    check(isinstance(value, dict) and list(value) == expected
          and value["error"] == ("旧版 Tarvel TUN 服务无法启动自动熔断，请修复服务。" if legacy else "own")
          and value.get("service_action") == ("repair" if legacy else None),
          f"a program of {LEGACY_SIZE + len(extra)} bytes: {value}")
    os.remove(os.path.join(services, "TarvelTunService.json"))

# ---- the switches' refusals ----------------------------------------------------------------------
for state, payload, error in [("running", [1], "请选择是否开启自动熔断。"),
                              ("running", {"tun": True}, "请选择是否开启自动熔断。"),
                              ("stopped", {"enabled": False}, "Tarvel TUN 服务已停止。")]:
    run = Run(state, settings=ROUTED, guard_status={"value": FULL_SERVICE})
    reply = run.action("exit_guard", payload)
    check(refused(reply, error) and run.unchanged(), f"exit_guard {payload} with the state {state}: {reply}")
    run.close()

# ---- TUN off without the service only switches the capture off -------------------------------------
# (Capture switched on at load would switch the guard on too: the file starts without either.)
run = Run("missing", settings={"nodes": {}, "routes": []})
reply = run.action("exit_guard", {"enabled": False, "tun": True})
saved = run.saved() or {}
check(reply == {"ok": True, "value": None}, f"TUN off without the service: {reply}")
check(saved.get("app_capture") is False and saved.get("tun_scope") == "all"
      and saved.get("smart_routing", {}).get("enabled") is True, f"TUN off saved {saved}")
check(run.calls("set_status_message") == [["TUN 已关闭。"]] and not run.calls("guard_set"),
      f"TUN off: messages {run.calls('set_status_message')}, guard sets {run.calls('guard_set')}")
run.close()

# ---- the restart way: the stop fails in the rollback, and the policy sent still goes back -----------
run = Run("running", settings=ROUTED, seed={"engine": {"core_running": True}},
          guard_status={"value": FULL_SERVICE}, guard_set={"value": {"active": True}},
          check_system_proxy={"value": "127.0.0.1:7890"},
          stop_keep_proxy=[{"value": None}, {"error": ["refused", "停止失败"]}],
          apply_system_proxy={"error": ["refused", "代理失败"]})
reply = run.action("exit_guard", {"enabled": True, "tun": True})
sets = run.calls("guard_set")
check(refused(reply, "停止失败"), f"the restart way: {reply}")
check(len(sets) == 2 and isinstance(sets[0][0], dict) and sets[1] == [None], f"the restart way's guard sets {sets}")
check(run.unchanged(), f"the restart way leaves the settings {run.saved()}")
run.close()

# ---- the service preparation -----------------------------------------------------------------------
run = Run("missing", settings=ROUTED)
reply = run.action("prepare_guard_service", {})
for _ in range(200):
    if read(launched):
        break
    time.sleep(0.01)
time.sleep(0.2)  # a second start would show by now
check(reply == {"ok": True, "value": {"detail": "已打开服务安装向导。服务就绪后即可启用自动熔断。"}},
      f"preparing a missing service: {reply}")
check(read(launched) == "run:0:\n", f"the setup program started once without arguments: {read(launched)!r}")
check(not read(elevated), f"nothing elevated for the setup: {read(elevated)!r}")
run.close()

run = Run("stopped", settings=ROUTED)
reply = run.action("prepare_guard_service", {})
check(reply == {"ok": True, "value": {"detail": "已请求启动服务。服务就绪后即可启用自动熔断。"}},
      f"preparing a stopped service: {reply}")
check(read(elevated) == f"{install}/bin/tarvel-elevated start-service TarvelTunService\n",
      f"the elevator's request: {read(elevated)!r}")
run.close()

run = Run("missing", settings={"nodes": {}, "routes": []})
reply = run.action("prepare_guard_service", {"enable_after_update": True, "tun": True})
check(refused(reply, "请先创建链路。"), f"enable after update without routes: {reply}")
run.close()

subprocess.run(["rm", "-rf", root])
finish()
