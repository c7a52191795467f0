"""The start-up load through `tarvel-settings startup`, each start a process of its own.

A legacy settings file of version 1 with plain passwords moves in as version 3 without a
plain secret and stays unchanged until Yes deletes it (and only it); a legacy array gives
the box that names it and creates nothing; a bad settings.json with backups and Yes
restores the newest backup byte for byte and keeps the bad bytes aside; another account
gets one box and no question.

usage: startup_check.py TOOL
"""

import hashlib
import json
import os
import sys
import tempfile

from tool_session import check, finish, run_tool

TOOL = sys.argv[1]


def run(args, data, home, stdin=""):
    out = run_tool(TOOL, args, data, home, stdin)
    check(out.returncode == 0, f"{args}: exit {out.returncode}: {out.stderr.decode()}")
    return out


def start(data, home, app, answers=""):
    out = run(["startup", "--answers", answers, "--app-dir", app], data, home)
    lines = [json.loads(line) for line in out.stdout.decode().splitlines()]
    return lines[:-1], lines[-1]["document"]


def read(path):
    with open(path, "rb") as f:
        return f.read()


LEGACY = {
    "version": 1,
    "nodes": {"hk": {"type": "ss", "server": "hk.example", "port": 8388, "password": "plain-legacy-pw"}},
    "routes": [{"name": "main", "entry": "hk"}],
    "subscriptions": [{"id": "s", "url": "https://sub.example/plain-legacy-token"}],
}

with tempfile.TemporaryDirectory() as tmp:
    home = os.path.join(tmp, "home")
    other_home = os.path.join(tmp, "other")
    os.makedirs(home)
    os.makedirs(other_home)

    # ---- Legacy file moved in --------------------------------------------------------
    app = os.path.join(tmp, "app")
    os.makedirs(os.path.join(app, "data"))
    legacy = os.path.join(app, "data", "settings.json")
    legacy_bytes = json.dumps(LEGACY, ensure_ascii=False, indent=2).encode()
    with open(legacy, "wb") as f:
        f.write(legacy_bytes)
    data = os.path.join(tmp, "data")
    boxes, doc = start(data, home, app, "no")
    check(len(boxes) == 1 and boxes[0]["box"] == "question" and legacy in boxes[0]["text"], f"removal question {boxes}")
    check(doc is not None and doc["nodes"]["hk"]["password"] == "plain-legacy-pw", "document with plain secrets")
    text = read(os.path.join(data, "settings.json")).decode()
    stored = json.loads(text)
    check(stored["version"] == 3 and list(stored)[0] == "version", "version 3")
    for secret in ("plain-legacy-pw", "plain-legacy-token"):
        check(secret not in text, f"{secret} stored plain")
    check(stored["nodes"]["hk"]["password"].startswith("dpapi:v1:"), "password protected")
    check(read(legacy) == legacy_bytes, "legacy file unchanged")

    # The next start has nothing to move; a fresh data folder asks again and Yes deletes.
    boxes, doc = start(data, home, app, "yes")
    check(boxes == [] and doc is not None, f"second start: {boxes}")
    data2 = os.path.join(tmp, "data2")
    boxes, doc = start(data2, home, app, "yes")
    check(len(boxes) == 1 and boxes[0]["answer"] is True, f"yes: {boxes}")
    check(not os.path.exists(legacy) and os.path.isdir(os.path.join(app, "data")), "only the legacy file deleted")

    # ---- A legacy array ----------------------------------------------------------------
    app2 = os.path.join(tmp, "app2")
    os.makedirs(os.path.join(app2, "data"))
    legacy2 = os.path.join(app2, "data", "settings.json")
    with open(legacy2, "w") as f:
        f.write("[1, 2]")
    data3 = os.path.join(tmp, "data3")
    boxes, doc = start(data3, home, app2, "yes")
    check(doc is None, "legacy array: no document")
    check(boxes == [{"box": "warning", "answer": False,
                     "text": "无法迁移旧版设置：legacy settings are not an object\n\n旧文件没有改动：" + legacy2}],
          f"legacy array: {boxes}")
    check(not os.path.exists(os.path.join(data3, "settings.json")), "legacy array: nothing created")

    # ---- Restore from the newest backup ------------------------------------------------
    empty_app = os.path.join(tmp, "empty-app")
    os.makedirs(empty_app)
    data4 = os.path.join(tmp, "data4")
    boxes, doc = start(data4, home, empty_app)  # writes settings.json with the built-in node
    good = read(os.path.join(data4, "settings.json"))
    os.makedirs(os.path.join(data4, "backups"))
    backups = {}
    for i, content in enumerate([good, good.replace(b'"nodes"', b'"monitor_enabled": true, "nodes"', 1), good]):
        name = f"settings-2026010{i + 1}-120000-000000.json"
        backups[name] = content
        with open(os.path.join(data4, "backups", name), "wb") as f:
            f.write(content)
    bad = b'{"nodes": '
    with open(os.path.join(data4, "settings.json"), "wb") as f:
        f.write(bad)
    boxes, doc = start(data4, home, empty_app, "yes")
    check(len(boxes) == 1 and "settings-20260103-120000-000000.json" in boxes[0]["text"], f"restore: {boxes}")
    check(read(os.path.join(data4, "settings.json")) == backups["settings-20260103-120000-000000.json"],
          "restored bytes")
    aside = [n for n in os.listdir(data4) if n.startswith("settings.unreadable-")]
    check(len(aside) == 1 and read(os.path.join(data4, aside[0])) == bad, f"bad file kept aside: {aside}")
    check(not [n for n in os.listdir(data4) if n.endswith(".tmp")], "no temporary file")

    # ---- Another account ---------------------------------------------------------------
    digest = hashlib.sha256(read(os.path.join(data4, "settings.json"))).hexdigest()
    boxes, doc = start(data4, other_home, empty_app, "yes,yes")
    check(doc is None and len(boxes) == 1 and boxes[0]["box"] == "warning", f"another account: {boxes}")
    check("请在保存这些设置的系统账户中打开 Tarvel。" in boxes[0]["text"], "account hint")
    check(hashlib.sha256(read(os.path.join(data4, "settings.json"))).hexdigest() == digest, "file unchanged")

finish()
print("ok")
