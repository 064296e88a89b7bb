#!/usr/bin/env python3
"""Seeds of a dissector's fuzz target (dpi_NAME_fuzz) from real-peer captures: per TCP
conversation, its data pieces in order (at most 64, each cut to 2048 bytes), once through the
engine and once straight into the probe and dissector, and once more with the first server piece
replaced by a gap. Needs tshark. Run from the repository root:
    fuzz/corpus/make_dpi_seeds.py NAME CAPTURE..."""
import hashlib
import os
import subprocess
import sys

name, captures = sys.argv[1], sys.argv[2:]
OUT = f"fuzz/corpus/dpi_{name}_fuzz"
os.makedirs(OUT, exist_ok=True)


def write(seed):
    with open(os.path.join(OUT, hashlib.sha1(seed).hexdigest()), "wb") as f:
        f.write(seed)


for pcap in captures:
    fields = ["tcp.stream", "tcp.srcport", "tcp.payload"]
    cmd = ["tshark", "-r", pcap, "-Y", "tcp.len > 0", "-T", "fields", "-E", "separator=|"]
    cmd += sum([["-e", f] for f in fields], [])
    conversations = {}
    for line in subprocess.run(cmd, capture_output=True, text=True, check=True).stdout.splitlines():
        stream, src, payload = line.split("|")
        conv = conversations.setdefault(stream, {"client": src, "pieces": []})
        if len(conv["pieces"]) < 64:
            conv["pieces"].append((src != conv["client"], bytes.fromhex(payload.replace(":", ""))[:2048]))
    for conv in conversations.values():
        chunks = [bytes([server]) + len(p).to_bytes(2, "big") + p for server, p in conv["pieces"]]
        gapped = list(chunks)
        for i, (server, p) in enumerate(conv["pieces"]):
            if server:
                gapped[i] = bytes([1 | 2]) + len(p).to_bytes(2, "big")
                break
        for engine in (3, 1):
            write(bytes([engine]) + b"".join(chunks))
        write(bytes([3]) + b"".join(gapped))
