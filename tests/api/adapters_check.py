"""The TUN adapter queries and the capture prerequisites through tarvel-api drive, in a
network namespace of its own (run under unshare --net --mount) whose adapters are veth
pairs: an adapter is up when both of its ends are."""

import os
import subprocess
import sys
import tempfile

from api_session import action, check, drive_session, finish, write_json

tool = sys.argv[1]


def ip(*args):
    subprocess.run(["ip", *args], check=True)


subprocess.run(["mount", "-t", "sysfs", "sysfs", "/sys"], check=True)
for name, peer, up, alias in [("Clash0", "p0", True, None), ("eth9", "p1", True, "WireGuard Tunnel"),
                              ("Mihomo1", "p2", False, None)]:
    ip("link", "add", name, "type", "veth", "peer", "name", peer)
    if alias:
        ip("link", "set", name, "alias", alias)
    if up:
        ip("link", "set", peer, "up")
        ip("link", "set", name, "up")


def call(name, *args):
    return {"call": name, "args": list(args)}


with tempfile.TemporaryDirectory() as folder:
    # No per-user proxy setting: an empty registry of the test's own.
    endpoints = os.path.join(folder, "endpoints.json")
    write_json(endpoints, {"registry_root": os.path.join(folder, "registry"),
                           "service_manager_dir": os.path.join(folder, "services")})
    os.environ["TARVEL_TEST_ENDPOINTS"] = endpoints

    replies, _, _, _ = drive_session(tool, [call("enabled_tun_adapters"), call("list_network_adapters")])
    check(replies[0] == {"value": ["Clash0", "eth9"]}, f"enabled TUN adapters {replies[0]}")
    listed = [a[0] for a in replies[1]["value"]]
    check("Mihomo1" not in listed and "Clash0" in listed and "p0" in listed, f"listed adapters {replies[1]}")
    check(["eth9", "WireGuard Tunnel", "eth9"] in replies[1]["value"], f"the alias is the description {replies[1]}")

    # The guard's own adapter is left out when asked; rights come first.
    ip("link", "add", "TarvelGuardTun", "type", "veth", "peer", "name", "p3")
    ip("link", "set", "p3", "up")
    ip("link", "set", "TarvelGuardTun", "up")
    cases = [
        ({"admin": True}, [False, True],
         "检测到已启用的 TUN 网卡：Clash0、eth9。先关闭 Clash Verge 或其他代理的 TUN，再启动应用绑定。"),
        ({"admin": True}, [False, False],
         "检测到已启用的 TUN 网卡：Clash0、eth9、TarvelGuardTun。先关闭 Clash Verge 或其他代理的 TUN，再启动应用绑定。"),
        ({"admin": False, "tun_service_state": "stopped"}, [False, True],
         "应用接管需要 Tarvel TUN 服务：请打开顶栏的「TUN」开关。"),
    ]
    for seed, args, error in cases:
        replies, _, _, _ = drive_session(tool, [call("check_capture_prerequisites", *args)],
                                         stand_ins={"seed": seed})
        check(replies[0].get("error") == error, f"prerequisites {seed} {args}: {replies[0]}")

    # The own capture adapter still up names itself.
    ip("link", "add", "TarvelTun", "type", "veth", "peer", "name", "p4")
    ip("link", "set", "p4", "up")
    ip("link", "set", "TarvelTun", "up")
    replies, _, _, _ = drive_session(tool, [call("check_capture_prerequisites", True, True)],
                                     stand_ins={"seed": {"admin": True}})
    check(replies[0].get("error", "").startswith("Tarvel 自己的 TUN 网卡仍处于启用状态"), f"own adapter {replies[0]}")

finish()
