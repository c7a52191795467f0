"""The updater end to end over a loopback HTTPS feed with a test CA: tarvel-update session
(the signed feed, staging by both roads, the log lines) and tarvel-api drive with the real
update slots."""

import base64
import json
import os
import subprocess
import sys

UPDATE_TOOL, API_TOOL, API_TESTS = sys.argv[1], sys.argv[2], sys.argv[3]
sys.path.insert(0, API_TESTS)
os.environ["TARVEL_UPDATE_TOOL"] = UPDATE_TOOL
from api_session import Drive, check, finish  # noqa: E402
from update_feed import BIG, MEMBERS, SCRIPT, WORK, Feed, Session, path, publish, server, sign  # noqa: E402

REFUSED = "签名校验失败，数据不可用。"

# ---- the signed payload -----------------------------------------------------------------------------
s = Session()
envelope = sign({"version": "0.16.0", "notes": "新版本"})
check(s.op("verify_signed_payload", envelope=envelope) == {"ok": True, "value": envelope["payload"]}, "good envelope")
stored = {"signature": envelope["signature"], "payload": {"notes": "新版本", "version": "0.16.0"}}
check(s.op("verify_signed_payload", envelope=stored)["ok"], "reordered payload verifies")
for what, bad, key in [
        ("changed character", dict(envelope, payload={"version": "0.16.1", "notes": "新版本"}), None),
        ("missing =", dict(envelope, signature=envelope["signature"].rstrip("=")), None),
        ("signed array", {"payload": [1], "signature": sign([1])["signature"]}, None),
        ("31-byte key", envelope, base64.b64encode(b"k" * 31).decode())]:
    reply = s.op("verify_signed_payload", envelope=bad, **({"key": key} if key else {}))
    check(reply.get("error") == REFUSED, what + ": " + json.dumps(reply, ensure_ascii=False))
for name, safe in [("Tarvel/con.txt", False), ("Tarvel/a/../b", False), ("a\\b", False), ("Tarvel/COM0", True),
                   ("Tarvel/./a", True)]:
    check(s.op("safe_relative_path", name=name) == {"ok": True, "value": safe}, "safe_relative_path " + name)
files = [{"name": "Tarvel/Tarvel", "size": 1, "sha256": "a" * 64}, {"name": "Tarvel/Straße", "size": 1, "sha256": "a" * 64},
         {"name": "Tarvel/STRASSE", "size": 1, "sha256": "a" * 64}]
check(s.op("verify_release_files", payload={"files": files, "sha256": "b" * 64}).get("error") == "更新文件清单无效。",
      "Straße and STRASSE are one file")
check(s.op("channel_dir")["value"] == s.channel, "the channel follows HOME")

# ---- the check -----------------------------------------------------------------------------------
payload = publish(MEMBERS)
size = payload["size"]
available = {"configured": True, "available": True, "staged": False, "version": "0.16.0", "notes": None, "size": size}
check(s.op("check_update") == {"ok": True, "value": available}, "update available")
Feed.manifest_status = 503
check(s.op("check_update")["value"] == dict(available, detail="暂时无法连接更新源，可按上次验证的清单更新。"),
      "503 offers the saved manifest")
Feed.manifest_status = 404
check(s.op("check_update").get("error") == "无法读取在线更新清单。", "404 is unreadable")
Feed.manifest_status = 200
# A signed manifest whose version is no release version fails the check and changes no file.
with open(os.path.join(s.channel, "manifest.json"), "rb") as f:
    saved = f.read()
publish(MEMBERS, version="0.16")
reply = s.op("check_update")
check(reply.get("error") == "更新版本号无效。", "version 0.16: " + json.dumps(reply, ensure_ascii=False))
with open(os.path.join(s.channel, "manifest.json"), "rb") as f:
    check(f.read() == saved, "the saved manifest stays")
publish(MEMBERS)
check(s.op("check_update") == {"ok": True, "value": available}, "available again")

# ---- staging: the whole package, then nothing to do ----------------------------------------------------
check(s.op("stage_update", payload={"version": "0.16.1"}).get("error") == "可用更新已变化，请重新检查更新。",
      "changed version")
reply = s.op("stage_update", payload={})
check(reply == {"ok": True, "value": {"detail": "更新已校验并暂存，可重启安装。"}}, json.dumps(reply, ensure_ascii=False))
program = os.path.join(s.channel, "releases", payload["sha256"], "Tarvel", "Tarvel")
with open(os.path.join(s.channel, "staged.json"), encoding="utf-8") as f:
    check(json.load(f)["executable"] == program, "staged.json names the program under HOME")
check(os.stat(program).st_mode & 0o7777 == 0o755, "the program is executable")
check(subprocess.run([program], capture_output=True).stdout == b"tarvel\n", "the program runs")
check(not os.path.exists(os.path.join(s.channel, "package.zip")), "no package.zip")
check(not [n for n in os.listdir(os.path.join(s.channel, "releases")) if n.startswith(".partial-")], "no .partial-")
check("增量更新不可用，改为下载整包：本机可复用的文件太少。" in s.log(), s.log())
Feed.requests.clear()
check(s.op("stage_update", payload={})["ok"] and not Feed.requests, "a second staging makes no request")
check(s.op("read_staged_update")["value"] == dict(available, staged=True), "the staged release")
# A folder where the program belongs is no staged release.
os.rename(program, program + ".moved")
os.mkdir(program)
check(s.op("read_staged_update") == {"ok": True, "value": None}, "a folder is no staged program")
os.rmdir(program)
os.rename(program + ".moved", program)
s.close()

# ---- the incremental road, and a server that ignores ranges ---------------------------------------------
for ignore in (False, True):
    s = Session()
    installed = os.path.join(s.channel, "releases", "e" * 64, "Tarvel")
    os.makedirs(installed)
    for name, data in [("Tarvel", b"#!/bin/sh\necho old\n"), ("release.json", b'{"version": "0.15.45"}'), ("big.bin", BIG)]:
        with open(os.path.join(installed, name), "wb") as f:
            f.write(data)
    with open(os.path.join(s.channel, "active.json"), "w") as f:
        json.dump({"active": os.path.join(installed, "Tarvel"), "version": "0.15.45"}, f)
    payload = publish(MEMBERS)
    check(s.op("check_update")["ok"], "check before staging")
    Feed.ignore_range = ignore
    Feed.requests.clear()
    reply = s.op("stage_update", payload={})
    Feed.ignore_range = False
    check(reply["ok"], json.dumps(reply, ensure_ascii=False))
    package_requests = [r for r in Feed.requests if r[0] == "/package.zip"]
    if not ignore:
        check("INFO tarvel.updater: 增量更新：复用 1 个文件，下载 2 个文件，" in s.log(), s.log())
        check(package_requests and all(r[1] for r in package_requests), "only range requests: %r" % package_requests)
    else:
        check("INFO tarvel.updater: 增量更新不可用，改为下载整包：分段下载更新包失败。" in s.log(), s.log())
    s.close()

# ---- refusals ----------------------------------------------------------------------------------------
s = Session()
publish(MEMBERS)
check(s.op("check_update")["ok"], "check")
Feed.package += b"x"
check(s.op("stage_update", payload={}).get("error") == "更新包长度或 SHA-256 不匹配。", "one byte too long")
check(not os.path.exists(os.path.join(s.channel, "staged.json")), "nothing staged")
publish([("Tarvel/Tarvel", SCRIPT), ("Tarvel/../x", b"x")], with_files=False)
check(s.op("check_update")["ok"], "check")
check(s.op("stage_update", payload={}).get("error") == "更新包包含不安全路径。", "unsafe path")
s.close()

# ---- tarvel-api drive with the real update slots ---------------------------------------------------------
publish(MEMBERS)
Drive.tool = API_TOOL
drive = Drive(options=["--real-slot", "update_service", "--real-slot", "read_staged_update", "--real-slot",
                       "stage_update"], env={"TARVEL_TEST_ENDPOINTS": path("endpoints.json")})
reply = drive.action("check_update", {})
check(reply.get("ok") and reply.get("value") == dict(available, size=len(Feed.package)),
      "drive check_update: " + json.dumps(reply, ensure_ascii=False))
reply = drive.action("stage_update", {})
check(reply.get("ok"), "drive stage_update: " + json.dumps(reply, ensure_ascii=False))
snapshot = drive.ask([])
recommended = snapshot.get("recommended_update")
check(isinstance(recommended, dict) and recommended.get("staged") is True and recommended.get("version") == "0.16.0"
      and recommended.get("configured") is True and recommended.get("available") is True,
      "recommended_update: " + json.dumps(recommended, ensure_ascii=False))
drive.close()

server.shutdown()
subprocess.run(["rm", "-rf", WORK])
finish()
