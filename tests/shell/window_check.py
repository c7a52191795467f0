#!/usr/bin/python3
"""The staged Tarvel's main window on an X display, and scripts/run on a machine without one.

usage: window_check.py SOURCE_DIR BUILD_DIR
Without a display the window tests run themselves again under xvfb-run with a session bus.
"""
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from gui_helpers import TrayWatcher, box_texts, request_close  # noqa: E402

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "helpers"))
from proc_environ import pids_with_environment  # noqa: E402

SOURCE, BUILD = sys.argv[1:3] if len(sys.argv) >= 3 else (None, None)
TITLE = "Tarvel 0.15.45 · 链路工作台"


def tarvel_pids(home):
    """Running Tarvel processes whose environment names `home` as the data folder."""
    found = []
    for pid in pids_with_environment("TARVEL_HOME=" + home):
        try:
            with open("/proc/%d/cmdline" % pid, "rb") as f:
                cmd = f.read()
        except OSError:
            continue
        if cmd.split(b"\0")[0].endswith(b"/Tarvel"):
            found.append(pid)
    return found


def search(pid, visible=True, timeout=30):
    args = ["xdotool", "search", "--all"] + (["--onlyvisible"] if visible else []) + ["--pid", str(pid), "--name", TITLE]
    deadline = time.monotonic() + timeout
    while True:
        out = subprocess.run(args, capture_output=True, text=True).stdout.split()
        if out or time.monotonic() >= deadline:
            return out
        time.sleep(0.2)


class WindowTest(unittest.TestCase):
    def start(self, *args):
        self.home = tempfile.mkdtemp(prefix="tarvel-window-")
        env = dict(os.environ, TARVEL_HOME=self.home)
        return subprocess.Popen([os.path.join(BUILD, "stage", "Tarvel"), *args], env=env,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def stop(self, proc):
        proc.send_signal(signal.SIGTERM)
        return proc.wait(timeout=15)

    def test_main_window_size_hints_and_class(self):
        proc = self.start()
        try:
            windows = search(proc.pid)
            self.assertEqual(len(windows), 1, windows)
            info = subprocess.run(["xwininfo", "-id", windows[0]], capture_output=True, text=True).stdout
            size = (re.search(r"Width: (\d+)", info).group(1), re.search(r"Height: (\d+)", info).group(1))
            self.assertEqual(size, ("1200", "820"))
            props = subprocess.run(["xprop", "-id", windows[0]], capture_output=True, text=True).stdout
            self.assertIn("program specified minimum size: 920 by 640", props)
            self.assertRegex(props, r'WM_CLASS\(STRING\) = "com\.tarvel\.desktop", ')
        finally:
            self.assertEqual(self.stop(proc), 0)

    def test_tray_start_shows_no_window(self):
        proc = self.start("--tray")
        try:
            self.assertTrue(search(proc.pid, visible=False), "the window is not even realized")
            self.assertEqual(search(proc.pid, timeout=3), [])
        finally:
            self.assertEqual(self.stop(proc), 0)

SECOND_LINES = ("Tarvel 已在运行。关闭窗口会留在托盘，不会重新加载新版。\n"
                "请在旧窗口的更新提示中选择「更新」，或从「设置」退出后重试。\n")


def wait_for(predicate, timeout=15):
    deadline = time.monotonic() + timeout
    while not predicate() and time.monotonic() < deadline:
        time.sleep(0.1)
    return predicate()


def read_text(path):
    try:
        with open(path, encoding="utf-8") as f:
            return f.read()
    except FileNotFoundError:
        return None


class StagedCase(unittest.TestCase):
    """A test over the staged Tarvel with a data folder of its own, every process ended after."""
    prefix = "tarvel-staged-"
    program = os.path.join(BUILD, "stage", "Tarvel") if BUILD else None

    def setUp(self):
        self.home = tempfile.mkdtemp(prefix=self.prefix)
        self.procs = []

    def tearDown(self):
        for proc in self.procs:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
        for pid in tarvel_pids(self.home):
            os.kill(pid, signal.SIGKILL)
        shutil.rmtree(self.home, ignore_errors=True)

    def launch(self, *args, stdout=subprocess.DEVNULL, env=None, **kwargs):
        proc = subprocess.Popen([self.program, *args], env=dict(os.environ, TARVEL_HOME=self.home, **(env or {})),
                                stdout=stdout, stderr=subprocess.DEVNULL, **kwargs)
        self.procs.append(proc)
        return proc


class InstanceTest(StagedCase):
    """One instance per session, and what a start and a quit leave in the data folder."""
    prefix = "tarvel-instance-"

    def launch(self, *args):
        return super().launch(*args, stdout=subprocess.PIPE, text=True)

    def first(self, *args):
        proc = self.launch(*args)
        self.assertTrue(search(proc.pid, visible=False), "the first instance made no window")
        return proc

    def second(self, *args):
        started = time.monotonic()
        proc = self.launch(*args)
        out, _ = proc.communicate(timeout=30)
        return proc.returncode, out, time.monotonic() - started

    def quit(self, proc):
        proc.send_signal(signal.SIGTERM)
        self.assertEqual(proc.wait(timeout=15), 0)

    def test_second_start_brings_the_running_window_forward(self):
        a = self.first("--tray")
        self.assertEqual(search(a.pid, timeout=1), [])
        code, out, took = self.second()
        self.assertEqual((code, out), (2, SECOND_LINES))
        # Well below the 15 s a start that waits for the lock would take.
        self.assertLess(took, 10.0)
        self.assertTrue(search(a.pid, timeout=15), "the running window stayed hidden")
        self.quit(a)

    def test_second_start_brings_forward_the_lock_holders_window_not_a_namesake(self):
        # Another program's window with the very title, older on the display than ours.
        decoy = subprocess.Popen(["/usr/bin/python3", "-c", "import sys, tkinter\nroot = tkinter.Tk()\n"
                                  "root.title(sys.argv[1])\nroot.mainloop()\n", TITLE],
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.procs.append(decoy)
        # xdotool matches the Latin-1 WM_NAME that Tk writes beside the UTF-8 title.
        named = ["xdotool", "search", "--onlyvisible", "--name", "^Tarvel "]
        self.assertTrue(wait_for(lambda: subprocess.run(named, capture_output=True).stdout.split()),
                        "the namesake window shows")
        a = self.first("--tray")
        code, out, _ = self.second()
        self.assertEqual((code, out), (2, SECOND_LINES))
        self.assertTrue(search(a.pid, timeout=15), "the lock holder's window stayed hidden")
        self.quit(a)

    def test_recovering_second_start_leaves_the_window_hidden_and_restart_waits(self):
        a = self.first("--tray")
        code, out, took = self.second("--recover")
        self.assertEqual((code, out), (2, SECOND_LINES))
        self.assertEqual(search(a.pid, timeout=1), [])
        code, out, took = self.second("--restart", "--tray")
        self.assertEqual((code, out), (2, SECOND_LINES))
        self.assertTrue(14.5 <= took <= 17, took)
        # A successor that outlives its predecessor's quit takes over.
        b = self.launch("--restart")
        time.sleep(2)
        self.quit(a)
        self.assertTrue(search(b.pid, timeout=20), "the successor shows no window")
        self.quit(b)

    def test_kill_leaves_marker_and_next_start_cleans_up(self):
        run = os.path.join(self.home, "run")
        marker = os.path.join(run, "session.json")
        a = self.first("--tray")
        self.assertTrue(wait_for(lambda: read_text(marker) is not None))
        a.kill()
        a.wait()
        # The restart registration keeps nothing here: the marker is all a killed run leaves.
        self.assertEqual(os.listdir(run), ["session.json"])

        # Cores an earlier run left: two in our folders, one elsewhere, one copy of the core.
        scratch = tempfile.mkdtemp(prefix="tarvel-cores-")
        config = os.path.join(scratch, "c.yaml")
        with open(config, "w") as f:
            f.write("{}")
        copy = os.path.join(scratch, "mihomo")
        shutil.copy(os.path.join(BUILD, "stage", "core", "mihomo"), copy)
        staged = os.path.join(BUILD, "stage", "core", "mihomo")
        folders = {"old": os.path.join(run, "old"), "delay": os.path.join(scratch, "tarvel-delay-x"),
                   "elsewhere": os.path.join(scratch, "elsewhere"), "copy": os.path.join(run, "y")}
        for folder in folders.values():
            os.makedirs(folder)
        with open(os.path.join(run, "note.txt"), "w") as f:
            f.write("stays")
        cores = {name: subprocess.Popen([copy if name == "copy" else staged, "-d", folder, "-f", config],
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                 for name, folder in folders.items()}
        try:
            time.sleep(0.5)
            self.assertEqual([n for n, p in cores.items() if p.poll() is not None], [])
            b = self.first("--tray")
            log = os.path.join(self.home, "logs", "tarvel.log")
            self.assertTrue(wait_for(lambda: "上次 Tarvel 异常退出：原因未知" in (read_text(log) or "")))
            self.assertTrue(wait_for(lambda: cores["old"].poll() is not None and cores["delay"].poll() is not None))
            self.assertIsNone(cores["elsewhere"].poll())
            self.assertIsNone(cores["copy"].poll())
            text = read_text(log)
            self.assertRegex(text, r"INFO tarvel: Tarvel 0\.15\.45 启动 · Native · Linux-\S+ · 管理员=(True|False) · 数据目录=%s\n"
                             % re.escape(self.home))
            for name in ("old", "delay"):
                self.assertIn("WARNING tarvel.engine: 已结束上次残留的内核进程 %d" % cores[name].pid, text)
            self.assertEqual(sorted(os.listdir(run)), ["note.txt", "session.json"])
            self.assertRegex(read_text(marker), r'^\{"pid":%d,"started_ms":\d{13},"executable":"%s"\}$'
                             % (b.pid, re.escape(os.path.realpath(self.program))))
            self.quit(b)
            self.assertEqual(sorted(os.listdir(run)), ["note.txt"])
        finally:
            for proc in cores.values():
                if proc.poll() is None:
                    proc.kill()
                proc.wait()
            shutil.rmtree(scratch, ignore_errors=True)


def boxes(pid, timeout):
    """Visible top-level windows of `pid` titled exactly "Tarvel" (message boxes)."""
    deadline = time.monotonic() + timeout
    while True:
        found = subprocess.run(["xdotool", "search", "--onlyvisible", "--pid", str(pid), "--name", "^Tarvel$"],
                               capture_output=True, text=True).stdout.split()
        if found or time.monotonic() >= deadline:
            return found
        time.sleep(0.2)


def log_text(home):
    return read_text(os.path.join(home, "logs", "tarvel.log")) or ""


class StartupActionTest(StagedCase):
    """What a start from the command line was asked to do, through the real action entry."""
    prefix = "tarvel-startup-"

    def test_failed_login_start_shows_the_window(self):
        proc = self.launch("--autostart")
        self.assertTrue(search(proc.pid, visible=False), "no window was made")
        self.assertTrue(search(proc.pid, timeout=10), "the window stayed hidden")
        self.assertIn("WARNING tarvel.desktop: 桌面操作 start 失败：", log_text(self.home))
        proc.send_signal(signal.SIGTERM)
        self.assertEqual(proc.wait(timeout=15), 0)

    def test_elevated_tun_relaunch_shows_its_failure_unless_recovering(self):
        proc = self.launch("--tray-tun", "with-proxy")
        found = boxes(proc.pid, timeout=30)
        self.assertTrue(found, "no box")
        # The box carries the reply's error, which the action entry also logs.
        self.assertTrue(wait_for(lambda: "WARNING tarvel.desktop: 桌面操作 tray_mode 失败：" in log_text(self.home)))
        # Quitting while the box is up ends the process in order.
        proc.send_signal(signal.SIGTERM)
        self.assertEqual(proc.wait(timeout=15), 0)

        shutil.rmtree(self.home, ignore_errors=True)
        os.makedirs(self.home)
        proc = self.launch("--tray-tun", "with-proxy", "--recover")
        self.assertTrue(search(proc.pid, visible=False), "no window was made")
        self.assertTrue(wait_for(lambda: "桌面操作 tray_mode 失败：" in log_text(self.home), timeout=30))
        self.assertEqual(boxes(proc.pid, timeout=8), [])
        proc.send_signal(signal.SIGTERM)
        self.assertEqual(proc.wait(timeout=15), 0)


RECORD = ('{"pid": %d, "version": "0.15.45", "expected_ui": "4491821f36", "loaded_ui": "4491821f36", '
          '"matched": true, "ready_version": "0.15.45"}')


class MountRecordTest(StagedCase):
    """The record of the mounted page, and the update hand-over it completes."""
    prefix = "tarvel-mount-"

    def setUp(self):
        super().setUp()
        # HOME decides the update channel folder: a home of the test's own, beside the data.
        self.user_home = os.path.join(self.home, "user")
        self.channel = os.path.join(self.user_home, ".local", "share", "Tarvel", "updates", "commercial")
        os.makedirs(self.channel)
        self.record = os.path.join(self.home, "run", "desktop-ui.json")

    def launch(self, *args):
        return super().launch(*args, env={"HOME": self.user_home})

    def test_the_real_page_records_its_build(self):
        proc = self.launch()
        self.assertTrue(wait_for(lambda: read_text(self.record) is not None, timeout=120), "no record")
        self.assertEqual(read_text(self.record), RECORD % proc.pid)
        line = "INFO tarvel.shell: Mounted desktop UI: " + RECORD % proc.pid + "\n"
        self.assertTrue(wait_for(lambda: line in log_text(self.home)), log_text(self.home))
        proc.send_signal(signal.SIGTERM)
        self.assertEqual(proc.wait(timeout=15), 0)

    def test_update_hand_over_writes_the_marker_and_resumes_once(self):
        with open(os.path.join(self.channel, "job-abc-123.json"), "w") as f:
            f.write('{"version": "0.15.45", "from_version": "0.15.44"}')
        # A link at the marker's name: it is replaced, and the file it points to is left alone.
        target = os.path.join(self.home, "elsewhere.txt")
        with open(target, "w") as f:
            f.write("not yours")
        marker = os.path.join(self.channel, "ready-abc-123")
        os.symlink(target, marker)
        proc = self.launch("--update-ready", marker)
        self.assertTrue(wait_for(lambda: read_text(self.record) is not None, timeout=120),
                        "no record; exit %r; log:\n%s" % (proc.poll(), log_text(self.home)))
        self.assertEqual(read_text(self.record), RECORD % proc.pid)
        self.assertFalse(os.path.islink(marker))
        self.assertEqual(read_text(marker), "ready")
        self.assertEqual(read_text(target), "not yours")
        self.assertFalse(os.path.exists(marker + ".service"))
        # The after-update start runs once, and fails on an empty data folder.
        self.assertTrue(wait_for(lambda: "桌面操作 start 失败：" in log_text(self.home)))
        time.sleep(2)
        self.assertEqual(log_text(self.home).count("桌面操作 start 失败："), 1)
        self.assertTrue(search(proc.pid, timeout=5))
        proc.send_signal(signal.SIGTERM)
        self.assertEqual(proc.wait(timeout=15), 0)

    def test_invalid_marker_stops_the_start(self):
        proc = self.launch("--update-ready", os.path.join(self.channel, "ready-a_b"))
        found = boxes(proc.pid, timeout=30)
        self.assertEqual(len(found), 1, found)
        # A refused marker fails the service step like any other cause.
        self.assertIn("ERROR tarvel.shell: Tarvel TUN 服务未完成更新：无效的更新就绪标记。\n", log_text(self.home))
        box = "Tarvel TUN 服务未完成更新，无法启用这个桌面版本。无效的更新就绪标记。"
        self.assertTrue(wait_for(lambda: box in box_texts(proc.pid)), box_texts(proc.pid))
        self.assertIsNone(proc.poll(), "the start went on without an answer")
        self.assertEqual(search(proc.pid, visible=False, timeout=1), [], "a main window was made")
        subprocess.run(["xdotool", "windowfocus", "--sync", found[0]], check=True)
        time.sleep(0.3)
        subprocess.run(["xdotool", "key", "Return"], check=True)
        self.assertEqual(proc.wait(timeout=15), 1)
        self.assertEqual(os.listdir(self.channel), [])


WATCHER = None


def setUpModule():
    # A tray host for every test: without one a start hidden to the tray shows its window.
    global WATCHER
    WATCHER = TrayWatcher(os.path.join(BUILD, "stage", "tools", "tarvel-tray-watcher"))
    # Every data folder and scratch folder of the tests lies in one folder, removed at the end.
    tempfile.tempdir = tempfile.mkdtemp(prefix="tarvel-window-check-")


def tearDownModule():
    WATCHER.close()
    scratch, tempfile.tempdir = tempfile.tempdir, None
    shutil.rmtree(scratch, ignore_errors=True)


def popup_at(x, y):
    """Whether a mapped pop-up window (one no window manager places) has its corner at x, y."""
    tree = subprocess.run(["xwininfo", "-root", "-children"], capture_output=True, text=True).stdout
    for window in re.findall(r"^\s+(0x[0-9a-f]+) ", tree, re.M):
        attrs = subprocess.run(["xwininfo", "-id", window], capture_output=True, text=True).stdout
        if ("Absolute upper-left X:  %d\n" % x in attrs and "Absolute upper-left Y:  %d\n" % y in attrs
                and "Map State: IsViewable" in attrs and "Override Redirect State: yes" in attrs):
            return True
    return False


def labels(items):
    return [(i["label"], i["type"], i["toggle"], i["state"], i["enabled"], [s["label"] for s in i["submenu"]]
             if "submenu" in i else None) for i in items]


def item_id(menu, label):
    for item in menu:
        if item["label"] == label:
            return item["id"]
        if "submenu" in item:
            found = item_id(item["submenu"], label)
            if found is not None:
                return found
    return None


class TrayTest(StagedCase):
    """The tray icon and its menu through a status-notifier watcher on the session bus."""
    prefix = "tarvel-tray-"

    def setUp(self):
        super().setUp()
        WATCHER.drain_registered()

    def launch(self, *args, settings=None):
        if settings is not None:
            with open(os.path.join(self.home, "settings.json"), "w", encoding="utf-8") as f:
                f.write(settings)
        proc = super().launch(*args)
        WATCHER.wait_registered()
        return proc

    def menu(self):
        return WATCHER.command("menu")["menu"]

    def click(self, label):
        menu = self.menu()
        self.assertEqual(WATCHER.command("click %d" % item_id(menu, label)), {"clicked": item_id(menu, label)})

    def test_menu_rows_and_title(self):
        proc = self.launch("--tray")
        self.assertEqual(labels(self.menu()), [
            ("打开 Tarvel", "standard", "", -1, True, None),
            ("查看链路与出口", "standard", "", -1, True, None),
            ("", "separator", "", -1, True, None),
            ("系统代理", "standard", "checkmark", 0, True, None),
            ("切换链路", "standard", "", -1, False, []),
            ("TUN 模式", "standard", "checkmark", 0, True, None),
            ("", "separator", "", -1, True, None),
            ("重启", "standard", "", -1, True, None),
            ("退出", "standard", "", -1, True, None),
        ])
        self.assertEqual(WATCHER.command("title"), {"title": "Tarvel · 已停止"})
        # The host opens the menu itself only on the context click, and gives a left click
        # to the item's primary activation.
        with open(os.path.join(SOURCE, "desktop", "shell", "icons", "icon.png"), "rb") as f:
            header = f.read(24)
        width, height = int.from_bytes(header[16:20], "big"), int.from_bytes(header[20:24], "big")
        item = WATCHER.command("item")["item"]
        self.assertEqual({k: item[k] for k in ("ItemIsMenu", "Menu", "Id", "Category", "Status", "ToolTip", "IconPixmap")}, {
            "ItemIsMenu": False, "Menu": "/MenuBar", "Id": "tarvel", "Category": "ApplicationStatus", "Status": "Active",
            "ToolTip": ["", [], "Tarvel · 已停止", ""], "IconPixmap": [[width, height, width * height * 4]]})
        self.assertEqual(search(proc.pid, timeout=2), [])

    def test_the_watcher_owns_its_name_once(self):
        second = subprocess.run([os.path.join(BUILD, "stage", "tools", "tarvel-tray-watcher")], stdin=subprocess.DEVNULL,
                                capture_output=True, timeout=20)
        self.assertEqual(second.returncode, 1)
        host = subprocess.run(["gdbus", "call", "--session", "-d", "org.kde.StatusNotifierWatcher", "-o",
                               "/StatusNotifierWatcher", "-m", "org.freedesktop.DBus.Properties.Get",
                               "org.kde.StatusNotifierWatcher", "IsStatusNotifierHostRegistered"],
                              capture_output=True, text=True, timeout=20)
        self.assertEqual(host.stdout.strip(), "(<true>,)")

    def test_route_submenu_shows_the_names_and_the_system_proxy_route(self):
        self.launch("--tray", settings=json.dumps({
            "nodes": {}, "system_proxy_route": "中",
            "routes": [{"name": "A&B", "port": 7891}, {"name": "中", "port": 7892}, 5, {"name": "t\tx", "port": 7893}]}))
        # The tray refresh runs each second; the submenu is enabled while no action holds the slot.
        switch = {}
        deadline = time.monotonic() + 30
        while not switch.get("enabled") and time.monotonic() < deadline:
            switch = [i for i in self.menu() if i["label"] == "切换链路"][0]
            time.sleep(0.5)
        self.assertTrue(switch["enabled"], switch)
        self.assertEqual([(i["label"], i["toggle"], i["state"]) for i in switch["submenu"]],
                         [("A&B", "checkmark", 0), ("中", "checkmark", 1), ("t x", "checkmark", 0)])

    def test_items_and_activation_show_the_window_and_closing_hides_it(self):
        proc = self.launch("--tray")
        # A left click on the icon is the primary activation, a middle one the secondary.
        activations = {"primary": {"primary": True}, "activate": {"activated": True}}
        for how in ("打开 Tarvel", "查看链路与出口", "primary", "activate"):
            with self.subTest(how=how):
                self.assertEqual(search(proc.pid, timeout=2), [])
                if how in activations:
                    self.assertEqual(WATCHER.command(how), activations[how])
                else:
                    self.click(how)
                shown = search(proc.pid, timeout=30)
                self.assertTrue(shown, "the window stayed hidden")
                request_close(shown[0])
                self.assertTrue(wait_for(lambda: not search(proc.pid, timeout=0), timeout=30), "closing did not hide it")
                self.assertIsNone(proc.poll())

    def test_a_host_asking_for_the_context_menu_gets_the_menu_where_it_asks(self):
        proc = self.launch("--tray")
        # A host names the place; the pointer is moved there too, as a right click leaves it.
        subprocess.run(["xdotool", "mousemove", "300", "300"], check=True)
        self.assertEqual(WATCHER.command("context 300 300"), {"context": True})
        # Right after another test's windows went, the first pop-up now and then closes at
        # once (seen only with the display loaded); a user's second right click gets it.
        if not wait_for(lambda: popup_at(300, 300), timeout=5):
            self.assertEqual(WATCHER.command("context 300 300"), {"context": True})
        self.assertTrue(wait_for(lambda: popup_at(300, 300), timeout=10), "no menu at the place asked")
        # Its first row is "打开 Tarvel".
        subprocess.run(["xdotool", "mousemove", "330", "312", "click", "1"], check=True)
        self.assertTrue(search(proc.pid, timeout=30), "the menu's row did not show the window")
        self.assertFalse(popup_at(300, 300))

    def test_a_watcher_that_starts_again_gets_the_item_again(self):
        global WATCHER
        proc = self.launch("--tray")
        WATCHER.close()
        WATCHER = TrayWatcher(os.path.join(BUILD, "stage", "tools", "tarvel-tray-watcher"))
        self.assertEqual(WATCHER.wait_registered(),
                         {"bus": "org.kde.StatusNotifierItem-%d-1" % proc.pid, "path": "/StatusNotifierItem"})
        self.assertEqual(labels(self.menu())[0][0], "打开 Tarvel")
        self.assertEqual(WATCHER.command("primary"), {"primary": True})
        self.assertTrue(search(proc.pid, timeout=30), "the window stayed hidden")

    def test_quit_ends_in_order(self):
        proc = self.launch("--tray")
        self.click("退出")
        self.assertEqual(proc.wait(timeout=20), 0)
        self.assertFalse(os.path.exists(os.path.join(self.home, "run", "session.json")))

    def test_restart_starts_again_resuming_the_proxy(self):
        proc = self.launch("--tray")
        self.click("重启")
        self.assertEqual(proc.wait(timeout=20), 0)
        self.assertTrue(wait_for(lambda: tarvel_pids(self.home), timeout=20), "nothing started again")
        successor = tarvel_pids(self.home)[0]
        with open("/proc/%d/cmdline" % successor, "rb") as f:
            self.assertEqual(f.read().split(b"\0")[1:-1], [b"--home", self.home.encode(), b"--restart", b"--resume-proxy"])
        self.assertTrue(search(successor, timeout=30), "the new instance shows no window")

    def test_a_failing_switch_shows_a_box(self):
        proc = self.launch("--tray")
        self.click("系统代理")
        self.assertTrue(boxes(proc.pid, timeout=20), "no box")
        self.assertTrue(wait_for(lambda: "WARNING tarvel.desktop: 桌面操作 tray_mode 失败：" in log_text(self.home)))
        proc.send_signal(signal.SIGTERM)
        self.assertEqual(proc.wait(timeout=15), 0)


class NoTrayTest(unittest.TestCase):
    def test_without_a_tray_host_the_window_stays_and_closing_it_quits(self):
        # No watcher on the bus at all, and a watcher with no host registered with it: either
        # way no icon is drawn.
        for watcher_args in (None, ["--no-host"]):
            with self.subTest(watcher=watcher_args):
                self.check_without_a_tray(watcher_args)

    def check_without_a_tray(self, watcher_args):
        home = tempfile.mkdtemp(prefix="tarvel-notray-")
        # A session bus of its own. An accessibility bus started there would put its socket
        # where the display's own is and remove it on leaving, so later tests could no longer
        # read message boxes: it goes without, and its runtime folder is its own should the
        # page's process start one all the same.
        runtime = os.path.join(home, "run")
        os.mkdir(runtime, 0o700)
        env = dict(os.environ, TARVEL_HOME=home, NO_AT_BRIDGE="1", XDG_RUNTIME_DIR=runtime)
        # The bus starts what it activates with its own environment: that runtime folder too.
        bus = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address=1",
                                "--address=unix:path=" + os.path.join(runtime, "bus")],
                               env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        env["DBUS_SESSION_BUS_ADDRESS"] = bus.stdout.readline().strip()
        watcher = None
        proc = None
        try:
            if watcher_args is not None:
                watcher = TrayWatcher(os.path.join(BUILD, "stage", "tools", "tarvel-tray-watcher"), *watcher_args,
                                      env=env)
            proc = subprocess.Popen([os.path.join(BUILD, "stage", "Tarvel"), "--tray"], env=env,
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            shown = search(proc.pid, timeout=30)
            self.assertTrue(shown, "the window stayed hidden without a tray")
            reason = "（org.kde.StatusNotifierWatcher 没有已登记的宿主）" if watcher_args else "（org.kde.StatusNotifierWatcher）"
            self.assertIn("ERROR tarvel.shell: 托盘启动失败，保留任务栏窗口: 没有可显示托盘图标的系统托盘" + reason + "\n",
                          log_text(home))
            request_close(shown[0])
            self.assertEqual(proc.wait(timeout=20), 0, "closing did not end Tarvel")
        finally:
            if proc is not None and proc.poll() is None:
                proc.kill()
                proc.wait()
            if watcher is not None:
                watcher.close()
            bus.kill()
            bus.wait()
            bus.stdout.close()
            shutil.rmtree(home, ignore_errors=True)


class MessageBoxTest(unittest.TestCase):
    def test_unreadable_settings_are_reported_in_a_native_box(self):
        home = tempfile.mkdtemp(prefix="tarvel-box-")
        with open(os.path.join(home, "settings.json"), "w") as f:
            f.write("{")
        proc = subprocess.Popen([os.path.join(BUILD, "stage", "Tarvel")], env=dict(os.environ, TARVEL_HOME=home),
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            deadline = time.monotonic() + 20
            boxes = []
            while not boxes and time.monotonic() < deadline:
                boxes = subprocess.run(["xdotool", "search", "--onlyvisible", "--pid", str(proc.pid), "--name", "^Tarvel$"],
                                       capture_output=True, text=True).stdout.split()
                time.sleep(0.2)
            self.assertEqual(len(boxes), 1)
            kind = subprocess.run(["xprop", "-id", boxes[0], "_NET_WM_WINDOW_TYPE"], capture_output=True, text=True).stdout
            self.assertIn("_NET_WM_WINDOW_TYPE_DIALOG", kind)
            # Without an owner window the box keeps itself above the others.
            state = subprocess.run(["xprop", "-id", boxes[0], "_NET_WM_STATE"], capture_output=True, text=True).stdout
            self.assertIn("_NET_WM_STATE_ABOVE", state)
            self.assertIsNone(proc.poll(), "the start went on without an answer")
            self.assertEqual(search(proc.pid, visible=False, timeout=1), [], "a main window was made")
            subprocess.run(["xdotool", "windowfocus", "--sync", boxes[0]], check=True)
            time.sleep(0.3)
            subprocess.run(["xdotool", "key", "Return"], check=True)
            self.assertEqual(proc.wait(timeout=15), 1)
            self.assertEqual(os.listdir(os.path.join(home, "run")), [], "the run left its marker")
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()


class RunCommandTest(unittest.TestCase):
    def test_run_without_display_saves_a_drawn_screenshot(self):
        home = tempfile.mkdtemp(prefix="tarvel-run-")
        shot = os.path.join(home, "window.png")
        env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "XAUTHORITY", "DBUS_SESSION_BUS_ADDRESS")}
        env.update(BUILD_DIR=BUILD, TARVEL_HOME=home, TARVEL_SCREENSHOT=shot, JOBS="2")
        proc = subprocess.Popen([os.path.join(SOURCE, "scripts", "run")], cwd=SOURCE, env=env, text=True,
                                stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        lines = []
        try:
            deadline = time.monotonic() + 240
            while time.monotonic() < deadline and not any(l.startswith("screenshot: ") for l in lines):
                line = proc.stdout.readline()
                if not line:
                    break
                lines.append(line.rstrip("\n"))
            self.assertIn("window: %s 1200x820" % TITLE, lines)
            self.assertIn("screenshot: " + shot, lines)
            # The picture was taken once the page had said it was mounted, not while connecting.
            record = json.loads(read_text(os.path.join(home, "run", "desktop-ui.json")) or "{}")
            self.assertEqual((record.get("pid"), record.get("ready_version")), (tarvel_pids(home)[0], "0.15.45"))
            self.assertLessEqual(os.stat(os.path.join(home, "run", "desktop-ui.json")).st_mtime, os.stat(shot).st_mtime)
            described = subprocess.run(["identify", "-format", "%m %w %h %k", shot], capture_output=True, text=True).stdout
            kind, width, height, colours = described.split()
            self.assertEqual((kind, width, height), ("PNG", "1200", "820"))
            self.assertGreater(int(colours), 16)
            self.assertTrue(tarvel_pids(home))
        finally:
            proc.send_signal(signal.SIGINT)
            proc.wait(timeout=30)
            proc.stdout.close()
        deadline = time.monotonic() + 10
        while tarvel_pids(home) and time.monotonic() < deadline:
            time.sleep(0.2)
        self.assertEqual(tarvel_pids(home), [])


if __name__ == "__main__":
    if not os.environ.get("DISPLAY") and os.environ.get("TARVEL_WINDOW_CHECK_WRAPPED") != "1":
        os.environ["TARVEL_WINDOW_CHECK_WRAPPED"] = "1"
        os.execvp("xvfb-run", ["xvfb-run", "-a", "-s", "-screen 0 1280x900x24", "dbus-run-session", "--",
                               sys.executable, *sys.argv])
    unittest.main(argv=[sys.argv[0]] + sys.argv[3:], verbosity=2)
