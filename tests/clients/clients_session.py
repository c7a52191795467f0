"""What the client tests share: the failure list and one tarvel-clients session run."""

import json
import subprocess
import sys

failures = []


def check(ok, what):
    if not ok:
        failures.append(what)
        print("FAIL:", what, file=sys.stderr)


def session(tool, commands, env):
    """Runs the commands (a dict, or a raw line as text) in one session: the replies and
    the standard error text."""
    text = "".join((c if isinstance(c, str) else json.dumps(c, ensure_ascii=False)) + "\n" for c in commands)
    done = subprocess.run([tool, "session"], input=text.encode(), capture_output=True, env=env, timeout=60)
    check(done.returncode == 0, f"exit code {done.returncode}: {done.stderr.decode()[-2000:]}")
    replies = [json.loads(line) for line in done.stdout.decode().splitlines()]
    check(len(replies) == len(commands), f"one reply per command: {replies}")
    return replies, done.stderr.decode()


def finish():
    if failures:
        sys.exit(1)
    print("ok")
