#!/usr/bin/env python3
"""Writes captures/card.pcap: two TCP connections on port 80. The first
carries an HTTP POST whose body holds a test card number ("4111 1111 1111
1111", the well-known test number) and its answer; the second is a flow of
exactly 120 packets (handshake, 115 client segments, FIN and its ACK)."""
import os, struct

HERE = os.path.dirname(os.path.abspath(__file__))


def csum(b):
    if len(b) % 2:
        b += b"\0"
    s = sum(struct.unpack(">%dH" % (len(b) // 2), b))
    while s >> 16:
        s = (s & 0xFFFF) + (s >> 16)
    return ~s & 0xFFFF


def frame(cport, from_client, seq, ack, flags, payload=b""):
    c, s = bytes([10, 0, 0, 1]), bytes([10, 0, 0, 2])
    src, dst = (c, s) if from_client else (s, c)
    sp, dp = (cport, 80) if from_client else (80, cport)
    tcp = struct.pack(">HHIIBBHHH", sp, dp, seq, ack, 5 << 4, flags, 65535, 0, 0)
    pseudo = src + dst + struct.pack(">BBH", 0, 6, len(tcp) + len(payload))
    tcp = tcp[:16] + struct.pack(">H", csum(pseudo + tcp + payload)) + tcp[18:]
    ip = struct.pack(">BBHHHBBH4s4s", 0x45, 0, 20 + len(tcp) + len(payload), 1, 0x4000, 64, 6, 0, src, dst)
    ip = ip[:10] + struct.pack(">H", csum(ip)) + ip[12:]
    macs = (b"\x02\0\0\0\0\x01", b"\x02\0\0\0\0\x02")
    eth = (macs[1] + macs[0] if from_client else macs[0] + macs[1]) + b"\x08\x00"
    return eth + ip + tcp + payload


SYN, ACK, PSH, FIN = 0x02, 0x10, 0x08, 0x01


def connection(cport, exchanges):
    """exchanges: list of (from_client, payload); returns frames."""
    cs, ss = 1000, 5000
    out = [frame(cport, True, cs, 0, SYN), frame(cport, False, ss, cs + 1, SYN | ACK)]
    cs += 1
    ss += 1
    out.append(frame(cport, True, cs, ss, ACK))
    for from_client, payload in exchanges:
        if from_client:
            out.append(frame(cport, True, cs, ss, PSH | ACK, payload))
            cs += len(payload)
        else:
            out.append(frame(cport, False, ss, cs, PSH | ACK, payload))
            ss += len(payload)
    out.append(frame(cport, True, cs, ss, FIN | ACK))
    out.append(frame(cport, False, ss, cs + 1, FIN | ACK))
    out.append(frame(cport, True, cs + 1, ss + 1, ACK))
    return out


def main():
    body = b"card=4111 1111 1111 1111&amount=10"
    request = (b"POST /pay HTTP/1.1\r\nHost: shop\r\nContent-Length: %d\r\n\r\n" % len(body)) + body
    answer = b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"
    frames = connection(40001, [(True, request), (False, answer)])
    long_flow = connection(40002, [(True, b"x%03d\n" % i) for i in range(114)])
    assert len(long_flow) == 120
    frames += long_flow
    out = os.path.join(HERE, "captures", "card.pcap")
    with open(out, "wb") as f:
        f.write(struct.pack("<IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0, 65535, 1))
        t = 1700000000
        for i, fr in enumerate(frames):
            f.write(struct.pack("<IIII", t, i * 1000, len(fr), len(fr)) + fr)


main()
