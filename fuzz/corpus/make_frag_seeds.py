#!/usr/bin/env python3
"""Seeds of ip_reassembler_fuzz from the fragment captures of tests/captures:
each seed is the frames of one capture (or a reordering of them) as records of
a 2-byte big-endian length, one option byte (link type Ethernet) and the frame."""
import os
import struct
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))


def frames(path):
    with open(path, "rb") as f:
        data = f.read()
    endian = "<" if data[:4] == b"\xd4\xc3\xb2\xa1" else ">"
    pos = 24
    while pos + 16 <= len(data):
        _, _, incl, _ = struct.unpack(endian + "IIII", data[pos:pos + 16])
        yield data[pos + 16:pos + 16 + incl]
        pos += 16 + incl


def seed(name, fs, opts=0):
    out = b"".join(struct.pack(">HB", len(f), opts) + f for f in fs)
    with open(os.path.join(HERE, "ip_reassembler_fuzz", name), "wb") as f:
        f.write(out)


os.makedirs(os.path.join(HERE, "ip_reassembler_fuzz"), exist_ok=True)
plain = list(frames(os.path.join(ROOT, "tests/captures/frag.pcap")))
tagged = list(frames(os.path.join(ROOT, "tests/captures/frag_vlan.pcap")))
seed("frag", plain)
seed("frag_reversed", list(reversed(plain)))
seed("frag_erased", plain, 0x80)
seed("frag_vlan", tagged)
seed("frag_duplicated", plain[:2] + plain[1:3])
sys.exit(0)
