#!/usr/bin/env python3
"""Seeds of a dissector's fuzz target from real-peer captures: per TCP conversation, its data
pieces in order through the engine (first byte 3), once whole and once with a gap of 100 lost
client bytes after the third piece. Needs tshark. Run from the repository root:
    make_stream_seeds.py TARGET CAPTURE..."""
import hashlib
import os
import subprocess
import sys

target, captures = sys.argv[1], sys.argv[2:]
OUT = os.path.join("fuzz/corpus", target)
os.makedirs(OUT, exist_ok=True)


def chunk(control, payload):
    return bytes([control]) + len(payload).to_bytes(2, "big") + payload


for pcap in captures:
    fields = ["tcp.stream", "tcp.srcport", "tcp.payload"]
    cmd = ["tshark", "-r", pcap, "-Y", "tcp.len > 0", "-T", "fields", "-E", "separator=|"]
    cmd += sum([["-e", f] for f in fields], [])
    conversations = {}
    for line in subprocess.run(cmd, capture_output=True, text=True, check=True).stdout.splitlines():
        stream, src, payload = line.split("|")
        conv = conversations.setdefault(stream, {"client": int(src), "pieces": []})
        conv["pieces"].append((int(src) != conv["client"], bytes.fromhex(payload.replace(":", ""))[:8192]))
    for conv in conversations.values():
        pieces = [chunk(server, p) for server, p in conv["pieces"]]
        lossy = pieces[:3] + [bytes([2]) + (100).to_bytes(2, "big")] + pieces[3:]
        for seed in (b"\x03" + b"".join(pieces), b"\x03" + b"".join(lossy)):
            name = hashlib.sha1(seed).hexdigest()
            with open(os.path.join(OUT, name), "wb") as f:
                f.write(seed)
