#!/usr/bin/python3
"""The real window, asset protocol and page bridge, driven through tarvel-shell-harness.

usage: harness_check.py HARNESS PAGES_DIR DIST_DIR
Without a display it runs itself again under xvfb-run with a session bus.
"""
import hashlib
import json
import os
import queue
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from gui_helpers import alert_texts  # noqa: E402

HARNESS, PAGES, DIST = sys.argv[1:4] if len(sys.argv) >= 4 else (None, None, None)


def read_proc(pid, name):
    try:
        with open("/proc/%d/%s" % (pid, name), "rb") as f:
            return f.read().decode("utf-8", "replace").strip("\n")
    except OSError:
        return ""


def children(parent):
    """Every process below parent."""
    tree = {}
    for name in os.listdir("/proc"):
        if name.isdigit():
            stat = read_proc(int(name), "stat")
            if stat:
                tree.setdefault(int(stat[stat.rfind(")") + 2:].split()[1]), []).append(int(name))
    found, todo = [], [parent]
    while todo:
        for child in tree.get(todo.pop(), []):
            found.append(child)
            todo.append(child)
    return found


class Harness:
    def __init__(self, *args):
        self.proc = subprocess.Popen([HARNESS, "--page-dir", PAGES, *args], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True, bufsize=1)
        self.events = queue.Queue()
        self.seen = []
        threading.Thread(target=self._read, daemon=True).start()
        self.next_id = 0

    def _read(self):
        for line in self.proc.stdout:
            self.events.put((time.monotonic(), json.loads(line)))

    def wait_for(self, predicate, timeout=10):
        deadline = time.monotonic() + timeout
        for at, event in self.seen:
            if predicate(event):
                return event
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError("no such event; seen: %r" % [e for _, e in self.seen])
            try:
                at, event = self.events.get(timeout=left)
            except queue.Empty:
                continue
            self.seen.append((at, event))
            if predicate(event):
                return event

    def drain(self, seconds):
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            try:
                self.seen.append(self.events.get(timeout=max(0.01, end - time.monotonic())))
            except queue.Empty:
                pass
        return [e for _, e in self.seen]

    def send(self, line):
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()

    def eval(self, body, timeout=10):
        self.next_id += 1
        eid = str(self.next_id)
        self.send("eval %s %s" % (eid, " ".join(body.split("\n"))))
        event = self.wait_for(lambda e: e["event"] == "eval" and e["id"] == eid, timeout)
        if not event["ok"]:
            raise AssertionError("eval failed: %s" % event.get("error"))
        return event["value"]

    def loaded(self):
        return self.wait_for(lambda e: e["event"] == "loaded")

    def close(self):
        try:
            self.send("quit")
        except BrokenPipeError:
            pass
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.proc.stdin.close()
        self.proc.stdout.close()


class BridgeTest(unittest.TestCase):
    def setUp(self):
        self.h = Harness("--open", "/test/bridge.html")
        self.h.loaded()

    def tearDown(self):
        self.h.close()

    def events(self, kind):
        return [e for _, e in self.h.seen if e["event"] == kind]

    def test_commands_reach_the_backend(self):
        reply = self.h.eval("return await tarvel.call('x')")
        self.assertEqual(json.dumps(reply), '{"ok": true, "value": {"action": "x", "payload": null}}')
        self.assertEqual(self.h.eval("return await tarvel.call('保存', {a: [1, '中']})"),
                         {"ok": True, "value": {"action": "保存", "payload": {"a": [1, "中"]}}})
        snapshot = self.h.eval("return await tarvel.snapshot()")
        self.assertEqual(snapshot, {"config_revision": 0, "ui_build": "4491821f36", "version": "0.15.45"})
        self.h.eval("return await tarvel.snapshot(4, 'x')")
        self.assertEqual([e["revisions"] for e in self.events("snapshot")], [[], [4, "x"]])
        self.assertEqual([(e["action"], e["payload"]) for e in self.events("call")],
                         [("x", None), ("保存", {"a": [1, "中"]})])
        self.assertIs(self.h.eval("return await tarvel.windowHidden()"), False)
        rejected = self.h.eval("try { await tarvel.call(5); return 'resolved' } catch (e) { return String(e.message) }")
        self.assertIn("invalid args `action` for command `call`", rejected)

    def test_slow_call_holds_up_no_snapshot(self):
        took = self.h.eval("""
            const start = performance.now();
            const slow = tarvel.call('sleep', {ms: 3000});
            await tarvel.snapshot();
            const snapshotTook = performance.now() - start;
            await slow;
            return [snapshotTook, performance.now() - start];""")
        self.assertLess(took[0], 1000)
        self.assertGreaterEqual(took[1], 3000)

    def test_page_events_arrive_unchanged(self):
        self.h.eval("""window.got = []; window.addEventListener('tarvel-check-progress', e => window.got.push(e.detail));
                       return 1""")
        detail = '{"id":"a","update":"</script>中"}'
        self.h.send("emit tarvel-check-progress " + detail)
        posted = self.h.wait_for(lambda e: e["event"] == "posted")
        self.assertNotIn("<", posted["script"])
        deadline = time.monotonic() + 5
        while time.monotonic() < deadline:
            got = self.h.eval("return window.got")
            if got:
                break
            time.sleep(0.1)
        self.assertEqual(got, [json.loads(detail)])

    def test_messages_without_the_key_reach_no_command(self):
        answer = self.h.eval("""
            try {
              await window.webkit.messageHandlers.tarvel.postMessage({cmd: 'call', args: {action: 'sneak', payload: null}});
              return 'resolved';
            } catch (e) { return 'rejected: ' + e.message }""")
        self.assertTrue(answer.startswith("rejected"), answer)
        self.h.drain(0.5)
        self.assertEqual(self.events("call"), [])

    def test_navigation_off_the_page_origin_is_refused(self):
        self.h.eval("location.href = 'https://example.com/'; return 1")
        event = self.h.wait_for(lambda e: e["event"] == "navigation" and e["uri"] == "https://example.com/")
        self.assertFalse(event["allowed"])
        self.h.eval("window.open('https://example.com/popup'); return 1")
        self.h.drain(0.5)
        self.assertEqual(self.h.eval("return location.href"), "tarvel://localhost/test/bridge.html")

    def test_policy_blocks_inline_scripts_and_runs_external_ones(self):
        self.assertEqual(self.h.eval("return [window.externalRan === true, window.inlineRan === true]"), [True, False])
        event = self.h.wait_for(lambda e: e["event"] == "csp")
        self.assertEqual(event["directive"], "script-src")

    def test_the_view_offers_none_of_the_browser_features_the_page_never_uses(self):
        # WebGL, Web Audio, capture and media playback are off; the page's own script, storage
        # and canvas still work.
        found = self.h.eval("""
            const canvas = document.createElement('canvas');
            localStorage.setItem('k', 'v');
            return {webgl: canvas.getContext('webgl') === null && canvas.getContext('webgl2') === null,
                    canvas2d: document.createElement('canvas').getContext('2d') !== null,
                    audio: typeof AudioContext, capture: typeof navigator.mediaDevices,
                    storage: localStorage.getItem('k')}""")
        self.assertEqual(found, {"webgl": True, "canvas2d": True, "audio": "undefined", "capture": "undefined",
                                 "storage": "v"})
        # The page's script runs without the JIT in the web process that draws it.
        web = [pid for pid in children(self.h.proc.pid) if read_proc(pid, "comm").startswith("WebKitWebProces")]
        self.assertTrue(web)
        for pid in web:
            self.assertIn("JSC_useJIT=0", read_proc(pid, "environ").split("\0"))

    def test_page_files_are_served_as_built(self):
        files = []
        for root, _, names in os.walk(DIST):
            for name in names:
                path = os.path.join(root, name)
                files.append((os.path.relpath(path, DIST).replace(os.sep, "/"), path))
        self.assertGreaterEqual(len(files), 6)
        for relative, path in files:
            with open(path, "rb") as f:
                expected = hashlib.sha256(f.read()).hexdigest()
            served = self.h.eval("""
                const r = await fetch('tarvel://localhost/%s');
                const d = await crypto.subtle.digest('SHA-256', await r.arrayBuffer());
                return [r.status, [...new Uint8Array(d)].map(b => b.toString(16).padStart(2, '0')).join('')]""" % relative)
            self.assertEqual(served, [200, expected], relative)
        self.assertEqual(json.dumps(self.h.eval("return await (await fetch('/build.json')).json()")),
                         '{"build": "4491821f36"}')
        missing = self.h.eval("try { await fetch('/assets/missing.js'); return 'resolved' } catch (e) { return 'rejected' }")
        self.assertEqual(missing, "rejected")


class HiddenTest(unittest.TestCase):
    def test_window_hidden_is_true_only_when_started_hidden(self):
        h = Harness("--hidden", "--open", "/test/bridge.html")
        try:
            h.loaded()
            self.assertIs(h.eval("return await tarvel.windowHidden()"), True)
        finally:
            h.close()


class MountReportTest(unittest.TestCase):
    def test_ready_page_reports_once_soon(self):
        h = Harness("--open", "/test/ready.html")
        try:
            # Timed from the load, not from the start, which a loaded machine slows down.
            h.loaded()
            loaded_at = time.monotonic()
            event = h.wait_for(lambda e: e["event"] == "ui_mounted", timeout=2)
            self.assertLess(time.monotonic() - loaded_at, 2.5)
            self.assertEqual(event, {"event": "ui_mounted", "ready": True, "ui": "4491821f36",
                                     "version": "Tarvel 0.15.45 · Linux"})
            self.assertEqual(len([e for e in h.drain(1) if e["event"] == "ui_mounted"]), 1)
        finally:
            h.close()

    def test_mount_record_names_this_release_only(self):
        for page, want in (("ready", True), ("preview", False)):
            with self.subTest(page=page):
                home = tempfile.mkdtemp(prefix="tarvel-harness-home-")
                h = Harness("--open", "/test/%s.html" % page, "--home", home)
                try:
                    h.wait_for(lambda e: e["event"] == "mount_task_done", timeout=20)
                    record = os.path.join(home, "run", "desktop-ui.json")
                    if not want:
                        self.assertFalse(os.path.exists(record))
                        continue
                    with open(record, encoding="utf-8") as f:
                        text = f.read()
                    expected = {"pid": h.proc.pid, "version": "0.15.45", "expected_ui": "4491821f36",
                                "loaded_ui": "4491821f36", "matched": True, "ready_version": "0.15.45"}
                    self.assertEqual(text, json.dumps(expected, ensure_ascii=False))
                finally:
                    h.close()
                    shutil.rmtree(home, ignore_errors=True)

    def test_never_ready_page_reports_once_after_twenty_seconds(self):
        h = Harness("--open", "/test/never.html")
        try:
            h.loaded()
            start = time.monotonic()
            event = h.wait_for(lambda e: e["event"] == "ui_mounted", timeout=25)
            waited = time.monotonic() - start
            self.assertTrue(19 <= waited <= 23, waited)
            self.assertEqual(event, {"event": "ui_mounted", "ready": False, "ui": None, "version": ""})
            self.assertEqual(len([e for e in h.drain(1) if e["event"] == "ui_mounted"]), 1)
        finally:
            h.close()


def windows_named(pid, name, timeout):
    deadline = time.monotonic() + timeout
    while True:
        found = subprocess.run(["xdotool", "search", "--onlyvisible", "--pid", str(pid), "--name", name],
                               capture_output=True, text=True).stdout.split()
        if found or time.monotonic() >= deadline:
            return found
        time.sleep(0.2)


def eventually(predicate, timeout=15):
    deadline = time.monotonic() + timeout
    while not predicate() and time.monotonic() < deadline:
        time.sleep(0.2)
    return predicate()


def press(window, *keys):
    subprocess.run(["xdotool", "windowfocus", "--sync", window], check=True)
    time.sleep(0.3)
    subprocess.run(["xdotool", "key", *keys], check=True)


class WindowHostTest(unittest.TestCase):
    """The window host's message box and file dialogs, driven through the harness."""

    def setUp(self):
        self.h = Harness("--open", "/test/bridge.html")
        self.h.loaded()

    def tearDown(self):
        self.h.close()

    def test_one_message_box_at_a_time(self):
        self.h.send("message 第一条")
        self.h.send("message 第二条")
        self.assertTrue(eventually(lambda: alert_texts(self.h.proc.pid)), "no box")
        time.sleep(1)
        alerts = alert_texts(self.h.proc.pid)
        self.assertEqual(len(alerts), 1, alerts)
        self.assertIn("第一条", alerts[0])
        box = windows_named(self.h.proc.pid, "^Tarvel$", timeout=5)
        press(box[0], "Return")
        self.assertTrue(eventually(lambda: not alert_texts(self.h.proc.pid)), "the box stayed")
        # Once it is closed, the next request shows a new one.
        self.h.send("message 第三条")
        self.assertTrue(eventually(lambda: any("第三条" in a for a in alert_texts(self.h.proc.pid))))

    def test_open_dialog_answers_the_typed_path_or_null(self):
        folder = tempfile.mkdtemp(prefix="tarvel-dialog-")
        chosen = os.path.join(folder, "export.json")
        with open(chosen, "w") as f:
            f.write("{}")
        request = json.dumps({"filters": [{"name": "Tarvel 配置", "extensions": ["json"]}], "title": "导入配置",
                              "file_name": None, "start_folder": folder}, ensure_ascii=False)
        try:
            self.h.send("dialog open " + request)
            dialog = windows_named(self.h.proc.pid, "^导入配置$", timeout=20)
            self.assertTrue(dialog, "no dialog")
            press(dialog[0], "ctrl+l")
            subprocess.run(["xdotool", "type", "--delay", "20", chosen], check=True)
            time.sleep(0.5)
            subprocess.run(["xdotool", "key", "Return"], check=True)
            answer = self.h.wait_for(lambda e: e["event"] == "dialog", timeout=20)
            self.assertEqual(answer, {"event": "dialog", "path": chosen})

            self.h.seen.clear()
            self.h.send("dialog open " + request)
            dialog = windows_named(self.h.proc.pid, "^导入配置$", timeout=20)
            self.assertTrue(dialog, "no dialog")
            press(dialog[0], "Escape")
            answer = self.h.wait_for(lambda e: e["event"] == "dialog", timeout=20)
            self.assertEqual(answer, {"event": "dialog", "path": None})
        finally:
            shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    if not os.environ.get("DISPLAY"):
        os.execvp("xvfb-run", ["xvfb-run", "-a", "-s", "-screen 0 1280x900x24", "dbus-run-session",
                               sys.executable, *sys.argv])
    unittest.main(argv=[sys.argv[0]] + sys.argv[4:], verbosity=2)
