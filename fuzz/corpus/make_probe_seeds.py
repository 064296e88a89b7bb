#!/usr/bin/env python3
"""Seeds of dpi_probes_fuzz from the classification captures (tests/dpi/captures): per
conversation, its first data pieces in order, once straight into the probes and once through the
engine. Needs tshark. Run from the repository root."""
import glob
import hashlib
import os
import subprocess

OUT = "fuzz/corpus/dpi_probes_fuzz"
os.makedirs(OUT, exist_ok=True)
for pcap in sorted(glob.glob("tests/dpi/captures/*.pcap")):
    fields = ["tcp.stream", "udp.stream", "tcp.srcport", "udp.srcport", "tcp.dstport", "udp.dstport",
              "tcp.payload", "udp.payload"]
    cmd = ["tshark", "-r", pcap, "-T", "fields", "-E", "separator=|"] + sum([["-e", f] for f in fields], [])
    conversations = {}
    for line in subprocess.run(cmd, capture_output=True, text=True, check=True).stdout.splitlines():
        tstream, ustream, tsrc, usrc, tdst, udst, tpay, upay = line.split("|")
        tcp = bool(tstream)
        payload = bytes.fromhex((tpay or upay).replace(":", ""))
        if not payload:
            continue
        key = ("t" + tstream) if tcp else ("u" + ustream)
        src, dst = int(tsrc or usrc), int(tdst or udst)
        conv = conversations.setdefault(key, {"tcp": tcp, "client": src, "pieces": []})
        if len(conv["pieces"]) < 4:
            conv["pieces"].append((src != conv["client"], payload[:1024]))
    for conv in conversations.values():
        body = b"".join(bytes([server]) + len(p).to_bytes(2, "big") + p for server, p in conv["pieces"])
        for engine in (0, 2):
            seed = bytes([int(conv["tcp"]) | engine]) + body
            with open(os.path.join(OUT, hashlib.sha1(seed).hexdigest()), "wb") as f:
                f.write(seed)
