#!/usr/bin/python3
"""Seeds of http_protocol_fuzz: hand-written exchanges in the target's records
(a control byte: bit 7 from the client, bit 6 a gap, bits 0-5 the length - 1,
63 meaning that the next byte holds (length - 64) / 4; then the data)."""
import gzip
import sys
from pathlib import Path


def records(pieces):
    out = b""
    for client, data in pieces:
        while data:
            piece, data = data[:64], data[64:]
            out += bytes([(0x80 if client else 0) | (len(piece) - 1)]) + piece
    return out


page = "<html><head><title>Caf\xe9</title></head></html>".encode("latin1")
zipped = gzip.compress(page, mtime=0)
SEEDS = {
    "get": [(1, b"GET /q?id=1&id=22 HTTP/1.1\r\nHost: h\r\nCookie: s=1\r\n\r\n"),
            (0, b"HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=ISO-8859-1\r\nContent-Length: %d\r\n\r\n"
             % len(page) + page)],
    "gzip_chunked": [(1, b"GET / HTTP/1.1\r\n\r\n"),
                     (0, b"HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Encoding: gzip\r\n"
                      b"Transfer-Encoding: chunked\r\n\r\n%x\r\n" % len(zipped) + zipped + b"\r\n0\r\n\r\n")],
    "post_continue": [(1, b"POST /f HTTP/1.1\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                       b"Expect: 100-continue\r\nContent-Length: 9\r\n\r\n"),
                      (0, b"HTTP/1.1 100 Continue\r\n\r\n"), (1, b"a=1&b=aaa"),
                      (0, b"HTTP/1.1 204 No Content\r\nSet-Cookie: s=2\r\n\r\n")],
    "simple": [(1, b"GET /hello.txt\r\n"), (0, b"just a body\n")],
}
out = Path(sys.argv[1] if len(sys.argv) > 1 else Path(__file__).parent / "http_protocol_fuzz")
for name, pieces in SEEDS.items():
    (out / name).write_bytes(records(pieces))
