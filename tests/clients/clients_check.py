"""tarvel-clients session: the client table's answers and the line protocol itself."""

import json
import os
import subprocess
import sys
import tempfile

CLIENTS = sys.argv[1]
failures = []


def check(ok, what):
    if not ok:
        failures.append(what)
        print("FAIL:", what, file=sys.stderr)


def session(commands, env):
    text = "".join((c if isinstance(c, str) else json.dumps(c, ensure_ascii=False)) + "\n" for c in commands)
    done = subprocess.run([CLIENTS, "session"], input=text.encode(), capture_output=True, env=env, timeout=60)
    check(done.returncode == 0, f"exit code {done.returncode}: {done.stderr.decode()[-2000:]}")
    replies = [json.loads(line) for line in done.stdout.decode().splitlines()]
    check(len(replies) == len(commands), f"one reply per command: {replies}")
    return replies


with tempfile.TemporaryDirectory() as home:
    data = os.path.join(home, "data")
    env = dict(os.environ, HOME=home, TARVEL_HOME=data)
    replies = session([
        {"op": "managed_cli_path", "client": "chatgpt"},
        {"op": "is_chrome_web_app_id", "id": "chrome-abc-Default.desktop"},
        {"op": "is_chrome_web_app_id", "id": "Claude.desktop"},
        "{not json",
        {"op": "no_such_op"},
    ], env)
    check(replies[0] == {"ok": True, "value": os.path.join(data, "clients/codex-0.173.0/codex.exe")}, replies[0])
    check(replies[1]["value"] is True and replies[2]["value"] is False, replies[1:3])
    check(replies[3]["ok"] is False and replies[3]["code"] == "invalid_json", replies[3])
    check(replies[4] == {"ok": False, "code": "internal_error", "error": "unknown op: no_such_op"}, replies[4])

if failures:
    sys.exit(1)
print("ok")
