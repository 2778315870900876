#!/usr/bin/env python3
"""A small HTTP backend for scripts/demo: answers every request with its own name, the request
line and the request headers whose names begin with "x-", so that the demo can show which
backend served a request and what the gateway changed on the way.

Usage: demo-backend.py NAME PORT   (listens on 127.0.0.1)
"""

import sys
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def answer(self):
        length = int(self.headers.get("Content-Length") or 0)
        if length:
            self.rfile.read(length)
        lines = ["served by %s" % self.server.name, "%s %s" % (self.command, self.path)]
        for key, value in self.headers.items():
            if key.lower().startswith("x-"):
                lines.append("%s: %s" % (key.lower(), value))
        body = ("\n".join(lines) + "\n").encode()
        self.send_response(200)
        self.send_header("Content-Type", "text/plain")
        self.send_header("Content-Length", str(len(body)))
        self.send_header("X-Backend", self.server.name)
        # Something a route can take away before the answer leaves the gateway.
        self.send_header("X-Backend-Internal", "build 42")
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    do_GET = do_POST = do_PUT = do_DELETE = do_PATCH = do_HEAD = answer

    def log_message(self, fmt, *args):
        sys.stdout.write("%s %s\n" % (self.server.name, fmt % args))
        sys.stdout.flush()


def main():
    name, port = sys.argv[1], int(sys.argv[2])
    server = ThreadingHTTPServer(("127.0.0.1", port), Handler)
    server.name = name
    print("%s listening on 127.0.0.1:%d" % (name, port), flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
