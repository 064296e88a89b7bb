#!/usr/bin/python3
"""Seeds of the SSL fuzz targets from the SSL capture fixtures: the TCP payload
of each connection's first session, in capture order, as
[direction][length: 2 bytes][bytes] chunks (direction 0 client, 1 server)."""
import os
import struct
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
CAPS = os.path.join(HERE, "..", "..", "tests", "dssl", "ssl-captures")


def payloads(path):
    with open(path, "rb") as f:
        data = f.read()
    off, client = 24, None
    while off + 16 <= len(data):
        _, _, caplen, _ = struct.unpack("<IIII", data[off:off + 16])
        frame = data[off + 16:off + 16 + caplen]
        off += 16 + caplen
        if len(frame) < 54 or frame[12:14] != b"\x08\x00" or frame[23] != 6:
            continue
        ihl = (frame[14] & 0x0F) * 4
        tcp = frame[14 + ihl:]
        sport, dport = struct.unpack(">HH", tcp[:4])
        payload = tcp[(tcp[12] >> 4) * 4:]
        if client is None and tcp[13] & 0x02:
            client = sport
        if payload and client is not None and client in (sport, dport):
            yield (0 if sport == client else 1), payload
        if tcp[13] & 0x01 and client in (sport, dport):
            return


def seed(name):
    out = b""
    for d, p in payloads(os.path.join(CAPS, name + ".pcap")):
        out += bytes([d]) + struct.pack(">H", len(p)) + p
    return out


handshake = ["tls12-AES128-SHA", "tls12-AES256-GCM-SHA384", "tls10-CAMELLIA128-SHA", "tls11-NULL-MD5",
             "noetm-tls12-AES128-SHA", "ecdhe", "reneg", "legacy-ssl2-rc4", "legacy-ssl3-3des",
             "legacy-tls10-rc4-sha-deflate", "legacy-ssl2hello-tls10-aes"]
os.makedirs(os.path.join(HERE, "dssl_handshake_fuzz"), exist_ok=True)
os.makedirs(os.path.join(HERE, "dssl_record_fuzz"), exist_ok=True)
for n in handshake:
    with open(os.path.join(HERE, "dssl_handshake_fuzz", n + ".bin"), "wb") as f:
        f.write(seed(n))
# Record-layer seeds: plain records of each type, for each version selector.
rec = lambda t, body, minor=3: bytes([t, 3, minor]) + struct.pack(">H", len(body)) + body
chunks = lambda d, b: bytes([d]) + struct.pack(">H", len(b)) + b
plain = rec(23, b"hello") + rec(21, b"\x01\x00") + rec(22, b"\x00\x00\x00\x00") + rec(20, b"\x01")
for v in range(5):
    for suite in (0, 3, 6, 9):
        with open(os.path.join(HERE, "dssl_record_fuzz", "v%d-s%d.bin" % (v, suite)), "wb") as f:
            f.write(bytes([v, suite, 0]) + chunks(0, plain[:7]) + chunks(0, plain[7:]) + chunks(1, plain))
