"""What the window tests read and do on the X display beyond xdotool: the texts of message
boxes (through the accessibility bus) and a window manager's close request."""
import ctypes


def alert_texts(pid):
    """One list of label texts per message box (AT-SPI alert) that process `pid` shows."""
    import gi
    gi.require_version("Atspi", "2.0")
    from gi.repository import Atspi, GLib

    def labels(node, out, depth=0):
        if node is None or depth > 12:
            return
        if node.get_role_name() == "label" and node.get_name():
            out.append(node.get_name())
        for i in range(node.get_child_count()):
            labels(node.get_child_at_index(i), out, depth + 1)

    # Programs of earlier tests that are gone would each hold a question up for the bus's
    # default time-out.
    Atspi.set_timeout(1000, 5000)
    alerts = []
    # The library learns of programs that came up since the last question from bus signals,
    # which only a turn of this process's main context delivers; its cache is dropped too.
    context = GLib.MainContext.default()
    while context.iteration(False):
        pass
    desktop = Atspi.get_desktop(0)
    desktop.clear_cache()
    for i in range(desktop.get_child_count()):
        try:
            app = desktop.get_child_at_index(i)
            if app is None or app.get_process_id() != pid:
                continue
        except Exception:
            continue
        for j in range(app.get_child_count()):
            window = app.get_child_at_index(j)
            if window is not None and window.get_role_name() == "alert" and window.get_state_set().contains(
                    Atspi.StateType.SHOWING):
                texts = []
                labels(window, texts)
                alerts.append(texts)
    return alerts


def box_texts(pid):
    return [text for alert in alert_texts(pid) for text in alert]


class _ClientMessage(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                ("format", ctypes.c_int), ("data", ctypes.c_long * 5), ("pad", ctypes.c_long * 24)]


def request_close(window_id):
    """Sends WM_DELETE_WINDOW to the window, as a window manager's close button does."""
    x = ctypes.cdll.LoadLibrary("libX11.so.6")
    x.XOpenDisplay.restype = ctypes.c_void_p
    x.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x.XInternAtom.restype = ctypes.c_ulong
    x.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    x.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long, ctypes.c_void_p]
    x.XFlush.argtypes = [ctypes.c_void_p]
    x.XCloseDisplay.argtypes = [ctypes.c_void_p]
    display = x.XOpenDisplay(None)
    event = _ClientMessage()
    event.type = 33  # ClientMessage
    event.window = int(window_id)
    event.message_type = x.XInternAtom(display, b"WM_PROTOCOLS", 0)
    event.format = 32
    event.data[0] = x.XInternAtom(display, b"WM_DELETE_WINDOW", 0)
    event.data[1] = 0  # CurrentTime
    x.XSendEvent(display, int(window_id), 0, 0, ctypes.byref(event))
    x.XFlush(display)
    x.XCloseDisplay(display)


class TrayWatcher:
    """tarvel-tray-watcher on the session bus: the items that register and the answers to
    the commands sent to the last one."""

    def __init__(self, program, *args, env=None):
        import json
        import queue
        import subprocess
        import threading
        self._json = json
        self._queue = queue
        self.proc = subprocess.Popen([program, *args], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
                                     bufsize=1, env=env)
        self.lines = queue.Queue()
        self.registered = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()
        first = self.lines.get(timeout=10)
        if first != {"watching": True}:
            raise RuntimeError("the watcher did not start: %r" % first)

    def _read(self):
        for line in self.proc.stdout:
            value = self._json.loads(line)
            (self.registered if "registered" in value else self.lines).put(value)

    def wait_registered(self, timeout=30):
        return self.registered.get(timeout=timeout)["registered"]

    def drain_registered(self):
        while True:
            try:
                self.registered.get_nowait()
            except self._queue.Empty:
                return

    def command(self, line, timeout=15):
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()
        return self.lines.get(timeout=timeout)

    def close(self):
        self.proc.stdin.close()
        try:
            self.proc.wait(timeout=5)
        except Exception:
            self.proc.kill()
            self.proc.wait()
        self.proc.stdout.close()
