"""The subscription lane for real in tarvel-api drive: subscribe, refresh and edit download
from a loopback provider through the program's own import services and commit into
settings.json, and a subscribe whose slot stays taken downloads, then fails, untouched."""

import json
import os
import sys
import threading

from api_session import Drive, check, finish, read_bytes

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "helpers"))
from subscription_server import SubscriptionServer  # noqa: E402

Drive.tool = sys.argv[1]
STAGE = sys.argv[2]
OPTIONS = ["--app-dir", STAGE, "--real-slot", "import_services", "--real-slot", "subscribe_task",
           "--real-slot", "apply_subscription_update"]
# No proxy of the caller's own: the provider is on loopback.
ENV = {name: "" for name in os.environ if name.lower().endswith("_proxy")}

LINK = "ss://YWVzLTEyOC1nY206cGFzcw@1.2.3.4:8388#"
SS = {"type": "ss", "server": "1.2.3.4", "port": 8388, "cipher": "aes-128-gcm", "password": "pass"}
PROVIDER = {"subscription-userinfo": "upload=1; download=2; total=10",
            "content-disposition": 'attachment; filename="nodes.yaml"'}
server = SubscriptionServer({
    "/sub": {"body": (LINK + "A\n" + LINK + "B\n").encode(), "headers": PROVIDER},
    "/new": {"body": (LINK + "C\n").encode(), "headers": PROVIDER},
    "/slow": {"chunks": [(0, LINK.encode() + b"S1\n"), (2, LINK.encode() + b"S2\n")]},
    "/gone": {"status": 404},
})
SETTINGS = {"nodes": {}, "routes": [], "ui_preferences": {"configuration_id": "c1"}}


def saved(drive):
    """The committed document as the program holds it (secrets decrypted)."""
    return drive.ask({"state": True})["settings"]


def refused(text):
    return {"ok": False, "error": text, "code": "action_refused"}


def fetched(path):
    return [r for r in server.seen() if r["path"] == path]


# subscribe commits the subscription and its two nodes.
drive = Drive(settings=SETTINGS, env=ENV, options=OPTIONS)
reply = drive.ask({"action": "subscribe", "payload": {"url": server.url("/sub"), "name": ""}})
check(reply.get("ok") is True, f"subscribe: {reply}")
document = saved(drive)
subscriptions = document.get("subscriptions", [])
check(document["nodes"] == {"A": SS, "B": SS}, f"both nodes are committed: {document['nodes']}")
check(len(subscriptions) == 1 and subscriptions[0]["url"] == server.url("/sub") and
      subscriptions[0]["nodes"] == {"A": "A", "B": "B"} and subscriptions[0]["name"] == "nodes.yaml",
      f"the subscription record: {subscriptions}")
check(subscriptions and subscriptions[0].get("usage") == {"upload": 1, "download": 2, "total": 10, "used": 3,
                                                          "remaining": 7}, f"its figures: {subscriptions}")
check(fetched("/sub") and fetched("/sub")[-1]["headers"].get("User-Agent") == "clash-verge/v2.4.3",
      "the provider was asked as its client")

# refresh_subscription of the saved subscription fetches it again.
sid = subscriptions[0]["id"] if subscriptions else None
count = len(fetched("/sub"))
reply = drive.ask({"action": "refresh_subscription", "payload": {"id": sid}})
check(reply.get("ok") is True and len(fetched("/sub")) == count + 1, f"refresh fetches from the server: {reply}")
drive.close()

# edit to a new address with a held-back update for it: committed, and the update is gone.
HELD = {"nodes": {"H": SS}, "skipped": 0, "usage": {}, "provider_info": {"name": "held"}}
EDITED = dict(document, ui_preferences={"configuration_id": "c1"})
drive = Drive(stand_ins={"seed": {"pending_subscription_updates": {sid: HELD}}}, settings=EDITED, env=ENV, options=OPTIONS)
before = drive.ask({"state": True})
reply = drive.ask({"action": "edit_subscription", "payload": {"id": sid, "url": server.url("/new"), "name": "N"}})
after = drive.ask({"state": True})
check(reply.get("ok") is True, f"edit: {reply}")
check(after["status_message"] == "订阅已更新" and after["config_revision"] > before["config_revision"],
      f"committed with its message: {before['config_revision']} -> {after['status_message']} {after['config_revision']}")
check(sid in before["pending_subscription_updates"] and sid not in after["pending_subscription_updates"],
      f"the held-back update is dropped: {before['pending_subscription_updates']} -> {after['pending_subscription_updates']}")
check(fetched("/new"), "the new address was downloaded")
edited = saved(drive)["subscriptions"]
check(edited and edited[0]["url"] == server.url("/new") and edited[0]["name"] == "N", f"the edited record: {edited}")
reply = drive.ask({"action": "apply_subscription_update", "payload": {"id": sid}})
check(reply == refused("没有待应用的订阅更新。"), f"nothing left to apply: {reply}")
drive.close()

# subscribe while the slot is held: the download happens, then the slot's refusal, and
# settings.json keeps its bytes.
drive = Drive(settings=SETTINGS, env=ENV, options=OPTIONS)
path = os.path.join(drive.data, "settings.json")
kept = read_bytes(path)
check(drive.ask({"op": "hold_slot", "seconds": 65}) == {"ok": True}, "the slot is held")
count = len(fetched("/sub"))
reply = drive.ask({"action": "subscribe", "payload": {"url": server.url("/sub"), "name": "x"}})
check(len(fetched("/sub")) == count + 1, "the server saw the download")
check(reply == refused("另一项操作正在进行，请稍后重试。"), f"the slot's refusal: {reply}")
check(read_bytes(path) == kept, "settings.json keeps its bytes")
drive.close()

# A failed download takes no slot and changes nothing; settings replaced during the
# download refuse its result.
drive = Drive(settings=SETTINGS, env=ENV, options=OPTIONS)
kept = read_bytes(path := os.path.join(drive.data, "settings.json"))
reply = drive.ask({"action": "subscribe", "payload": {"url": server.url("/gone")}})
check(reply == refused("订阅服务器返回 HTTP 404。请检查链接或订阅状态。"), f"a 404: {reply}")
check(read_bytes(path) == kept and drive.ask({"state": True})["config_revision"] == 0, "a failed download commits nothing")
renewed = dict(SETTINGS, ui_preferences={"configuration_id": "c2"})
both = drive.ask({"parallel": [{"action": "subscribe", "payload": {"url": server.url("/slow")}},
                               {"op": "commit", "settings": renewed, "after_ms": 500}]})
check(both[0]["reply"] == refused("配置已更换，请重试。"), f"replaced meanwhile: {both}")
check(saved(drive).get("subscriptions", []) == [], "nothing subscribed")
drive.close()

# Without the real services, an unscripted download still asks the address: a 404 or no
# answer fails it, an answer succeeds with null.
RECORDS = [{"id": "ok", "name": "ok", "url": server.url("/sub")}, {"id": "gone", "name": "g", "url": server.url("/gone")},
           {"id": "none", "name": "n", "url": "http://127.0.0.1:1/sub"}]
drive = Drive(settings=dict(SETTINGS, subscriptions=RECORDS), env=ENV, options=["--app-dir", STAGE])
count = len(fetched("/sub"))
answers = [drive.ask({"action": "refresh_subscription", "payload": {"id": r["id"]}}) for r in RECORDS]
check(answers[0] == {"ok": True, "value": None} and len(fetched("/sub")) == count + 1, f"an answer: {answers[0]}")
check(answers[1].get("ok") is False and "HTTP 404" in answers[1].get("error", ""), f"a 404: {answers[1]}")
check(answers[2].get("ok") is False, f"no answer: {answers[2]}")
drive.close()

server.close()
finish()
