#!/usr/bin/python3
# A core that answers its controller but never opens a listener: nothing routes through it.
import http.server
import json
import sys

config = json.loads(sys.stdin.read())
host, port = config["external-controller"].rsplit(":", 1)


class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        body = b'{"version":"controller-only"}'
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


http.server.ThreadingHTTPServer((host, int(port)), Handler).serve_forever()
