"""The WebDriver client against a stand-in driver on loopback that answers each command from a
script: reads asked again after a page redraw, every other failure raised as it came."""
import http.server
import json
import os
import sys
import threading
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from webdriver import ELEMENT, Driver, WebDriverError  # noqa: E402

STALE = (404, {"error": "stale element reference", "message": "Stale element found when trying to create the node handle"})
UNKNOWN = (500, {"error": "unknown error", "message": ""})
SELECTOR = (400, {"error": "invalid selector", "message": "bad"})
FOUND = (200, [{ELEMENT: "a"}])
NONE = (200, [])
TRUE = (200, True)
DONE = (200, None)


class StandIn(http.server.ThreadingHTTPServer):
    def __init__(self):
        super().__init__(("127.0.0.1", 0), Handler)
        self.script = {}
        self.asked = []

    def answer(self, method, path):
        self.asked.append("%s %s" % (method, path))
        answers = self.script.get("%s %s" % (method, path), [(404, {"error": "unknown command", "message": path})])
        # The last answer stands for every later ask.
        return answers.pop(0) if len(answers) > 1 else answers[0]


class Handler(http.server.BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def reply(self):
        length = int(self.headers.get("Content-Length") or 0)
        if length:
            self.rfile.read(length)
        status, value = self.server.answer(self.command, self.path[len("/session/s"):])
        body = json.dumps({"value": value}).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    do_GET = do_POST = reply


class DriverTest(unittest.TestCase):
    def setUp(self):
        self.server = StandIn()
        threading.Thread(target=self.server.serve_forever, daemon=True).start()
        self.addCleanup(self.server.server_close)
        self.addCleanup(self.server.shutdown)
        self.driver = Driver(self.server.server_address[1])
        self.driver.session = "s"

    def script(self, **answers):
        for command, replies in answers.items():
            self.server.script[command] = list(replies)

    def test_a_redrawn_search_is_asked_again(self):
        self.script(**{"POST /elements": [STALE, STALE, FOUND], "GET /element/a/displayed": [TRUE]})
        self.assertEqual(self.driver.find("//p"), "a")
        self.assertEqual(self.server.asked.count("POST /elements"), 3)

    def test_failures_are_raised_with_their_command(self):
        # Any other failure at once (the empty unknown error is the driver's answer when the
        # browser ends during a command); a page that keeps changing under the search once it
        # has been asked ten times.
        for name, answer, asks in [("selector", SELECTOR, 1), ("unknown", UNKNOWN, 1), ("stale", STALE, 10)]:
            with self.subTest(name):
                self.server.asked.clear()
                self.script(**{"POST /elements": [answer]})
                with self.assertRaises(WebDriverError) as raised:
                    self.driver.find("//p", timeout=5)
                self.assertEqual(raised.exception.error, answer[1]["error"])
                self.assertIn("(POST /session/s/elements)", str(raised.exception))
                self.assertEqual(len(self.server.asked), asks)

    def test_gone_waits_through_a_redraw(self):
        self.script(**{"POST /elements": [FOUND, STALE, NONE], "GET /element/a/displayed": [TRUE]})
        self.driver.gone("//p", timeout=5)
        self.assertEqual(self.server.asked.count("POST /elements"), 3)

    def test_actions_on_a_redrawn_element_find_it_anew(self):
        # A stale answer means nothing was done, so the element is found again and the action
        # is sent once more; a click that fails without a name is never sent twice.
        cases = [
            ("click", lambda d: d.click("//button"), "POST /element/a/click", [STALE, DONE], None),
            ("type", lambda d: d.type("//input", "9"), "POST /element/a/value", [STALE, DONE], None),
            ("text", lambda d: d.text("//p"), "GET /element/a/text", [STALE, (200, "x")], None),
            ("unknown click", lambda d: d.click("//button"), "POST /element/a/click", [UNKNOWN], "unknown error"),
        ]
        for name, act, command, replies, error in cases:
            with self.subTest(name):
                self.server.asked.clear()
                self.script(**{"POST /elements": [FOUND], "GET /element/a/displayed": [TRUE],
                               "GET /element/a/enabled": [TRUE], command: replies})
                if error:
                    with self.assertRaises(WebDriverError) as raised:
                        act(self.driver)
                    self.assertEqual(raised.exception.error, error)
                    self.assertEqual(self.server.asked.count(command), 1)
                else:
                    act(self.driver)
                    self.assertEqual(self.server.asked.count(command), 2)


if __name__ == "__main__":
    unittest.main()
