"""What the checks of scripts/check-* share: a tree of files made in a temp folder, the
script run on it, and the failures kept until the end."""

import os
import subprocess
import sys
import tempfile

failures = []


def check(ok, what):
    if not ok:
        failures.append(what)
        print("FAIL:", what)


def run(script, files):
    """The script's exit code and report on a tree of these files (path -> text)."""
    with tempfile.TemporaryDirectory() as tree:
        for path, text in files.items():
            os.makedirs(os.path.dirname(os.path.join(tree, path)), exist_ok=True)
            with open(os.path.join(tree, path), "w", encoding="utf-8") as f:
                f.write(text)
        done = subprocess.run([sys.executable, script, tree], capture_output=True, text=True, timeout=30)
        return done.returncode, done.stdout, done.stderr


def finish():
    if failures:
        print(f"{len(failures)} failures")
        sys.exit(1)
