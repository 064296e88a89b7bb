#!/usr/bin/env python3
"""Scripted configuration application for the stream sender tests.

config_app.py PORT DIR [CERT KEY]: answers every request from files in DIR,
re-read on each request so a test can change them: for the path /a/b (query
ignored) a_b.body is the body (404 without it), a_b.status the status (200
by default), and a_b.silent makes the server accept the request and never
answer. Each request is appended to DIR/requests.log as one JSON line with
method, path, headers (as sent, in order), the request line and header block
byte for byte ("head") and the body in hex. With CERT and KEY it speaks TLS.
"""
import json
import os
import ssl
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

PORT = int(sys.argv[1])
DIR = sys.argv[2]
LOCK = threading.Lock()


class HeadRecorder:
    """Keeps the lines read from the connection: the request line and headers."""

    def __init__(self, stream):
        self.stream = stream
        self.lines = []

    def readline(self, *args):
        line = self.stream.readline(*args)
        self.lines.append(line)
        return line

    def read(self, *args):
        return self.stream.read(*args)

    def close(self):
        self.stream.close()

    def take(self):
        head, self.lines = b"".join(self.lines), []
        return head


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def setup(self):
        super().setup()
        self.rfile = HeadRecorder(self.rfile)

    def log_message(self, *args):
        pass

    def answer(self):
        head = self.rfile.take()
        length = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(length) if length else b""
        path = self.path.split("?", 1)[0]
        name = path.strip("/").replace("/", "_") or "root"
        with LOCK:
            record = {"method": self.command, "path": self.path,
                      "headers": [[k, v] for k, v in self.headers.items()],
                      "head": head.decode("latin-1"), "body": body.hex()}
            with open(os.path.join(DIR, "requests.log"), "a") as f:
                f.write(json.dumps(record) + "\n")
        base = os.path.join(DIR, name)
        if os.path.exists(base + ".silent"):
            time.sleep(3600)
            return
        status = 200
        if os.path.exists(base + ".status"):
            with open(base + ".status") as f:
                status = int(f.read().strip())
        if os.path.exists(base + ".body"):
            with open(base + ".body", "rb") as f:
                text = f.read()
        else:
            status, text = 404, b"not found\n"
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(text)))
        self.end_headers()
        self.wfile.write(text)

    do_GET = answer
    do_POST = answer


ThreadingHTTPServer.allow_reuse_address = True
ThreadingHTTPServer.daemon_threads = True
server = ThreadingHTTPServer(("127.0.0.1", PORT), Handler)
if len(sys.argv) > 4:
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(sys.argv[3], sys.argv[4])
    server.socket = context.wrap_socket(server.socket, server_side=True)
server.serve_forever()
