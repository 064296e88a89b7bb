#!/usr/bin/env python3
"""Writes captures/spdy3.pcap: one TCP connection carrying SPDY/3 (there is no
SPDY peer in Debian, so the frames are written here). The client opens streams
1 and 3 in one segment; the server answers stream 1 with a reply and a short
body, stream 3 with a reply and a 4000-byte body split over two segments.
Header blocks are compressed with one zlib context per direction, primed with
the SPDY/3 dictionary taken from dozi/src/spdy/dictionary.cpp."""
import os, re, struct, zlib

HERE = os.path.dirname(os.path.abspath(__file__))
SRC = os.path.join(HERE, "..", "..", "dozi", "src", "spdy", "dictionary.cpp")


def v3_dictionary():
    text = open(SRC).read()
    body = text[text.index("SPDY_V3_DICTIONARY[] = {"):]
    body = body[: body.index("};")]
    return bytes(int(x, 16) for x in re.findall(r"0x([0-9a-f]{2})", body))


DICT = v3_dictionary()


class Side:
    def __init__(self):
        self.z = zlib.compressobj(zdict=DICT)

    def block(self, headers):
        plain = struct.pack(">I", len(headers))
        for k in sorted(headers):
            v = headers[k].encode()
            plain += struct.pack(">I", len(k)) + k.encode() + struct.pack(">I", len(v)) + v
        return self.z.compress(plain) + self.z.flush(zlib.Z_SYNC_FLUSH)


def control(ftype, flags, body):
    return struct.pack(">HHI", 0x8003, ftype, (flags << 24) | len(body)) + body


def syn_stream(side, sid, headers, fin):
    return control(1, 1 if fin else 0, struct.pack(">IIH", sid, 0, 0) + side.block(headers))


def syn_reply(side, sid, headers):
    return control(2, 0, struct.pack(">I", sid) + side.block(headers))


def data(sid, payload, fin):
    return struct.pack(">II", sid, ((1 if fin else 0) << 24) | len(payload)) + payload


def csum(b):
    if len(b) % 2:
        b += b"\0"
    s = sum(struct.unpack(">%dH" % (len(b) // 2), b))
    while s >> 16:
        s = (s & 0xFFFF) + (s >> 16)
    return ~s & 0xFFFF


CLIENT, SERVER = bytes([10, 9, 0, 1]), bytes([10, 9, 0, 2])
CMAC, SMAC = bytes.fromhex("020000000001"), bytes.fromhex("020000000002")
CPORT, SPORT = 41000, 6121


def frame(from_client, seq, ack, flags, payload=b""):
    src, dst = (CLIENT, SERVER) if from_client else (SERVER, CLIENT)
    sp, dp = (CPORT, SPORT) if from_client else (SPORT, CPORT)
    tcp = struct.pack(">HHIIBBHHH", sp, dp, seq, ack, 5 << 4, flags, 65535, 0, 0)
    pseudo = src + dst + struct.pack(">BBH", 0, 6, len(tcp) + len(payload))
    tcp = tcp[:16] + struct.pack(">H", csum(pseudo + tcp + payload)) + tcp[18:]
    ip = struct.pack(">BBHHHBBH4s4s", 0x45, 0, 20 + len(tcp) + len(payload), 1, 0x4000, 64, 6, 0, src, dst)
    ip = ip[:10] + struct.pack(">H", csum(ip)) + ip[12:]
    eth = (SMAC + CMAC if from_client else CMAC + SMAC) + b"\x08\x00"
    return eth + ip + tcp + payload


def main():
    SYN, ACK, PSH, FIN = 0x02, 0x10, 0x08, 0x01
    client, server = Side(), Side()
    c_data = syn_stream(client, 1, {":method": "GET", ":path": "/one", ":version": "HTTP/1.1", ":host": "spdy.test", ":scheme": "http"}, True)
    c_data += syn_stream(client, 3, {":method": "GET", ":path": "/two", ":version": "HTTP/1.1", ":host": "spdy.test", ":scheme": "http"}, True)
    body3 = b"b" * 4000
    s1 = syn_reply(server, 1, {":status": "200 OK", ":version": "HTTP/1.1", "content-type": "text/plain"}) + data(1, b"first body\n", True)
    frame3 = data(3, body3, True)
    s2 = syn_reply(server, 3, {":status": "200 OK", ":version": "HTTP/1.1"}) + frame3[:8 + 1000]
    s3 = frame3[8 + 1000:]
    cs, ss = 1000, 5000
    frames = [frame(True, cs, 0, SYN), frame(False, ss, cs + 1, SYN | ACK), frame(True, cs + 1, ss + 1, ACK)]
    cs, ss = cs + 1, ss + 1
    frames.append(frame(True, cs, ss, PSH | ACK, c_data)); cs += len(c_data)
    for seg in (s1, s2, s3):
        frames.append(frame(False, ss, cs, PSH | ACK, seg)); ss += len(seg)
        frames.append(frame(True, cs, ss, ACK))
    frames.append(frame(True, cs, ss, FIN | ACK)); cs += 1
    frames.append(frame(False, ss, cs, FIN | ACK)); ss += 1
    frames.append(frame(True, cs, ss, ACK))
    out = os.path.join(HERE, "captures", "spdy3.pcap")
    with open(out, "wb") as f:
        f.write(struct.pack("<IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0, 65535, 1))
        t = 1767225600  # 2026-01-01 00:00:00 UTC
        for i, fr in enumerate(frames):
            f.write(struct.pack("<IIII", t, i * 1000, len(fr), len(fr)) + fr)


if __name__ == "__main__":
    main()
