#!/usr/bin/env python3
"""Seeds of the database dissectors' fuzz targets, cut from their captures with tshark:
one seed per TCP conversation, and one per conversation's first turns, in the template's form
(byte 3: TCP through the engine; then per payload a direction byte, a two-byte length, the bytes).

Usage: make_db_seeds.py CAPTURE SERVER_PORT OUT_DIR"""
import hashlib
import os
import subprocess
import sys

capture, port, out = sys.argv[1], sys.argv[2], sys.argv[3]
rows = subprocess.run(["tshark", "-r", capture, "-Y", "tcp.len > 0", "-T", "fields", "-e", "tcp.stream",
                       "-e", "tcp.srcport", "-e", "tcp.payload"], check=True, capture_output=True,
                      text=True).stdout.splitlines()
streams = {}
for row in rows:
    stream, src, payload = row.split("\t")
    data = bytes.fromhex(payload.replace(":", ""))
    chunk = bytes([1 if src == port else 0]) + len(data).to_bytes(2, "big") + data
    streams.setdefault(stream, []).append(chunk)
os.makedirs(out, exist_ok=True)
for chunks in streams.values():
    for seed in (b"\x03" + b"".join(chunks), b"\x03" + b"".join(chunks[:6])):
        with open(os.path.join(out, hashlib.sha1(seed).hexdigest()), "wb") as f:
            f.write(seed)
