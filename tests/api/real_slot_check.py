"""--real-slot NAME in tarvel-api drive, steps and bridge: the named environment member or
owned handler runs its real implementation in place of its stand-in, scripted or not,
while every slot not named keeps its stand-in."""

import json
import os
import subprocess
import sys
import tempfile
import urllib.request

from api_session import Drive, check, finish, run_steps

TOOL = sys.argv[1]
Drive.tool = TOOL

SCRIPTED_KEY = {"save_ipqs_key": {"value": {"detail": "scripted"}}}
SAVED_KEY = {"ok": True, "value": {"detail": "IPQS API Key 已加密保存。"}}
NODE = {"type": "socks5", "server": "127.0.0.1", "port": 1080}
TWO = {"nodes": {"东京": NODE, "大阪": dict(NODE, port=1081)}, "routes": []}
NO_CORE = {"ok": False, "error": "缺少当前平台的 Mihomo 内核。", "code": "action_refused"}


def app_dir(with_core):
    """An application folder, holding a core only when asked."""
    folder = tempfile.mkdtemp()
    if with_core:
        os.makedirs(os.path.join(folder, "core"))
        with open(os.path.join(folder, "core", "mihomo"), "w") as f:
            f.write("core")
    return folder


def usage_error(args):
    with tempfile.TemporaryDirectory() as home:
        env = dict(os.environ, TARVEL_HOME=home, HOME=home)
        done = subprocess.run([TOOL, *args], capture_output=True, env=env, timeout=60, stdin=subprocess.DEVNULL)
    return done.returncode == 2 and b"usage" in done.stderr


# ---- unknown names are usage errors in all three modes ------------------------------------------
for mode in (["drive"], ["steps"], ["bridge", "--ui", "/nonexistent"]):
    for names in (["nonesuch"], ["capture_rights"], ["clock", "nonesuch"], ["check_exit"], []):
        args = [*mode]
        for name in names:
            args += ["--real-slot", name]
        if not names:
            args.append("--real-slot")
        check(usage_error(args), f"{mode[0]} --real-slot {names} is a usage error")

# ---- drive: an environment member with a real default --------------------------------------------
# The stand-in of core_usable says yes whether scripted or not; the real one looks for the core.
for with_core, options, stand_ins, expected in [
        (False, [], {"core_usable": {"value": True}}, "started"),
        (False, ["--real-slot", "core_usable"], {"core_usable": {"value": True}}, NO_CORE),
        (False, ["--real-slot", "core_usable"], None, NO_CORE),
        (True, ["--real-slot", "core_usable"], {"core_usable": {"value": False}}, "started")]:
    folder = app_dir(with_core)
    drive = Drive(stand_ins, settings=TWO, options=["--app-dir", folder, *options])
    reply = drive.action("start_exit_stability", {"source": ""})
    drive.close()
    subprocess.run(["rm", "-rf", folder])
    if expected == "started":
        check(reply.get("ok") is True, f"drive {options} {stand_ins} with core {with_core}: started {reply}")
    else:
        check(reply == expected, f"drive {options} {stand_ins} with core {with_core}: {reply}")

# ---- drive: an owned handler runs its own definition even when scripted ---------------------------
for options, expected, saved in [([], {"ok": True, "value": {"detail": "scripted"}}, False),
                                 (["--real-slot", "save_ipqs_key"], SAVED_KEY, True)]:
    drive = Drive(SCRIPTED_KEY, options=options)
    reply = drive.action("save_ipqs_key", {"key": "k"})
    exists = os.path.exists(os.path.join(drive.data, "ipqs.json"))
    drive.close()
    check(reply == expected and exists == saved, f"drive {options} save_ipqs_key: {reply}, file {exists}")

# ---- steps: the same two kinds of slot --------------------------------------------------------------
for with_core, names, fakes, refused in [(False, [], {}, False),
                                         (False, ["core_usable"], {"core_usable": {"value": True}}, True),
                                         (True, ["core_usable"], {"core_usable": {"value": False}}, False)]:
    folder = app_dir(with_core)
    args = ["--app-dir", folder]
    for name in names:
        args += ["--real-slot", name]
    lines, _, _, _ = run_steps(TOOL, args + ["start_exit_stability", '{"source": ""}'], fakes=fakes, settings=TWO)
    subprocess.run(["rm", "-rf", folder])
    reply = [line["reply"] for line in lines if "step" in line]
    workers = [line for line in lines if line.get("fake") == "run_exit_stability"]
    if refused:
        check(reply == [{"ok": False, "error": "缺少当前平台的 Mihomo 内核。"}] and not workers,
              f"steps {names} {fakes} with core {with_core}: {lines}")
    else:
        # The worker is a slot not named: it keeps its stand-in.
        check(reply and reply[0].get("ok") is True and len(workers) == 1,
              f"steps {names} {fakes} with core {with_core}: {lines}")

for names, expected, saved in [([], {"ok": True, "value": {"detail": "scripted"}}, False),
                               (["save_ipqs_key"], {"ok": True, "value": {"detail": "IPQS API Key 已加密保存。"}}, True)]:
    args = []
    for name in names:
        args += ["--real-slot", name]
    found = []
    lines, _, _, _ = run_steps(TOOL, args + ["save_ipqs_key", '{"key": "k"}'], fakes=SCRIPTED_KEY,
                               settings={"nodes": {}, "routes": []},
                               inspect=lambda data: found.append(os.path.exists(os.path.join(data, "ipqs.json"))))
    reply = [line["reply"] for line in lines if "step" in line]
    check(reply == [expected] and found == [saved], f"steps {names} save_ipqs_key: {lines}, file {found}")


# ---- bridge: a named handler through the page's call -------------------------------------------------
def bridge_call(options):
    with tempfile.TemporaryDirectory() as home:
        data = os.path.join(home, "data")
        os.makedirs(data)
        with open(os.path.join(home, "stand-ins.json"), "w") as f:
            json.dump(SCRIPTED_KEY, f)
        env = dict(os.environ, TARVEL_HOME=data, HOME=home)
        env.pop("XDG_CONFIG_HOME", None)
        bridge = subprocess.Popen([TOOL, "bridge", "--ui", home, "--stand-ins", os.path.join(home, "stand-ins.json"),
                                   *options], stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=env)
        try:
            first = bridge.stdout.readline().decode().split()
            url, key = first[1], first[2].removeprefix("key=")
            body = json.dumps({"key": key, "cmd": "call",
                               "args": {"action": "save_ipqs_key", "payload": {"key": "k"}}}).encode()
            request = urllib.request.Request(url + "bridge", data=body, method="POST",
                                             headers={"Content-Type": "application/json"})
            with urllib.request.urlopen(request, timeout=30) as response:
                answer = json.loads(response.read())
            return answer, os.path.exists(os.path.join(data, "ipqs.json"))
        finally:
            bridge.stdin.close()
            bridge.wait(timeout=30)


answer, saved = bridge_call([])
check(answer == {"ok": True, "result": {"ok": True, "value": {"detail": "scripted"}}} and not saved,
      f"bridge: the scripted handler {answer} {saved}")
answer, saved = bridge_call(["--real-slot", "save_ipqs_key"])
check(answer == {"ok": True, "result": SAVED_KEY} and saved, f"bridge --real-slot save_ipqs_key: {answer} {saved}")

finish()
