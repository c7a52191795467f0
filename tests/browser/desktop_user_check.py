"""The desktop's elevated starts for real: tarvel-api drive --real-slot
shell_execute_as_desktop_user, elevated by its stand-in, starts fake-chrome as the owner
of XDG_RUNTIME_DIR (nobody) and answers before the program ends; every other slot keeps
its stand-in."""

import json
import os
import shutil
import signal
import sys
import tempfile
import time

TOOL, FAKE_CHROME, API_TESTS = sys.argv[1:4]
sys.path.insert(0, API_TESTS)
from api_session import Drive, check, finish  # noqa: E402

Drive.tool = TOOL
NOBODY = 65534

if os.geteuid() != 0:
    print("skipped: changing to another user needs root")
    sys.exit(0)

for name in ("PKEXEC_UID", "SUDO_UID"):
    os.environ.pop(name, None)
work = tempfile.mkdtemp()
os.chmod(work, 0o777)
runtime = os.path.join(work, "runtime")
os.mkdir(runtime)
os.chown(runtime, NOBODY, NOBODY)
log = os.path.join(work, "log")
open(log, "w").close()
os.chmod(log, 0o666)


def first_line(timeout=5.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        with open(log) as f:
            text = f.read()
        if "\n" in text:
            return json.loads(text.split("\n")[0])
        time.sleep(0.02)
    return None


drive = Drive({"seed": {"admin": True}}, options=["--real-slot", "shell_execute_as_desktop_user"],
              env={"XDG_RUNTIME_DIR": runtime, "FAKE_CHROME_LOG": log})
begun = time.monotonic()
reply = drive.call("launch_with_argument", FAKE_CHROME, "a b")
check(reply == {"value": None} and time.monotonic() - begun < 2, f"answered at once: {reply}")
line = first_line()
check(line is not None and line["uid"] == NOBODY and line["argv"][1:] == ["a b"], f"started as nobody: {line}")
if line is not None:
    os.kill(line["pid"], signal.SIGKILL)
drive.close()

drive = Drive({"seed": {"admin": True}}, options=["--real-slot", "shell_execute_as_desktop_user"],
              env={"XDG_RUNTIME_DIR": "", "FAKE_CHROME_LOG": log})
reply = drive.call("launch_with_argument", FAKE_CHROME, "x")
check(reply == {"ok": False, "error": "无法确定当前桌面的登录用户，请用普通用户身份打开 Tarvel 后重试。", "code": "action_refused"},
      f"no desktop user: {reply}")
drive.close()
shutil.rmtree(work, ignore_errors=True)
finish()
