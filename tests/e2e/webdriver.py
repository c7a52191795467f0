"""A small client of the W3C WebDriver endpoints over plain HTTP, enough to drive a page the
way a user does: find what is shown, click it, type into it, read its text, take pictures."""
import base64
import json
import time
import urllib.error
import urllib.request

# Element references are objects with this one member.
ELEMENT = "element-6066-11e4-a52e-4f735466cecf"
# The driver's answer for an element the page removed, or drew anew, since it was found.
STALE = "stale element reference"


class WebDriverError(Exception):
    def __init__(self, error, message, command=""):
        # The command goes into the text: the driver's own message is often empty, as in the
        # "unknown error" of a command that was pending when the browser or its page ended.
        super().__init__("%s: %s%s" % (error, message, " (%s)" % command if command else ""))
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
            raise WebDriverError(value.get("error", "http %d" % e.code), value.get("message", ""),
                                 "%s %s" % (method, path)) from None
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
            if e.error == STALE:
                return False
            raise

    def _again_if_stale(self, do):
        """`do()`, asked again after a stale answer: the page was drawn again under it (even a
        search meets a match removed while the driver makes its handle), and nothing was done.
        A page that keeps changing under it still fails."""
        for attempt in range(10):
            try:
                return do()
            except WebDriverError as e:
                if e.error != STALE or attempt == 9:
                    raise
            time.sleep(0.1)

    def shown(self, xpath):
        return self._again_if_stale(lambda: [e for e in self.elements(xpath) if self.displayed(e)])

    def texts(self, xpath):
        """The rendered texts of the shown matches, read as one."""
        return self._again_if_stale(lambda: [self.text_of(e) for e in self.elements(xpath) if self.displayed(e)])

    def _wait(self, xpath, timeout, answer, failure):
        """Asks `answer(shown matches)` until it is not None."""
        deadline = time.monotonic() + timeout
        while True:
            result = answer(self.shown(xpath))
            if result is not None:
                return result
            if time.monotonic() >= deadline:
                raise AssertionError("%s: %s" % (failure, xpath))
            time.sleep(0.2)

    def find(self, xpath, timeout=30):
        return self._wait(xpath, timeout, lambda shown: shown[0] if shown else None, "nothing shown matches")

    def gone(self, xpath, timeout=30):
        self._wait(xpath, timeout, lambda shown: None if shown else True, "still shown")

    def _on_shown(self, xpath, act, timeout=30):
        """`act(element)` on the first shown match, found anew if it was drawn again in between."""
        return self._again_if_stale(lambda: act(self.find(xpath, timeout)))

    def click(self, xpath, timeout=30):
        """Clicks the first shown match once it is enabled."""
        deadline = time.monotonic() + timeout
        while True:
            element = self.find(xpath, timeout=max(0.1, deadline - time.monotonic()))
            try:
                if self._s("GET", "/element/%s/enabled" % element) is True:
                    self._s("POST", "/element/%s/click" % element, {})
                    return
            except WebDriverError as e:
                # Drawn again between finding and clicking: find it anew.
                if e.error not in (STALE, "element click intercepted"):
                    raise
            if time.monotonic() >= deadline:
                raise AssertionError("never enabled: %s" % xpath)
            time.sleep(0.2)

    def type(self, xpath, text):
        self._on_shown(xpath, lambda e: self._s("POST", "/element/%s/value" % e, {"text": text}))

    def text(self, xpath, timeout=30):
        return self._on_shown(xpath, lambda e: self._s("GET", "/element/%s/text" % e), timeout)

    def present_text(self, xpath):
        """The text content of the first match: an empty element, or one the driver's
        visibility rules count as hidden while it is drawn, has no rendered text."""
        def read():
            found = self.elements(xpath)
            return self._s("GET", "/element/%s/property/textContent" % found[0]) or "" if found else ""
        return self._again_if_stale(read)

    def text_of(self, element):
        return self._s("GET", "/element/%s/text" % element)

    def value(self, xpath):
        return self._on_shown(xpath, lambda e: self._s("GET", "/element/%s/property/value" % e))

    def checked(self, xpath):
        return self._on_shown(xpath, lambda e: self._s("GET", "/element/%s/property/checked" % e)) is True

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
