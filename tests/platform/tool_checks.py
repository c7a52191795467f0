"""Shared by the checks that run tarvel-platform: the failure list, a fresh user's folders
with the endpoints file that points the registry at them, and running the tool."""

import json
import os
import shutil
import subprocess
import sys
import tempfile

failures = []
BASE = tempfile.mkdtemp(prefix="tarvel-platform-")


def check(ok, what):
    if not ok:
        failures.append(what)
        print("FAIL:", what, file=sys.stderr)


class World:
    """A fresh user: its own folder, registry folder and endpoints file."""

    def __init__(self, tool, env=None, **endpoints):
        self.tool = tool
        self.root = tempfile.mkdtemp(dir=BASE)
        self.registry = os.path.join(self.root, "registry")
        self.endpoints = os.path.join(self.root, "endpoints.json")
        with open(self.endpoints, "w") as f:
            json.dump(dict({"registry_root": self.registry}, **endpoints), f)
        self.env = dict(os.environ, TARVEL_TEST_ENDPOINTS=self.endpoints, **(env or {}))
        self.hive = os.path.join(self.registry, "HKCU.json")

    def run(self, *args, stdin="", env=None):
        p = subprocess.run([self.tool, *args], input=stdin.encode(), capture_output=True, timeout=60,
                           env=dict(self.env, **(env or {})))
        return p.returncode, p.stdout.decode(), p.stderr.decode()

    def out(self, *args, **kw):
        code, out, err = self.run(*args, **kw)
        check(code == 0, f"{args} exits 0 (got {code}, {out!r}, {err!r})")
        return out

    def start(self, *args):
        return subprocess.Popen([self.tool, *args], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, env=self.env)


def run_checks(*steps):
    try:
        for step in steps:
            step()
    finally:
        shutil.rmtree(BASE, ignore_errors=True)
    if failures:
        print(f"{len(failures)} failures", file=sys.stderr)
        sys.exit(1)
    print("ok")
