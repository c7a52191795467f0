"""An IP-echo service for the exit guard tests: GET /?port=P answers with the text that the
answers file (JSON: port -> text, or a number for an error status) holds for P, else
"9.9.9.9"; each request is appended to the log file as "<monotonic seconds> <P>"."""
import http.server
import json
import sys
import time
import urllib.parse

address, port, answers_path, log_path = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]


class Echo(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        query = urllib.parse.parse_qs(urllib.parse.urlsplit(self.path).query)
        route_port = query.get("port", [""])[0]
        with open(log_path, "a") as log:
            log.write(f"{time.monotonic():.3f} {route_port}\n")
        try:
            with open(answers_path) as f:
                answer = json.load(f).get(route_port, "9.9.9.9")
        except (OSError, ValueError):
            answer = "9.9.9.9"
        status, body = (answer, b"") if isinstance(answer, int) else (200, answer.encode())
        self.send_response(status)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


server = http.server.ThreadingHTTPServer((address, port), Echo)
print("ready", flush=True)
server.serve_forever()
