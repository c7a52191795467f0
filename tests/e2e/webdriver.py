"""A small client of the W3C WebDriver endpoints over plain HTTP, enough to drive a page the
way a user does: find what is shown, click it, type into it, read its text, take pictures."""
import base64
import json
import time
import urllib.error
import urllib.request

# Element references are objects with this one member.
ELEMENT = "element-6066-11e4-a52e-4f735466cecf"


class WebDriverError(Exception):
    def __init__(self, error, message):
        super().__init__("%s: %s" % (error, message))
        self.error = error


class Driver:
    def __init__(self, port):
        self.base = "http://127.0.0.1:%d" % port
        # Never through a proxy of the environment: the driver is on loopback.
        self.opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
        self.session = None

    def call(self, method, path, body=None, timeout=60):
        data = None if body is None else json.dumps(body).encode()
        request = urllib.request.Request(self.base + path, data=data, method=method,
                                         headers={"Content-Type": "application/json; charset=utf-8"})
        try:
            with self.opener.open(request, timeout=timeout) as reply:
                answer = json.loads(reply.read().decode())
        except urllib.error.HTTPError as e:
            try:
                value = json.loads(e.read().decode()).get("value", {})
            except ValueError:
                value = {}
            raise WebDriverError(value.get("error", "http %d" % e.code), value.get("message", "")) from None
        return answer.get("value")

    def ready(self):
        try:
            return self.call("GET", "/status", timeout=2).get("ready") is True
        except (OSError, WebDriverError):
            return False

    def open(self, binary, args, timeout=90):
        caps = {"capabilities": {"alwaysMatch": {"webkitgtk:browserOptions": {"binary": binary, "args": args}}}}
        value = self.call("POST", "/session", caps, timeout=timeout)
        self.session = value["sessionId"]

    def close(self):
        if self.session is None:
            return
        session, self.session = self.session, None
        try:
            self.call("DELETE", "/session/" + session, timeout=20)
        except (OSError, WebDriverError):
            pass

    def _s(self, method, path, body=None, timeout=60):
        return self.call(method, "/session/%s%s" % (self.session, path), body, timeout)

    # Elements, found by XPath among those shown.
    def elements(self, xpath):
        found = self._s("POST", "/elements", {"using": "xpath", "value": xpath})
        return [e[ELEMENT] for e in found]

    def displayed(self, element):
        try:
            return self._s("GET", "/element/%s/displayed" % element) is True
        except WebDriverError as e:
            if e.error == "stale element reference":
                return False
            raise

    def shown(self, xpath):
        return [e for e in self.elements(xpath) if self.displayed(e)]

    def find(self, xpath, timeout=30):
        deadline = time.monotonic() + timeout
        while True:
            shown = self.shown(xpath)
            if shown:
                return shown[0]
            if time.monotonic() >= deadline:
                raise AssertionError("nothing shown matches %s" % xpath)
            time.sleep(0.2)

    def gone(self, xpath, timeout=30):
        deadline = time.monotonic() + timeout
        while self.shown(xpath):
            if time.monotonic() >= deadline:
                raise AssertionError("still shown: %s" % xpath)
            time.sleep(0.2)

    def click(self, xpath, timeout=30):
        """Clicks the first shown match once it is enabled."""
        deadline = time.monotonic() + timeout
        while True:
            element = self.find(xpath, timeout=max(0.1, deadline - time.monotonic()))
            if self._s("GET", "/element/%s/enabled" % element) is True:
                try:
                    self._s("POST", "/element/%s/click" % element, {})
                    return
                except WebDriverError as e:
                    # Drawn again between finding and clicking: find it anew.
                    if e.error not in ("stale element reference", "element click intercepted"):
                        raise
            if time.monotonic() >= deadline:
                raise AssertionError("never enabled: %s" % xpath)
            time.sleep(0.2)

    def type(self, xpath, text):
        element = self.find(xpath)
        self._s("POST", "/element/%s/value" % element, {"text": text})

    def text(self, xpath, timeout=30):
        return self._s("GET", "/element/%s/text" % self.find(xpath, timeout))

    def present_text(self, xpath):
        """The text content of the first match: an empty element, or one the driver's
        visibility rules count as hidden while it is drawn, has no rendered text."""
        found = self.elements(xpath)
        return self._s("GET", "/element/%s/property/textContent" % found[0]) or "" if found else ""

    def text_of(self, element):
        return self._s("GET", "/element/%s/text" % element)

    def value(self, xpath):
        return self._s("GET", "/element/%s/property/value" % self.find(xpath))

    def checked(self, xpath):
        return self._s("GET", "/element/%s/property/checked" % self.find(xpath)) is True

    def page_text(self):
        return self._s("GET", "/element/%s/text" % self.elements("/html/body")[0])

    def scroll_to(self, xpath):
        """Brings the first shown match to the middle of its scrolled view, for a picture."""
        element = self.find(xpath)
        self._s("POST", "/execute/sync", {"script": "arguments[0].scrollIntoView({block: 'center'})",
                                          "args": [{ELEMENT: element}]})

    def next_frame(self):
        """Returns once the page has drawn two more frames, so a picture shows its last change."""
        self._s("POST", "/execute/async", {"script": "requestAnimationFrame(() => requestAnimationFrame(arguments[0]))",
                                           "args": []})

    def screenshot(self, path):
        picture = base64.b64decode(self._s("GET", "/screenshot"))
        with open(path, "wb") as f:
            f.write(picture)
