"""The real network trace, route probe, proxy program reading and system report behind the
queries network_trace, route_probe and local_environment, through tarvel-api drive with
--real-slot. The per-user proxy setting lives in a registry folder of the test's own and
points at a loopback listener of this process that refuses every tunnel."""

import json
import os
import socket
import subprocess
import sys
import tempfile
import threading

from api_session import Drive, check, finish, write_json

TOOL = sys.argv[1]
PLATFORM = sys.argv[2]
Drive.tool = TOOL
KEY = "Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings"
REAL = ["--real-slot", "run_exit_check", "--real-slot", "probe_route_for_domain",
        "--real-slot", "analyse_connection_rules", "--real-slot", "collect_system_report"]
REPORT_MEMBERS = ["os", "os_version", "os_build", "edition", "arch", "cpu", "threads", "memory_bytes", "maker",
                  "model", "board", "displays", "device_id", "remote_session", "virtual", "virtual_display"]

work = tempfile.mkdtemp()
root = os.path.join(work, "root")
os.makedirs(os.path.join(root, "sys/class/dmi/id"))
with open(os.path.join(root, "sys/class/dmi/id/sys_vendor"), "w") as f:
    f.write("QEMU\n")
endpoints = os.path.join(work, "endpoints.json")
write_json(endpoints, {"registry_root": os.path.join(work, "registry"), "system_root": root})
env = dict(os.environ, TARVEL_TEST_ENDPOINTS=endpoints)

# A listener that takes each connection and closes it at once.
listener = socket.socket()
listener.bind(("127.0.0.1", 0))
listener.listen(16)
PORT = listener.getsockname()[1]


def refuse():
    while True:
        try:
            connection, _ = listener.accept()
        except OSError:
            return
        connection.close()


threading.Thread(target=refuse, daemon=True).start()


def set_value(name, value):
    subprocess.run([PLATFORM, "registry", "set", "HKCU", KEY, name, json.dumps(value)], env=env, check=True,
                   capture_output=True, timeout=30)


set_value("ProxyEnable", [1, 4])
set_value("ProxyServer", [f"127.0.0.1:{PORT}", 1])
settings = {"nodes": {}, "routes": [{"name": "R1", "port": 1}], "proxy_controller_access": False}
drive = Drive({}, settings=settings, env={"TARVEL_TEST_ENDPOINTS": endpoints}, options=REAL)

reply = drive.action("network_trace", {})
check(reply.get("ok") is True, f"trace answered {reply}")
trace = reply.get("value", {})
check(list(trace)[:7] == ["checked_at", "platform", "interface", "tuns", "env", "proxy", "direct"],
      f"trace members {list(trace)}")
check(trace.get("controller_access") is False and list(trace)[-1] == "controller_access",
      f"controller_access appended {list(trace)}")
proxy = trace.get("proxy", {})
check(proxy.get("scheme") == "http" and proxy.get("port") == PORT and proxy.get("local") is True, f"proxy {proxy}")
owner = proxy.get("owner", {})
check(owner.get("tarvel") is False and owner.get("pid") == os.getpid(), f"owner is this process {owner}")
check(trace.get("via_proxy", {}).get("ok") is False, f"refused tunnel {trace.get('via_proxy')}")
check(trace.get("direct") == {"ok": False, "skipped": True, "reason": "隐私保护已开启，未探测直连出口"},
      f"direct {trace.get('direct')}")

reply = drive.action("route_probe", {"domains": ["a..b", "localhost"]})
check(reply.get("ok") is False and reply.get("error", "").startswith("请输入有效的域名，例如 "), f"no domain {reply}")
reply = drive.action("route_probe", {"domains": ["alpha.test"]})
check(reply.get("ok") is True and reply["value"]["via"] == f"127.0.0.1:{PORT}", f"probe via the setting {reply}")
check(reply["value"]["results"][0]["route"] == "failed", f"refused tunnel fails {reply}")

reply = drive.action("local_environment", {})
check(reply.get("ok") is True and list(reply.get("value", {})) == REPORT_MEMBERS, f"report members {reply}")
check(reply["value"]["virtual"] == "设备信息含「qemu」，像虚拟机或云主机", f"virtual {reply['value']}")
drive.close()

set_value("ProxyEnable", [0, 4])
drive = Drive({}, settings=settings, env={"TARVEL_TEST_ENDPOINTS": endpoints}, options=REAL)
trace = drive.action("network_trace", {}).get("value", {})
check("via_proxy" not in trace and "scheme" not in trace.get("proxy", {}), f"proxy off {trace}")
reply = drive.action("route_probe", {"domains": ["alpha.test"]})
check(reply.get("error") == "没有可用代理，已跳过外部探测。", f"no proxy {reply}")
drive.close()

listener.close()
subprocess.run(["rm", "-rf", work])
finish()
