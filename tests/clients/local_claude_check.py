"""The local Claude scan and clean-up through tarvel-api drive with the real scan and cleaner,
in a throw-away home whose registry hive tarvel-platform fills; and the scan's helpers
through tarvel-clients session."""

import glob
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

API, PLATFORM, CLIENTS, FAKE_CHROME = sys.argv[1:5]
failures = []


def check(ok, what):
    if not ok:
        failures.append(what)
        print("FAIL:", what, file=sys.stderr)


class Home:
    """A throw-away home with its data folder, and one tarvel-api drive over it."""

    def __init__(self):
        self.root = tempfile.mkdtemp()
        self.data = os.path.join(self.root, "data")
        for folder in (self.data, ".config", ".local/share", ".cache", "Desktop", "下载"):
            os.makedirs(os.path.join(self.root, folder), exist_ok=True)
        self.write(".config/user-dirs.dirs", 'XDG_DESKTOP_DIR="$HOME/Desktop"\nXDG_DOWNLOAD_DIR="$HOME/下载"\n')
        self.env = dict(os.environ, HOME=self.root, TARVEL_HOME=self.data)
        for name in ("XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_DATA_DIRS", "XDG_CONFIG_DIRS",
                     "TARVEL_TEST_ENDPOINTS"):
            self.env.pop(name, None)
        # No desktop entries of the machine: only what a test plants.
        self.env["XDG_DATA_DIRS"] = os.path.join(self.root, "system-share")
        self.env["XDG_CONFIG_DIRS"] = os.path.join(self.root, "system-config")
        self.drive = subprocess.Popen([API, "drive", "--real-slot", "local_claude_scan", "--real-slot",
                                       "local_claude_cleaner"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                      stderr=subprocess.PIPE, env=self.env)

    def path(self, relative):
        return os.path.join(self.root, relative)

    def write(self, relative, text="x"):
        path = self.path(relative)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)
        return path

    def action(self, name, payload):
        self.drive.stdin.write((json.dumps({"action": name, "payload": payload}, ensure_ascii=False) + "\n").encode())
        self.drive.stdin.flush()
        return json.loads(self.drive.stdout.readline())

    def scan(self):
        reply = self.action("local_claude", {})
        check(reply.get("ok") is True, f"the scan answers {reply}")
        return reply["value"]

    def clean(self, ids, labels=None):
        reply = self.action("local_claude_clean", {"ids": ids, "labels": labels or {}})
        check(reply.get("ok") is True, f"the clean-up answers {reply}")
        return reply["value"]

    def registry(self, *args):
        done = subprocess.run([PLATFORM, "registry", *args], capture_output=True, env=self.env, timeout=60)
        check(done.returncode == 0, f"registry {args}: {done.stdout} {done.stderr}")
        return done.stdout.decode().strip()

    def records(self):
        path = os.path.join(self.data, "backups", "local-claude", "records.log")
        if not os.path.exists(path):
            return None
        with open(path, "rb") as f:
            return f.read().decode("utf-8")

    def close(self):
        self.drive.stdin.close()
        self.drive.wait(timeout=60)
        shutil.rmtree(self.root, ignore_errors=True)


def browser(report, key):
    return next(b for b in report["browsers"] if b["key"] == key)


def item(report, item_id):
    for b in report["browsers"]:
        for profile in b["profiles"]:
            for entry in profile["items"]:
                if entry["id"] == item_id:
                    return entry
    for entry in report["desktop"] + report["cli"]:
        if entry["id"] == item_id:
            return entry
    return None


SITE = "IndexedDB/https_claude.ai_0.indexeddb.leveldb"
PROFILE = ".config/google-chrome/Default"

# ---- the report's shape and order ----------------------------------------------------------------
home = Home()
report = home.scan()
check(list(report) == ["default_browser", "browsers", "desktop", "cli", "records"], f"report keys {list(report)}")
check([b["key"] for b in report["browsers"]] == ["chrome", "edge"], f"browsers {report['browsers']}")
check([e["id"] for e in report["desktop"]] == ["d:" + f for f in (
    "registered install data cache config logs other registry shortcuts webapp crash installers residue".split())],
    f"desktop rows {[e['id'] for e in report['desktop']]}")
check([e["id"] for e in report["cli"]] == ["c:" + f for f in (
    "native npm winget bundled managed ide config state credentials sessions cache plugins env".split())],
    f"cli rows {[e['id'] for e in report['cli']]}")
check(all(e["status"] == "missing" for e in report["desktop"] + report["cli"]),
      f"an empty home has nothing {report['desktop'] + report['cli']}")
check(list(item(report, "d:installers")) == ["id", "field", "status", "open", "clear", "optional", "opt_in"],
      f"item keys {item(report, 'd:installers')}")
check(report["records"] is False and report["default_browser"] is None, f"no records, no default {report}")

# The default browser from mimeapps.list: Edge leads, Chrome follows.
home.write(".config/mimeapps.list", "[Default Applications]\nx-scheme-handler/https=microsoft-edge.desktop;\n")
report = home.scan()
check([(b["key"], b["default"]) for b in report["browsers"]] == [("edge", True), ("chrome", False)],
      f"edge as default {report['browsers']}")
check(report["default_browser"] == {"name": "Edge", "supported": True}, f"{report['default_browser']}")
home.write(".config/mimeapps.list", "[Default Applications]\nx-scheme-handler/http=other.desktop\n")
home.write(".local/share/applications/other.desktop", "[Desktop Entry]\nName=Other Browser\n")
report = home.scan()
check(report["default_browser"] == {"name": "Other Browser", "supported": False}, f"{report['default_browser']}")
check([b["key"] for b in report["browsers"]] == ["chrome", "edge"], f"unsupported default {report['browsers']}")
home.close()

# ---- a profile's site data, directly and through a link --------------------------------------------
home = Home()
os.makedirs(home.path(f"{PROFILE}/{SITE}"))
home.write(f"{PROFILE}/{SITE}/000003.log", "12345")
report = home.scan()
site = item(report, "b:chrome:Default:site")
check(browser(report, "chrome")["state"] == "found", f"chrome found {browser(report, 'chrome')}")
check(site is not None and site["status"] == "found" and site["clear"] is True and site["size"] == 5,
      f"the site item is found {site}")
shutil.move(home.path(PROFILE), home.path("elsewhere"))
os.makedirs(home.path(PROFILE))
os.symlink(home.path("elsewhere/IndexedDB"), home.path(f"{PROFILE}/IndexedDB"))
site = item(home.scan(), "b:chrome:Default:site")
check(site["status"] == "unknown" and site["clear"] is False, f"behind a link the site item is unknown {site}")
# A profile folder that is itself a link is not listed, and the browser's state is unknown.
shutil.rmtree(home.path(PROFILE))
os.symlink(home.path("elsewhere"), home.path(PROFILE))
state = browser(home.scan(), "chrome")
check(state["state"] == "unknown" and state["profiles"] == [], f"a linked profile {state}")
home.close()

# ---- a crowded user-data folder ----------------------------------------------------------------------
home = Home()
chrome = home.path(".config/google-chrome")
for i in range(300):
    os.makedirs(os.path.join(chrome, f"Profile {i}"))
order = os.listdir(chrome)
report = home.scan()
state = browser(report, "chrome")
check(state["state"] == "unknown", f"300 entries make the state unknown {state['state']}")
check([p["name"] for p in state["profiles"]] == order[:256], "the profiles among the first 256 entries")
home.close()

# ---- a running owner blocks the whole run -------------------------------------------------------------
home = Home()
os.makedirs(home.path(f"{PROFILE}/Cache"))
home.write(f"{PROFILE}/Cache/data_0")
fake = home.path("bin/chrome")
os.makedirs(os.path.dirname(fake))
shutil.copy(FAKE_CHROME, fake)
runner = subprocess.Popen([fake], env=dict(home.env, FAKE_CHROME_LOG=home.path("fake.log")))
try:
    deadline = time.time() + 10
    while not os.path.exists(home.path("fake.log")) and time.time() < deadline:
        time.sleep(0.05)
    reply = home.clean(["b:chrome:Default:cache"])
finally:
    runner.kill()
    runner.wait()
check(reply["blocked"] == ["Chrome"] and reply["cleared"] == [] and reply["failed"] == [] and reply["backup"] is False,
      f"blocked by Chrome {reply['blocked']} {reply['cleared']}")
check(os.path.exists(home.path(f"{PROFILE}/Cache/data_0")), "nothing moved while Chrome runs")
check("size" not in item(reply["report"], "b:chrome:Default:cache"), "the refused run's report has no sizes")
check(home.records() is None, "a refused run is not recorded")
home.close()

# ---- a file to the trash, with its record --------------------------------------------------------------
home = Home()
settings = home.write(".claude/settings.json", "{}")
home.write(".claude/history.jsonl", "keep")
reply = home.clean(["c:config", "x"], {"c:config": "CLI · 用户设置文件"})
check(reply["cleared"] == ["c:config"], f"cleared {reply['cleared']}")
check(reply["failed"] == [{"id": "x", "reason": "missing"}], f"failed {reply['failed']}")
check(list(reply) == ["report", "blocked", "cleared", "failed", "backup"], f"reply keys {list(reply)}")
trashed = home.path(".local/share/Trash/files/settings.json")
info = home.path(".local/share/Trash/info/settings.json.trashinfo")
check(not os.path.exists(settings) and os.path.exists(trashed), "the file is in the trash")
with open(info, encoding="utf-8") as f:
    lines = f.read().splitlines()
check(lines[0] == "[Trash Info]" and lines[1] == "Path=" + settings and lines[2].startswith("DeletionDate="),
      f"trash record {lines}")
log = home.records()
check(log is not None and log.endswith("\r\n"), f"records.log {log!r}")
lines = log.split("\r\n")
check(lines[0].endswith(" 已清除 1 项，1 项未清除") and lines[1] == "  已清除 CLI · 用户设置文件"
      and lines[2] == "  未清除 x（已不存在）", f"record lines {lines}")
check(item(reply["report"], "c:config")["status"] == "missing" and reply["report"]["records"] is True,
      f"the report after {item(reply['report'], 'c:config')}")
# A second file of the same name never replaces the first in the trash.
home.write(".claude/settings.json", "second")
home.clean(["c:config"])
with open(trashed) as f:
    first = f.read()
with open(home.path(".local/share/Trash/files/settings.json.2")) as f:
    second = f.read()
check(first == "{}" and second == "second", f"both copies kept {first!r} {second!r}")
check(os.path.exists(home.path(".local/share/Trash/info/settings.json.2.trashinfo")), "the second record")
home.close()

# ---- environment values backed up, then deleted -------------------------------------------------------
home = Home()
home.registry("set", "HKCU", "Environment", "CLAUDE_X", json.dumps(["a\nb", 1]))
home.registry("set", "HKCU", "Environment", "claude_y", json.dumps([1, 4]))
home.registry("set", "HKCU", "Environment", "PATH", json.dumps(["/bin", 2]))
env_item = item(home.scan(), "c:env")
check(env_item["status"] == "found" and env_item["detail"] == "CLAUDE_X、claude_y" and env_item["open"] is True,
      f"the env item {env_item}")
reply = home.clean(["c:env"])
check(reply["cleared"] == ["c:env"] and reply["backup"] is True, f"env cleared {reply['cleared']} {reply['backup']}")
backups = sorted(glob.glob(os.path.join(home.data, "backups", "local-claude", "registry-*.reg")))
check(len(backups) == 1, f"one backup {backups}")
with open(backups[0], "rb") as f:
    raw = f.read()
check(raw.startswith(b"\xff\xfe"), "the backup starts with the byte-order mark")
text = raw[2:].decode("utf-16-le")
check(text.startswith("Windows Registry Editor Version 5.00\r\n"), f"backup header {text[:60]!r}")
check('"CLAUDE_X"=hex(1):61,00,0a,00,62,00\r\n' in text and '"claude_y"=dword:00000001\r\n' in text,
      f"value lines {text!r}")
check("[HKEY_CURRENT_USER\\Environment]" in text and "PATH" not in text, f"only the traces {text!r}")
check(home.registry("get", "HKCU", "Environment", "CLAUDE_X") == "null"
      and home.registry("get", "HKCU", "Environment", "claude_y") == "null"
      and home.registry("get", "HKCU", "Environment", "PATH") != "null", "the traces are gone, PATH stays")
check(os.path.basename(backups[0]) in home.records().split("\r\n")[0], f"the record names the backup {home.records()!r}")
# Two runs within a second keep both backups.
for name in ("CLAUDE_A", "CLAUDE_B"):
    home.registry("set", "HKCU", "Environment", name, json.dumps(["v", 1]))
    home.clean(["c:env"])
backups = sorted(glob.glob(os.path.join(home.data, "backups", "local-claude", "registry-*.reg")))
check(len(backups) == 3, f"every run keeps its backup {backups}")
names = [line.split("；注册表备份 ")[-1] for line in home.records().split("\r\n") if "注册表备份" in line]
check(sorted(names) == sorted(os.path.basename(b) for b in backups), f"each record names its own file {names}")
home.close()

# ---- a value the backup cannot hold stops the deletion ----------------------------------------------------
home = Home()
home.registry("set", "HKCU", "Environment", "CLAUDE_X", json.dumps(["a", 1]))
home.registry("set-raw", "HKCU", "Environment", "CLAUDE_Z", "12", "0011")
reply = home.clean(["c:env"])
check(reply["failed"] == [{"id": "c:env", "reason": "backup"}] and reply["backup"] is False, f"backup failed {reply}")
check(home.registry("get", "HKCU", "Environment", "CLAUDE_X") != "null", "nothing deleted without a backup")
check(glob.glob(os.path.join(home.data, "backups", "local-claude", "*.reg")) == [], "no backup file")
check("  未清除 c:env（注册表备份失败）" in home.records(), f"record {home.records()!r}")
home.close()

# ---- the helpers through tarvel-clients session ---------------------------------------------------------------
commands = [
    {"op": "utf16le_bytes", "text": "--app-id="},
    {"op": "utf16le_bytes", "text": "😀"},
    {"op": "known_browser_name", "key": "firefox"},
    {"op": "known_browser_name", "key": "Chrome"},
    {"op": "format_reg_value_line", "name": "", "type": 1, "data": "61006200"},
    {"op": "format_reg_value_line", "name": 'a"b\\c', "type": 11, "data": "0100000000000000"},
    {"op": "format_reg_value_line", "name": "n", "type": 2, "data": "250000000000"},
    {"op": "format_reg_value_line", "name": "n", "type": 3, "data": "00ff"},
    {"op": "format_reg_value_line", "name": "n", "type": 4, "data": "010203"},
    {"op": "format_reg_value_line", "name": "n", "type": 12, "data": ""},
    {"op": "is_cleanable_registry_location", "trace": {"key": "SOFTWARE\\CLASSES\\CLAUDE"}},
    {"op": "is_cleanable_registry_location",
     "trace": {"key": "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\A\\B"}},
    {"op": "is_cleanable_registry_location", "trace": {"key": "Environment", "name": "CLAUDE_X"}},
    {"op": "is_cleanable_registry_location", "trace": {"key": "Environment", "name": ""}},
    {"op": "path_status", "base": None, "relative": "a", "directory": True},
]
done = subprocess.run([CLIENTS, "session"], input="".join(json.dumps(c) + "\n" for c in commands).encode(),
                      capture_output=True, timeout=60)
answers = [json.loads(line) for line in done.stdout.decode().splitlines()]
values = [a.get("value") for a in answers]
check(values[0] == [0x2D, 0, 0x2D, 0, 0x61, 0, 0x70, 0, 0x70, 0, 0x2D, 0, 0x69, 0, 0x64, 0, 0x3D, 0], f"{values[0]}")
check(values[1] == [0x3D, 0xD8, 0x00, 0xDE], f"a surrogate pair {values[1]}")
check(values[2] == {"key": "firefox", "name": "Firefox", "data_folder": ".mozilla/firefox", "processes": ["firefox"],
                    "base": "user_profile", "firefox": True}, f"{values[2]}")
check(answers[3]["ok"] is False and answers[3]["error"] == "known browser", f"{answers[3]}")
check(values[4:10] == ['@="ab"', '"a\\"b\\\\c"=hex(b):01,00,00,00,00,00,00,00', '"n"=hex(2):25,00', '"n"=hex:00,ff',
                       '"n"=hex(4):01,02,03', None], f"value lines {values[4:10]}")
check(values[10:15] == [True, False, True, False, "unknown"], f"locations and probes {values[10:15]}")

if failures:
    sys.exit(1)
print("ok")
