"""The network trace's system routes, read for real through tarvel-api drive with
--real-slot run_exit_check, in a network namespace of its own (run under unshare --net)
whose one veth adapter carries an IPv4 default route, a second IPv4 route and an IPv6
default route."""

import os
import subprocess
import sys
import tempfile

from api_session import Drive, check, finish, write_json

Drive.tool = sys.argv[1]


def ip(*args):
    subprocess.run(["ip", *args], check=True)


ip("link", "set", "lo", "up")
ip("link", "add", "veth-t", "type", "veth", "peer", "name", "veth-p")
ip("link", "set", "veth-p", "up")
ip("link", "set", "veth-t", "up")
ip("addr", "add", "192.0.2.2/24", "dev", "veth-t")
ip("-6", "addr", "add", "2001:db8::2/64", "dev", "veth-t", "nodad")
ip("route", "add", "default", "via", "192.0.2.1", "metric", "20")
ip("route", "add", "198.51.100.0/24", "via", "192.0.2.254", "metric", "7")
ip("-6", "route", "add", "default", "via", "2001:db8::1", "dev", "veth-t", "metric", "30")

with tempfile.TemporaryDirectory() as folder:
    # No per-user proxy setting, so the trace probes nothing.
    endpoints = os.path.join(folder, "endpoints.json")
    write_json(endpoints, {"registry_root": os.path.join(folder, "registry")})
    drive = Drive({}, settings={"nodes": {}, "routes": []}, env={"TARVEL_TEST_ENDPOINTS": endpoints},
                  options=["--real-slot", "run_exit_check"])
    reply = drive.action("network_trace", {})
    drive.close()

check(reply.get("ok") is True, f"trace answered {reply}")
trace = reply["value"]
check(list(trace)[:7] == ["checked_at", "platform", "interface", "tuns", "env", "proxy", "direct"]
      and list(trace)[-2:] == ["system_routes", "controller_access"], f"trace members {list(trace)}")
routes = trace["system_routes"]
check(routes[:2] == [{"destination": "0.0.0.0/0", "gateway": "192.0.2.1", "interface": "veth-t", "metric": 20},
                     {"destination": "::/0", "gateway": "2001:db8::1", "interface": "veth-t", "metric": 30}],
      f"the default routes lead {routes}")
rest = routes[2:]
check(all(r["destination"] not in ("0.0.0.0/0", "::/0") for r in rest), f"one default route per family {routes}")
v4 = [r for r in rest if ":" not in r["destination"]]
check(rest[:len(v4)] == v4, f"IPv4 routes before IPv6 ones {routes}")
for wanted in [{"destination": "192.0.2.0/24", "gateway": "", "interface": "veth-t", "metric": 0},
               {"destination": "198.51.100.0/24", "gateway": "192.0.2.254", "interface": "veth-t", "metric": 7},
               {"destination": "2001:db8::/64", "gateway": "", "interface": "veth-t", "metric": 256}]:
    check(wanted in rest, f"{wanted['destination']} listed in {routes}")
# The adapter's own address lives in the kernel's local table, not among the routes.
check(all(r["destination"] != "2001:db8::2/128" for r in routes), f"no local entries {routes}")
check(trace["interface"]["gateway"] == "192.0.2.1", f"the default adapter's gateway {trace['interface']}")

finish()
