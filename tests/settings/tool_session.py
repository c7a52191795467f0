"""Shared by the checks that run tarvel-settings as the user would: each run a process of
its own with its own data folder and home (the home holds the protection key)."""

import os
import subprocess
import sys

failures = []


def check(ok, what):
    if not ok:
        failures.append(what)
        print("FAIL:", what, file=sys.stderr)


def run_tool(tool, args, data_dir, home, stdin=""):
    env = dict(os.environ, TARVEL_HOME=data_dir, HOME=home)
    env.pop("XDG_CONFIG_HOME", None)
    return subprocess.run([tool] + args, input=stdin.encode(), capture_output=True, env=env)


def finish():
    if failures:
        print(f"{len(failures)} failures", file=sys.stderr)
        sys.exit(1)
