"""Shared by the checks that run tarvel-api as a user of the state object would: each
run a process of its own with its own data folder and home."""

import json
import os
import subprocess
import sys
import tempfile

failures = []


def check(ok, what):
    if not ok:
        failures.append(what)
        print("FAIL:", what, file=sys.stderr)


def finish():
    if failures:
        print(f"{len(failures)} failures", file=sys.stderr)
        sys.exit(1)


def write_json(path, value):
    with open(path, "w", encoding="utf-8") as f:
        json.dump(value, f, ensure_ascii=False)


def run_tool(command, data, home, stdin=b""):
    env = dict(os.environ, TARVEL_HOME=data, HOME=home)
    env.pop("XDG_CONFIG_HOME", None)
    done = subprocess.run(command, input=stdin, capture_output=True, env=env, timeout=60)
    check(done.returncode == 0, f"exit code {done.returncode}: {done.stderr.decode()}")
    return done


def read_bytes(path):
    """The file's bytes, or None when there is none."""
    if not os.path.exists(path):
        return None
    with open(path, "rb") as f:
        return f.read()


def run_steps(tool, args, fakes=None, settings=None, backups_file=False, prepare=None, inspect=None):
    """tarvel-api steps in a fresh data folder: (output lines, standard error, the bytes of
    settings.json before and after; None when there was none). `prepare` and `inspect` are
    given the data folder before and after the run."""
    with tempfile.TemporaryDirectory() as home:
        data = os.path.join(home, "data")
        os.makedirs(data)
        path = os.path.join(data, "settings.json")
        if settings is not None:
            write_json(path, settings)
        if backups_file:
            with open(os.path.join(data, "backups"), "w") as f:
                f.write("not a folder")

        if prepare:
            prepare(data)
        before = read_bytes(path)
        command = [tool, "steps"]
        if fakes is not None:
            write_json(os.path.join(home, "fakes.json"), fakes)
            command += ["--fakes", os.path.join(home, "fakes.json")]
        done = run_tool(command + args, data, home)
        lines = [json.loads(line) for line in done.stdout.decode().splitlines()]
        if inspect:
            inspect(data)
        return lines, done.stderr.decode(), before, read_bytes(path)


def replies(lines):
    """The replies of the steps' actions, in the order they answered."""
    return [line["reply"] for line in lines if "step" in line]


def records(lines):
    """The exception records, as [source, reason]."""
    return [line["record"] for line in lines if "record" in line]


def drive_session(tool, requests, settings=None, stand_ins=None, prefs_bytes=None, calls_file=None, saved_by=None,
                  options=()):
    """tarvel-api drive in a fresh data folder: (replies, the data folder, the bytes of
    settings.json before and after; None when there was none). With `saved_by` the
    settings are written by that tarvel-settings program's save; `options` go to drive."""
    with tempfile.TemporaryDirectory() as home:
        data = os.path.join(home, "data")
        os.makedirs(data)
        path = os.path.join(data, "settings.json")
        if settings is not None and saved_by is not None:
            run_tool([saved_by, "save"], data, home, stdin=json.dumps(settings, ensure_ascii=False).encode())
        elif settings is not None:
            write_json(path, settings)
        if prefs_bytes is not None:
            with open(os.path.join(data, "ui-preferences.json"), "wb") as f:
                f.write(prefs_bytes)

        before = read_bytes(path)
        args = [tool, "drive", *options]
        if stand_ins is not None:
            write_json(os.path.join(home, "stand-ins.json"), stand_ins)
            args += ["--stand-ins", os.path.join(home, "stand-ins.json")]
        if calls_file is not None:
            args += ["--calls", calls_file]
        text = "".join(json.dumps(r, ensure_ascii=False) + "\n" for r in requests)
        done = run_tool(args, data, home, stdin=text.encode())
        replies = [json.loads(line) for line in done.stdout.decode().splitlines()]
        check(len(replies) == len(requests), f"one reply per request: {replies}")
        return replies, data, before, read_bytes(path)


def drive_saved(api, settings_tool, document, requests, stand_ins=None):
    """tarvel-api drive on a document that tarvel-settings saved: (replies, the bytes of
    settings.json before and after, the state after the requests)."""
    replies, _, before, after = drive_session(api, requests + [{"state": True}], settings=document,
                                              stand_ins=stand_ins, saved_by=settings_tool)
    return replies[:-1], before, after, replies[-1]


def action(name, payload):
    return {"action": name, "payload": payload}


def socks(port, **meta):
    """A loopback SOCKS5 node, with `meta` as its bookkeeping when given."""
    node = {"type": "socks5", "server": "127.0.0.1", "port": port}
    if meta:
        node["_tarvel"] = meta
    return node


class Drive:
    """One interactive tarvel-api drive process over its own data folder."""

    tool = None  # the tarvel-api program, set by the check that uses it

    def __init__(self, stand_ins=None, settings=None, env=None, options=(), program=None, stderr=None):
        """`options` go to drive; `program` runs in place of `tool`; `stderr` is a file."""
        self.home = tempfile.mkdtemp()
        self.data = os.path.join(self.home, "data")
        os.makedirs(self.data)
        if settings is not None:
            write_json(os.path.join(self.data, "settings.json"), settings)
        args = [program or self.tool, "drive", *options]
        if stand_ins is not None:
            write_json(os.path.join(self.home, "stand-ins.json"), stand_ins)
            args += ["--stand-ins", os.path.join(self.home, "stand-ins.json")]
        environment = dict(os.environ, TARVEL_HOME=self.data, HOME=self.home, **(env or {}))
        environment.pop("XDG_CONFIG_HOME", None)
        self.process = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=stderr,
                                        env=environment)

    def ask(self, request):
        self.process.stdin.write((json.dumps(request, ensure_ascii=False) + "\n").encode())
        self.process.stdin.flush()
        return json.loads(self.process.stdout.readline())

    def call(self, name, *args):
        return self.ask({"call": name, "args": list(args)})

    def action(self, name, payload):
        return self.ask({"action": name, "payload": payload})

    def close(self):
        self.process.stdin.close()
        self.process.wait(timeout=30)
        subprocess.run(["rm", "-rf", self.home])
