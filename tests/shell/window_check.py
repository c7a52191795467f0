#!/usr/bin/python3
"""The staged Tarvel's main window on an X display, and scripts/run on a machine without one.

usage: window_check.py SOURCE_DIR BUILD_DIR
Without a display the window tests run themselves again under xvfb-run with a session bus.
"""
import os
import re
import signal
import subprocess
import sys
import tempfile
import time
import unittest

SOURCE, BUILD = sys.argv[1:3] if len(sys.argv) >= 3 else (None, None)
TITLE = "Tarvel 0.15.45 · 链路工作台"


def tarvel_pids(home):
    """Running processes whose environment names `home` as the data folder."""
    found = []
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open("/proc/%s/environ" % pid, "rb") as f:
                env = f.read().split(b"\0")
            with open("/proc/%s/cmdline" % pid, "rb") as f:
                cmd = f.read()
        except OSError:
            continue
        if ("TARVEL_HOME=" + home).encode() in env and cmd.split(b"\0")[0].endswith(b"/Tarvel"):
            found.append(int(pid))
    return found


def search(pid, visible=True, timeout=30):
    args = ["xdotool", "search", "--all"] + (["--onlyvisible"] if visible else []) + ["--pid", str(pid), "--name", TITLE]
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        out = subprocess.run(args, capture_output=True, text=True).stdout.split()
        if out:
            return out
        time.sleep(0.2)
    return []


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


class MessageBoxTest(unittest.TestCase):
    def test_unreadable_settings_are_reported_in_a_native_box(self):
        home = tempfile.mkdtemp(prefix="tarvel-box-")
        with open(os.path.join(home, "settings.json"), "w") as f:
            f.write("{broken")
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
            self.assertIsNone(proc.poll(), "the start went on without an answer")
            subprocess.run(["xdotool", "windowfocus", "--sync", boxes[0]], check=True)
            time.sleep(0.3)
            subprocess.run(["xdotool", "key", "Return"], check=True)
            self.assertEqual(proc.wait(timeout=15), 1)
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
            described = subprocess.run(["identify", "-format", "%w %h %k", shot], capture_output=True, text=True).stdout
            width, height, colours = described.split()
            self.assertEqual((width, height), ("1200", "820"))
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
