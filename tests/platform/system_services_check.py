"""Administrator work, the restart command line, autostart and the outbound adapter
through tarvel-platform, each run a process of its own with its own folders."""

import base64
import json
import os
import random
import shutil
import subprocess
import sys
import tempfile
import time

import tool_checks
from tool_checks import check

TOOL = os.path.realpath(sys.argv[1])
HELPER = sys.argv[2]
LATE_ELEVATOR = sys.argv[3]
RUN_KEY = "Software\\Microsoft\\Windows\\CurrentVersion\\Run"
APPROVED_KEY = "Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\StartupApproved\\Run"

BASE = tool_checks.BASE


class World(tool_checks.World):
    """A fresh user with its own home folder and no data folder named."""

    def __init__(self, **endpoints):
        super().__init__(TOOL, **endpoints)
        self.home = os.path.join(self.root, "home")
        os.makedirs(self.home)
        self.env["HOME"] = self.home
        for name in ("TARVEL_HOME", "USERPROFILE", "XDG_CONFIG_HOME"):
            self.env.pop(name, None)


def powershell_and_command_lines():
    w = World()
    check(w.out("powershell", "encode", "") == "\n", "an empty script encodes as the empty text")
    rng = random.Random(7)
    texts = ["中文a😀", "exit 7", "'quote' \"double\""]
    alphabet = "aZ09 \t'\"\\$中文😀\u00e9\uffff"
    texts += ["".join(rng.choice(alphabet) for _ in range(rng.randint(1, 30))) for _ in range(30)]
    for t in texts:
        expected = base64.b64encode(t.encode("utf-16-le")).decode()
        check(w.out("powershell", "encode", t) == expected + "\n", f"encode {t!r}")
    pieces = ["", " ", "\t", "a", "\\", "\\\\", "\"", "b c", "\\\"", "x\\", "中文", "d\"e"]
    for _ in range(300):
        args = ["".join(rng.choice(pieces) for _ in range(rng.randint(0, 4))) for _ in range(rng.randint(1, 4))]
        check(w.out("command-line", *args) == subprocess.list2cmdline(args) + "\n", f"command line of {args!r}")


def elevation():
    w = World()
    record = os.path.join(w.root, "elevator.args")
    mode = os.path.join(w.root, "elevator.mode")
    elevator = os.path.join(w.root, "elevator")
    with open(elevator, "w") as f:
        f.write(f"""#!/bin/sh
for a in "$@"; do printf '%s\\n' "$a"; done > '{record}'
read -r m < '{mode}'
case "$m" in
  declined) exit 126 ;;
  seven) echo starting; echo "exit 7"; exit 0 ;;
  broken) echo "partial"; exit 126 ;;
  fault) exit 1 ;;
esac
""")
    os.chmod(elevator, 0o755)
    install_root = os.path.join(w.root, "install")
    w = World(elevator=elevator, install_root=install_root)
    helper = os.path.join(install_root, "bin", "tarvel-elevated")
    for m, expected in [("declined", "declined\n"), ("seven", "exit 7\n"), ("broken", "declined\n")]:
        with open(mode, "w") as f:
            f.write(m + "\n")
        code, out, _ = w.run("elevate", "install-service", "/x")
        check((code, out) == (0, expected), f"elevator {m}: {out!r}")
        with open(record) as f:
            check(f.read().splitlines() == [helper, "install-service", "/x"], "plain arguments, helper first")
    with open(mode, "w") as f:
        f.write("fault\n")
    code, out, _ = w.run("elevate", "install-service", "/x")
    check(code == 1 and out.startswith("error io_error "), f"another exit without a line is an error: {out!r}")
    os.remove(record)
    check(w.out("relaunch", "--elevated") == "false\n", "no elevated relaunch")
    late_elevator()
    check(not os.path.exists(record), "relaunch starts nothing")

    # The staged helper itself.
    for prefix, what in [([], "an unknown action as root"), (["setpriv", "--reuid=65534", "--regid=65534",
                                                               "--clear-groups"], "another user")]:
        p = subprocess.run(prefix + [HELPER, "no-such-action"], capture_output=True, timeout=30)
        check(p.returncode != 0 and b"exit" not in p.stdout, f"the helper refuses {what}: {p!r}")
    p = subprocess.run(["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", HELPER], capture_output=True)
    check(p.returncode != 0 and p.stdout == b"", "the helper refuses another user before anything else")

    # start-service starts only the TUN service, from root's own registry (a folder of the
    # test's own mounted over it in a private mount namespace).
    services = os.path.join(w.root, "services")
    os.makedirs(services)
    marker = os.path.join(w.root, "service-ran")
    program = os.path.join(w.root, "service-program")
    with open(program, "w") as f:
        f.write(f"#!/bin/sh\necho \"$#\" > '{marker}'\n")
    os.chmod(program, 0o755)
    with open(os.path.join(services, "TarvelTunService.json"), "w") as f:
        json.dump({"image_path": program}, f)
    script = (f"mkdir -p /var/lib/tarvel/services && mount --bind '{services}' /var/lib/tarvel/services && "
              f"'{HELPER}' start-service TarvelTunService")
    p = subprocess.run(["unshare", "--mount", "sh", "-c", script], capture_output=True, timeout=30)
    check(p.stdout == b"exit 0\n", f"start-service starts the service: {p!r}")
    for _ in range(200):
        if os.path.exists(marker):
            break
        time.sleep(0.02)
    check(os.path.exists(marker) and open(marker).read() == "0\n", "the service program ran without arguments")
    for args in [["start-service", "OtherService"], ["start-service"], ["start-service", "TarvelTunService", "x"]]:
        p = subprocess.run([HELPER, *args], capture_output=True, timeout=30)
        check(p.returncode == 2 and b"exit" not in p.stdout, f"the helper refuses {args}: {p!r}")


def late_elevator():
    """The elevator still runs at the limit: one that is still the user's (its prompt open)
    is ended and times out; one that has become root cannot be ended, and what it reports
    when it ends is the result. Tarvel runs as an unprivileged user here."""
    folder = tempfile.mkdtemp(prefix="tarvel-late-")
    try:
        os.chmod(folder, 0o755)
        home = os.path.join(folder, "home")
        os.makedirs(home)
        os.chown(home, 65534, 65534)
        for name, mode in [("as-user", 0o755), ("as-root", 0o4755)]:
            shutil.copyfile(LATE_ELEVATOR, os.path.join(folder, name))
            os.chmod(os.path.join(folder, name), mode)
        # A copy the unprivileged user can reach wherever the build tree lies.
        tool = os.path.join(folder, "tarvel-platform")
        shutil.copy2(TOOL, tool)
        if os.statvfs(folder).f_flag & os.ST_NOSUID:
            check(False, f"the late-elevator check needs a folder without nosuid: {folder}")
            return
        # At the limit, or at the stand-in's own end 3 s in.
        for elevator, expected, least in [("as-user", "error timeout ", 1), ("as-root", "exit 7\n", 3)]:
            endpoints = os.path.join(folder, elevator + ".json")
            with open(endpoints, "w") as f:
                json.dump({"elevator": os.path.join(folder, elevator), "install_root": folder}, f)
            os.chmod(endpoints, 0o644)
            started = time.monotonic()
            p = subprocess.run(["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", tool, "elevate",
                                "--limit-ms", "1000", "install-service", "/x"], capture_output=True, timeout=60,
                               env=dict(os.environ, TARVEL_TEST_ENDPOINTS=endpoints, HOME=home))
            took = time.monotonic() - started
            out = p.stdout.decode()
            check(out.startswith(expected) and took >= least,
                  f"an elevator {elevator} at the limit: {out!r} {p.stderr.decode()[-300:]!r} after {took:.1f} s")
    finally:
        shutil.rmtree(folder, ignore_errors=True)


def installed_paths():
    root = os.path.join(BASE, "install-tree")
    os.makedirs(os.path.join(root, "folder"))
    with open(os.path.join(root, "Tarvel"), "w") as f:
        f.write("program")
    os.symlink(os.path.join(root, "Tarvel"), os.path.join(root, "Link"))
    outside = os.path.join(BASE, "outside-file")
    with open(outside, "w") as f:
        f.write("x")
    os.symlink(outside, os.path.join(root, "Escape"))
    linked_root = os.path.join(BASE, "install-link")
    os.symlink(root, linked_root)
    for install_root in (root, linked_root):
        w = World(install_root=install_root)
        check(w.out("installed-path", "Tarvel") == os.path.realpath(os.path.join(root, "Tarvel")) + "\n",
              f"a regular file under {install_root}")
        for name in ("Link", "folder", "Escape", "missing", "../outside-file"):
            check(w.out("installed-path", name) == "none\n", f"{name} is refused")


def restart_registration():
    # Each registration hands its line to the system; on Linux that keeps nothing, so no
    # file appears in the data folder.
    w = World()
    data = os.path.join(w.root, "data dir")
    out = w.out("restart", "session", env={"TARVEL_HOME": data},
                stdin="register start 1 0\nregister start 1 0\nregister tray-tun 0\nregister start 0 1\nunregister\n")
    check(out == f'attempt --recover --tray --home "{data}" --start --resume-proxy\nskip\n'
                 f'attempt --recover --tray --home "{data}" --tray-tun alone --resume-listeners\n'
                 f'attempt --recover --tray --home "{data}" --start --resume-app-capture\nok\n', f"answers {out!r}")
    check(not os.path.exists(data), "nothing written into the data folder")

    w = World()
    out = w.out("restart", "session", stdin="register idle\nregister start 1 1\nregister tray-tun 1\nunregister\n")
    check(out == "attempt --recover --tray\nattempt --recover --tray --start --resume-proxy --resume-app-capture\n"
                 "attempt --recover --tray --tray-tun with-proxy --resume-listeners\nok\n", f"without TARVEL_HOME {out!r}")
    check(not os.path.exists(os.path.join(w.home, ".local", "share", "Tarvel")), "nothing written into the default folder")

    # A refusing system: one warning per mode, none for the retry 30 s later, the user's
    # folder hidden; the quit's removal is tried and its failure logged.
    w = World()
    reason = f"拒绝访问。 {w.home}/x"
    code, out, err = w.run("restart", "session",
                           stdin=f"refuse {reason}\nregister idle\nregister idle\nadvance 29\nregister idle\nadvance 1\n"
                                 "register idle\nregister start 1 1\nunregister\nregister idle\n")
    line = "--recover --tray"
    check(out == f"ok\nattempt {line}\nskip\nok\nskip\nok\nattempt {line}\nattempt {line} --start --resume-proxy "
                 "--resume-app-capture\nok\nskip\n", f"retry answers {out!r}")
    warnings = [l for l in err.splitlines() if "注册崩溃恢复失败：" in l and "取消" not in l]
    check(len(warnings) == 2, f"one warning per mode, none for the retry: {err!r}")
    check(all("拒绝访问。 %USERPROFILE%/x" in l for l in warnings), f"the home folder is hidden: {warnings}")
    check(len([l for l in err.splitlines() if "取消崩溃恢复注册失败：拒绝访问。" in l]) == 1, f"the removal's warning: {err!r}")

    # Nothing attempted, nothing to remove: a refusing system is not asked at quit.
    code, out, err = w.run("restart", "session", stdin="refuse no\nunregister\n")
    check(out == "ok\nok\n" and "取消崩溃恢复注册失败" not in err, f"quit without a registration: {out!r} {err!r}")


def autostart():
    w = World()
    fixed = len(TOOL) + len(" --autostart --home ")
    base = os.path.join(w.root, "d")
    for total, accepted in [(261, False), (260, True)]:
        data = base + "/" + "x" * (total - fixed - len(base) - 1)
        code, out, _ = w.run("autostart", "set", '{"enabled":true}', env={"TARVEL_HOME": data})
        value = w.run("registry", "get", "HKCU", RUN_KEY, "Tarvel")[1]
        command = f"{TOOL} --autostart --home {data}"
        check(len(command) == total, "length arithmetic")
        if accepted:
            check((code, out) == (0, "ok\n"), f"260 units are written: {out!r}")
            check(json.loads(value) == [command, 1], f"the Run value: {value!r}")
            raw = w.out("registry", "get-raw", "HKCU", RUN_KEY, "Tarvel")
            check(raw == "1 " + (command.encode("utf-16-le") + b"\0\0").hex() + "\n", "UTF-16LE and a zero unit")
        else:
            check((code, out) == (1, "error action_refused 启动路径过长，请将 Tarvel 移至较短的路径。\n"), out)
            check(value.startswith("error not_found"), f"nothing written when too long: {value!r}")

    w = World()
    data = os.path.join(w.root, "data")
    env = {"TARVEL_HOME": data}
    check(w.out("autostart", "disabled") == "false\n", "no entry: not disabled")
    w.out("registry", "set-raw", "HKCU", APPROVED_KEY, "Tarvel", "3", "030000000000000000000000")
    check(w.out("autostart", "disabled") == "true\n", "first byte 3: disabled")
    check(w.out("autostart", "set", '{"enabled": true}', env=env) == "ok\n", "enable")
    check(w.out("registry", "get-raw", "HKCU", APPROVED_KEY, "Tarvel") == "null\n", "enabling removes the entry")
    check(w.out("autostart", "disabled") == "false\n", "enabled again")
    for raw, disabled in [("07", True), ("02", False), ("", False)]:
        w.out("registry", "set-raw", "HKCU", APPROVED_KEY, "Tarvel", "0", raw)
        check(w.out("autostart", "disabled") == ("true\n" if disabled else "false\n"), f"first byte {raw!r}")
    check(w.out("autostart", "set", '{"enabled":false}', env=env) == "ok\n", "disable")
    check(w.out("registry", "get", "HKCU", RUN_KEY, "Tarvel") == "null\n", "disabling removes the Run value")
    check(w.out("registry", "get-raw", "HKCU", APPROVED_KEY, "Tarvel") == "0 \n", "and leaves StartupApproved")
    check(w.out("autostart", "set", '{"enabled":false}', env=env) == "ok\n", "disabling twice")
    for payload in ['{"enabled":"1"}', "{}", '{"enabled":1}', "[]"]:
        code, out, _ = w.run("autostart", "set", payload, env=env)
        check((code, out) == (1, "error action_refused 请选择是否开机自启动。\n"), f"{payload}: {out!r}")


NAMESPACE_SCRIPT = r"""
set -e
mount -t sysfs sysfs /sys
echo fresh "$("$TOOL" adapters)" "$("$TOOL" default-adapter)"
ip link set lo up
ip link add phys0 type veth peer name peer0
ip link add tailscale0 type veth peer name ts-peer
ip tuntap add dev eth5 mode tun
python3 -c '
import fcntl, os, struct, sys, time
fd = os.open("/dev/net/tun", os.O_RDWR)
fcntl.ioctl(fd, 0x400454ca, struct.pack("16sH", b"eth5", 0x0001 | 0x1000))
print("held", flush=True)
time.sleep(60)
' > "$WORK/tun.out" &
HOLDER=$!
for i in $(seq 100); do grep -q held "$WORK/tun.out" 2>/dev/null && break; sleep 0.05; done
for d in phys0 peer0 tailscale0 ts-peer eth5; do ip link set "$d" up; done
ip addr add 10.9.0.2/24 dev phys0
ip addr add 100.64.0.2/24 dev tailscale0
ip addr add 10.5.0.2/24 dev eth5
ip route add default via 10.9.0.1 dev phys0 metric 25
ip route add default via 100.64.0.1 dev tailscale0 metric 5
ip route add default dev eth5 metric 1
for i in $(seq 100); do [ "$(cat /sys/class/net/phys0/carrier 2>/dev/null)" = 1 ] && break; sleep 0.05; done
echo default "$("$TOOL" default-adapter)"
echo physical "$("$TOOL" adapters --physical)"
echo address "$("$TOOL" local-address phys0)"
echo upper "[$("$TOOL" local-address PHYS0)]"
echo adapters "$("$TOOL" adapters)"
kill $HOLDER
"""


def adapters():
    probe = subprocess.run(["unshare", "-nm", "true"], capture_output=True)
    if probe.returncode != 0:
        print("skipped: no network namespaces here", probe.stderr, file=sys.stderr)
        return
    work = tempfile.mkdtemp(dir=BASE)
    p = subprocess.run(["unshare", "-nm", "sh", "-c", NAMESPACE_SCRIPT], capture_output=True, timeout=60,
                       env=dict(os.environ, TOOL=TOOL, WORK=work))
    check(p.returncode == 0, f"namespace script: {p.stderr.decode()}")
    lines = dict(l.split(" ", 1) for l in p.stdout.decode().splitlines() if " " in l)
    check(lines.get("fresh") == '[] ["",""]', f"a fresh namespace: {lines.get('fresh')!r}")
    check(lines.get("default") == '["phys0","10.9.0.1"]', f"the cheapest physical default route: {lines.get('default')!r}")
    physical = json.loads(lines.get("physical", "[]"))
    check("phys0" in physical and not {"lo", "tailscale0", "eth5"} & set(physical),
          f"tunnels, VPNs and loopback are not physical: {physical}")
    check(lines.get("address") == "10.9.0.2", f"local address: {lines.get('address')!r}")
    check(lines.get("upper") == "[]", "names match with their case")
    listed = json.loads(lines.get("adapters", "[]"))
    by_name = {a["friendly_name"]: a for a in listed}
    check(by_name.get("eth5", {}).get("description") == "tunnel", f"the held tun is a tunnel: {listed}")
    check(by_name.get("lo", {}).get("description") == "loopback", "loopback")
    check([a["if_index"] for a in listed] == sorted(a["if_index"] for a in listed), "ifindex order")


tool_checks.run_checks(powershell_and_command_lines, elevation, installed_paths, restart_registration, autostart,
                       adapters)
