#!/usr/bin/python3
"""A bench run short: it prints its table and leaves no process and no file behind.

usage: cleanup_check.py ROW[,ROW...] BENCH [ARGS...]
The bench runs with a temporary folder of its own as TMPDIR and a marker in its
environment; afterwards no process may carry the marker and the folder must be empty.
"""
import os
import subprocess
import sys
import tempfile
import time
import uuid

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "helpers"))
from proc_environ import pids_with_environment  # noqa: E402


def main():
    rows, command = sys.argv[1].split(","), sys.argv[2:]
    marker = "TARVEL_BENCH_MARK=" + uuid.uuid4().hex
    with tempfile.TemporaryDirectory(prefix="tarvel-bench-check-") as tmp:
        env = dict(os.environ, TMPDIR=tmp, TARVEL_BENCH_MARK=marker.split("=", 1)[1])
        env.pop("DISPLAY", None)
        ran = subprocess.run(command, env=env, capture_output=True, text=True, timeout=240)
        print(ran.stdout)
        if ran.returncode != 0:
            sys.exit("the bench failed (%d): %s" % (ran.returncode, ran.stderr[-2000:]))
        missing = [row for row in rows if row not in ran.stdout]
        if missing:
            sys.exit("rows missing from the table: %s" % missing)
        deadline = time.monotonic() + 5
        while pids_with_environment(marker) and time.monotonic() < deadline:
            time.sleep(0.1)
        left = pids_with_environment(marker)
        if left:
            sys.exit("processes left behind: %s" % [open("/proc/%s/cmdline" % p).read().replace("\0", " ") for p in left])
        leftovers = os.listdir(tmp)
        if leftovers:
            sys.exit("files left behind: %s" % leftovers)


main()
