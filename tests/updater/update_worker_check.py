"""The hand-over to a staged release end to end: the update job written by tarvel-update
session, the real `Tarvel --update-worker JOB` with a release whose program is a shell
script, the release launcher of plain starts, and tarvel-api steps with the real system
calls."""

import atexit
import json
import os
import re
import signal
import subprocess
import sys
import tempfile
import threading
import time

UPDATE_TOOL, API_TOOL, API_TESTS, STAGE = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4]
sys.path.insert(0, API_TESTS)
os.environ["TARVEL_UPDATE_TOOL"] = UPDATE_TOOL
from api_session import check, finish  # noqa: E402
from update_feed import MEMBERS, WORK, Session, path, publish  # noqa: E402

TARVEL = os.path.join(STAGE, "Tarvel")
JOB_NAME = re.compile(r"job-([0-9a-f]{32})\.json")

# The release's program: records its pid and arguments in the data folder, writes "ready"
# into the marker after --update-ready, and sleeps as the application would run. What it
# does besides is read from child-mode there: "exit" ends at once, "installing" reports a
# service replacement for 65 s first.
CHILD = b"""#!/bin/sh
log="$TARVEL_HOME/child.log"
{ echo "pid $$"; for a in "$@"; do echo "arg $a"; done; echo end; } >> "$log"
mode=$(cat "$TARVEL_HOME/child-mode" 2>/dev/null)
[ "$mode" = exit ] && exit 3
ready=""
previous=""
for a in "$@"; do
  [ "$previous" = --update-ready ] && ready="$a"
  previous="$a"
done
if [ -n "$ready" ]; then
  if [ "$mode" = installing ]; then
    printf installing > "$ready.service"
    sleep 65
    rm -f "$ready.service"
  fi
  printf ready > "$ready"
fi
exec sleep 600
"""
RELEASE = [("Tarvel/Tarvel", CHILD)] + MEMBERS[1:]
sessions = []


@atexit.register
def clean_up():
    """The release programs left running are found through their own logs."""
    for every in sessions:
        child_calls(every)
    for pid in set(started_pids):
        try:
            os.kill(pid, signal.SIGKILL)
        except OSError:
            pass
    subprocess.run(["rm", "-rf", WORK])

payload = publish(RELEASE)
started_pids = []


def environment(s, **extra):
    # No display: a previous program that is started again ends at once instead of opening a window.
    env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY", "XDG_CONFIG_HOME")}
    env.update(HOME=s.home, TARVEL_HOME=s.data, TARVEL_TEST_ENDPOINTS=path("endpoints.json"))
    env.update(extra)
    return env


def staged_session(mode=None):
    s = Session()
    sessions.append(s)
    check(s.op("check_update")["ok"], "check before staging")
    check(s.op("stage_update", payload={})["ok"], "staging")
    if mode:
        with open(os.path.join(s.data, "child-mode"), "w") as f:
            f.write(mode)
    return s


def release_program(s):
    return os.path.join(s.channel, "releases", payload["sha256"], "Tarvel", "Tarvel")


def child_calls(s):
    """[(pid, [arguments])] in the order the script was started."""
    calls = []
    try:
        with open(os.path.join(s.data, "child.log"), encoding="utf-8") as f:
            lines = f.read().splitlines()
    except OSError:
        return calls
    for line in lines:
        if line.startswith("pid "):
            calls.append((int(line[4:]), []))
        elif line.startswith("arg "):
            calls[-1][1].append(line[4:])
    started_pids.extend(pid for pid, _ in calls)
    return calls


def read(file):
    try:
        with open(file, "rb") as f:
            return f.read()
    except OSError:
        return None


def run_worker(s, job, strace=None):
    """The worker's exit code, standard error and seconds taken; its streams go to files
    because the child it leaves running inherits them."""
    out = os.path.join(s.data, "worker.err")
    command = [TARVEL, "--update-worker", job]
    if strace:
        command = ["strace", "-f", "-v", "-s", "4096", "-e", "trace=execve", "-o", strace] + command
    begun = time.monotonic()
    with open(out, "wb") as err:
        code = subprocess.run(command, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=err,
                              env=environment(s), timeout=240).returncode
    with open(out, encoding="utf-8", errors="replace") as f:
        return code, f.read(), time.monotonic() - begun


def launch(s, **members):
    reply = s.op("launch_update_worker", **members)
    check(reply.get("ok"), "launch_update_worker: " + json.dumps(reply, ensure_ascii=False))
    return reply.get("value", "")


def edited_job(s, **changes):
    """A job written by the session, then changed; the session is closed so the worker does
    not wait for it."""
    job = launch(s, rollback=False)
    s.close()
    with open(job, encoding="utf-8") as f:
        members = json.load(f)
    members.update(changes)
    with open(job, "w", encoding="utf-8") as f:
        json.dump(members, f)
    return job


# ---- the job, and the switch it asks for ---------------------------------------------------------------
s = staged_session()
job = launch(s, rollback=False, version="0.16.0")
found = JOB_NAME.fullmatch(os.path.basename(job))
check(found is not None and os.path.dirname(job) == s.channel, "job path " + job)
job_id = found.group(1) if found else ""
with open(job, encoding="utf-8") as f:
    members = json.load(f)
check(list(members) == ["parent", "parent_created", "target", "previous", "sequence", "version", "from_version", "home",
                        "channel", "ready"], "job members " + json.dumps(members, ensure_ascii=False))
ready = os.path.join(s.channel, "ready-" + job_id)
check(members["ready"] == ready and members["sequence"] == 5 and members["from_version"] == "0.15.45"
      and members["version"] == "0.16.0" and members["target"] == release_program(s)
      and members["previous"] == TARVEL and members["parent"] == s.process.pid, "job values " + json.dumps(members))
check(s.op("launch_update_worker", rollback=False, version="0.16.1").get("error") == "暂存版本已变化，请重新检查更新。",
      "another version")
s.close()
code, err, _ = run_worker(s, job)
check(code == 0, f"worker exit {code}: {err}")
calls = child_calls(s)
check([args for _, args in calls] == [["--home", s.data, "--update-child", "--update-ready", ready]],
      f"child arguments {calls}")
active = read(os.path.join(s.channel, "active.json"))
expected = json.dumps({"active": release_program(s), "previous": TARVEL, "sequence": 5, "version": "0.16.0",
                       "from_version": "0.15.45"}, ensure_ascii=False).encode()
check(active == expected, f"active.json {active}")
check(not [n for n in os.listdir(s.channel) if n.startswith(("job-", "ready-"))], f"left over {os.listdir(s.channel)}")
used = subprocess.run([UPDATE_TOOL, "session"], input=b'{"op": "launch_update_worker", "rollback": false}\n',
                      capture_output=True, env=environment(s), timeout=60).stdout
check(json.loads(used).get("error") == "此更新清单已使用，不能重复安装。", f"used manifest {used}")
switched = s

# ---- plain starts: the launcher hands over to the active release ------------------------------------------
for folder in (WORK, switched.home, switched.data):
    os.chmod(folder, 0o777)
# Records are written owner-only; the other user only reads them here.
for root, dirs, files in os.walk(switched.home):
    for d in dirs:
        os.chmod(os.path.join(root, d), 0o755)
    for name in files:
        os.chmod(os.path.join(root, name), os.stat(os.path.join(root, name)).st_mode | 0o444)
log = os.path.join(switched.data, "child.log")
os.chmod(log, 0o666)
before = len(child_calls(switched))
user = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"]
# The release keeps the start's streams, so they go to a file rather than a pipe.
with open(os.path.join(switched.data, "plain.err"), "w+b") as err:
    plain = subprocess.run(user + [TARVEL, "--tray"], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                           stderr=err, env=environment(switched), timeout=60)
    err.seek(0)
    plain_err = err.read().decode(errors="replace")
calls = child_calls(switched)[before:]
check(plain.returncode == 0, f"plain start exit {plain.returncode}: {plain_err}")
check([args for _, args in calls] == [["--tray", "--update-child"]], f"handed-over arguments {calls}")
for label, command in (("as root", [TARVEL, "--tray"]), ("with --update-child", user + [TARVEL, "--tray", "--update-child"])):
    before = len(child_calls(switched))
    subprocess.run(command, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                   env=environment(switched), timeout=60)
    check(len(child_calls(switched)) == before, label + " does not hand over")

# ---- the two long waits run beside the rest ---------------------------------------------------------------
long_runs = {}


def in_background(name, s, job):
    def body():
        long_runs[name] = run_worker(s, job)
    thread = threading.Thread(target=body)
    thread.start()
    return thread


installing = staged_session("installing")
installing_job = launch(installing, rollback=False)
installing.close()
installing_thread = in_background("installing", installing, installing_job)

waiting = staged_session()
waiting_job = launch(waiting, rollback=False)
waiting_before = read(waiting_job)
waiting_thread = in_background("parent", waiting, waiting_job)  # the session stays open: the parent runs

# ---- a child that ends at once: the previous program comes back ------------------------------------------
s = staged_session("exit")
job = launch(s, rollback=False)
s.close()
trace = os.path.join(s.data, "execve.trace")
code, err, _ = run_worker(s, job, strace=trace)
with open(trace, encoding="utf-8", errors="replace") as f:
    execs = [line for line in f if "execve(" in line and "ENOENT" not in line]
restarted = [line for line in execs if line.split("execve(", 1)[1].startswith(json.dumps(TARVEL) + ", [")]
worker_and_restart = [line.split(", [", 1)[1].split("]", 1)[0] for line in restarted]
check(worker_and_restart == [", ".join(json.dumps(a) for a in [TARVEL, "--update-worker", job]),
                             ", ".join(json.dumps(a) for a in [TARVEL, "--home", s.data, "--update-child"])],
      f"executed {worker_and_restart}")
check(code == 0 and not os.path.exists(os.path.join(s.channel, "active.json")), f"exit {code}: {err}")

# ---- refused jobs -----------------------------------------------------------------------------------------
s = staged_session()
outside = os.path.join(s.home, "elsewhere")
with open(outside, "w") as f:
    f.write("#!/bin/sh\n")
os.chmod(outside, 0o755)
job = edited_job(s, target=outside)
code, err, _ = run_worker(s, job)
# The restarted previous program shares the worker's standard error, so the worker's line is
# one of its lines.
check(code == 1 and "更新任务指向发行目录之外的程序，已拒绝。" in err.splitlines() and not os.path.exists(job),
      f"outside: {code} {err}")
s = staged_session()
job = edited_job(s, ready=os.path.join(s.channel, "ready-"))
code, err, _ = run_worker(s, job)
check(code == 1 and "更新任务的就绪标记与任务文件不匹配。" in err.splitlines(), f"empty id: {code} {err}")
check(not child_calls(s), "refused jobs start no release")

# ---- the worker started by the session takes over once the session has ended --------------------------
s = staged_session()
job = launch(s, rollback=False, start=True)
time.sleep(1)
check(os.path.exists(job) and not os.path.exists(os.path.join(s.channel, "active.json")), "the worker waits for its parent")
s.close()
deadline = time.monotonic() + 30
while time.monotonic() < deadline and not os.path.exists(os.path.join(s.channel, "active.json")):
    time.sleep(0.1)
check(os.path.exists(os.path.join(s.channel, "active.json")) and [a for _, a in child_calls(s)] ==
      [["--home", s.data, "--update-child", "--update-ready", os.path.join(s.channel, "ready-" + job[-37:-5])]],
      f"started worker: {child_calls(s)}")

# ---- the staged release must still be what was signed -------------------------------------------------
s = staged_session()
staged_path = os.path.join(s.channel, "staged.json")
with open(staged_path, encoding="utf-8") as f:
    staged = json.load(f)
with open(staged_path, "w", encoding="utf-8") as f:
    json.dump(dict(staged, executable=release_program(s) + "x"), f)
check(s.op("launch_update_worker", rollback=False).get("error") == "暂存路径无效。", "another executable")
with open(staged_path, "w", encoding="utf-8") as f:
    json.dump(staged, f)
with open(os.path.join(os.path.dirname(release_program(s)), "big.bin"), "ab") as f:
    f.write(b"!")
check(s.op("launch_update_worker", rollback=False).get("error") == "暂存文件校验失败，请重新下载更新。", "altered file")
check(not os.path.exists(staged_path), "the altered release is no longer staged")
check(s.op("launch_update_worker", rollback=False).get("code") == "not_found", "then nothing is staged")
check(s.op("launch_update_worker", rollback=True).get("error") == "没有可切换的发行版本。", "no rollback target")
check(not [n for n in os.listdir(s.channel) if n.startswith("job-")], "refusals write no job")
check(s.op("is_release_build", record=os.path.join(s.channel, "active.json"), program=release_program(s))["value"]
      is True and s.op("is_release_build", record=os.path.join(s.channel, "active.json"), program=TARVEL)["value"]
      is False, "is_release_build")
ended = subprocess.Popen(["true"])
ended.wait()
check(s.op("wait_for_parent_exit", pid=ended.pid, created=0)["value"] is False, "an ended parent")
s.close()

# ---- tarvel-api steps with the real system calls ----------------------------------------------------------
s = staged_session()
s.close()
fakes = os.path.join(s.home, "fakes.json")
with open(fakes, "w") as f:
    json.dump({"request_quit": {"value": "quitting"}}, f)


def steps_apply():
    done = subprocess.run([API_TOOL, "steps", "--fakes", fakes, "--real-slot", "system_calls", "apply_update",
                           '{"version": "0.16.0"}'], capture_output=True, env=environment(s), timeout=60)
    return [json.loads(line) for line in done.stdout.decode().splitlines()]


lines = steps_apply()
jobs = [n for n in os.listdir(s.channel) if JOB_NAME.fullmatch(n)]
targets = []
for name in jobs:
    with open(os.path.join(s.channel, name), encoding="utf-8") as f:
        targets.append(json.load(f)["target"])
quits = [line for line in lines if line.get("fake") == "request_quit"]
replies = [line["reply"] for line in lines if "step" in line]
check(targets == [release_program(s)] and len(quits) == 1 and replies == [{"ok": True, "value": "quitting"}],
      f"steps apply_update: {targets} {lines}")
for name in jobs:
    os.remove(os.path.join(s.channel, name))
os.remove(os.path.join(s.channel, "staged.json"))
lines = steps_apply()
replies = [line["reply"] for line in lines if "step" in line]
check(len(replies) == 1 and not replies[0]["ok"] and "No such file" in replies[0]["error"]
      and not [line for line in lines if line.get("fake") == "request_quit"], f"steps without staged.json: {lines}")

# ---- the long waits ---------------------------------------------------------------------------------------
installing_thread.join()
code, err, seconds = long_runs["installing"]
check(code == 0 and seconds >= 65, f"installing: {code} {err} after {seconds:.1f} s")
check(json.loads(read(os.path.join(installing.channel, "active.json")))["active"] == release_program(installing),
      "a long service replacement still switches")
waiting_thread.join()
code, err, seconds = long_runs["parent"]
check(code == 0 and 44 <= seconds <= 60, f"running parent: {code} {err} after {seconds:.1f} s")
check(read(waiting_job) == waiting_before and not os.path.exists(os.path.join(waiting.channel, "active.json")),
      "a running parent changes nothing")
waiting.close()

finish()
