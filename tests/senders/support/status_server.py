#!/usr/bin/env python3
"""Scripted HTTP status server for the sender tests.

status_server.py PORT LOG [STATUS ...] [body:TEXT=STATUS ...]: answers each
request with the next status of the list (then 200) over HTTP/1.1 keep-alive,
a request whose body holds TEXT always with that STATUS, and appends each
request to LOG as one JSON line with method, path, headers and body.
"""
import json
import sys
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
import threading

PORT = int(sys.argv[1])
LOG = sys.argv[2]
SCRIPT = [int(s) for s in sys.argv[3:] if not s.startswith("body:")]
REFUSE = [a[5:].rsplit("=", 1) for a in sys.argv[3:] if a.startswith("body:")]
LOCK = threading.Lock()


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def answer(self):
        length = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(length).decode("utf-8", "replace") if length else ""
        with LOCK:
            refused = [int(code) for text, code in REFUSE if text in body]
            status = refused[0] if refused else SCRIPT.pop(0) if SCRIPT else 200
            record = {"method": self.command, "path": self.path,
                      "headers": {k: v for k, v in self.headers.items()}, "body": body}
            with open(LOG, "a") as f:
                f.write(json.dumps(record) + "\n")
        text = ("status %d\n" % status).encode()
        self.send_response(status)
        self.send_header("Content-Type", "text/plain")
        self.send_header("Content-Length", str(len(text)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(text)

    do_POST = answer
    do_GET = answer
    do_PUT = answer


ThreadingHTTPServer.allow_reuse_address = True
ThreadingHTTPServer.daemon_threads = True
ThreadingHTTPServer(("127.0.0.1", PORT), Handler).serve_forever()
