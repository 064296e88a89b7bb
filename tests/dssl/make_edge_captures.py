#!/usr/bin/env python3
"""Writes the edge-case TCP captures of the session-library tests.

Each file holds one HTTP-like exchange between 10.1.0.1:40000 (client) and
10.1.0.2:80 (server) whose segments were reordered, duplicated, overlapped or
dropped the way a real capture shows them; the acknowledgements are those the
real peers would have sent (the receiver did get every byte).

  reorder.pcap   response segments captured out of order
  dup.pcap       duplicated segments, before and after delivery, both directions
  overlap.pcap   a retransmission that overlaps delivered and new bytes
  missing.pcap   one response segment lost by the capture; later segments 6 s on
  missing_tail.pcap  a lost segment whose gap is still open when the capture ends
  wrap.pcap      initial sequence numbers just below 2^32: both directions wrap

Usage: make_edge_captures.py OUTDIR
       make_edge_captures.py --late-synack IN OUT
           copies the capture IN of a real connection whose server speaks
           first to OUT with the SYN+ACK moved after the server's first data
"""
import os
import struct
import sys

CLIENT = (bytes([10, 1, 0, 1]), 40000)
SERVER = (bytes([10, 1, 0, 2]), 80)
FIN, SYN, RST, PSH, ACK = 0x01, 0x02, 0x04, 0x08, 0x10


def frame(src, dst, seq, ack, flags, data):
    tcp = struct.pack("!HHIIBBHHH", src[1], dst[1], seq & 0xFFFFFFFF, ack & 0xFFFFFFFF, 5 << 4, flags, 65535, 0, 0)
    ip = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(tcp) + len(data), 1, 0x4000, 64, 6, 0, src[0], dst[0])
    eth = bytes(6) + bytes(6) + b"\x08\x00"
    return eth + ip + tcp + data


class Conv:
    """Builds the segments of one connection; the caller decides the capture order."""

    def __init__(self, cisn=1000, sisn=5000):
        self.next = {0: cisn, 1: sisn}  # next sequence number per direction (0 client, 1 server)
        self.isn = {0: cisn, 1: sisn}

    def seg(self, d, data=b"", flags=ACK, seq=None, ack=None):
        src, dst = (CLIENT, SERVER) if d == 0 else (SERVER, CLIENT)
        s = self.next[d] if seq is None else seq
        a = self.next[1 - d] if ack is None else ack
        if seq is None:
            self.next[d] = (self.next[d] + len(data) + (1 if flags & (SYN | FIN) else 0)) & 0xFFFFFFFF
        return frame(src, dst, s, a if flags & ACK else 0, flags, data)

    def handshake(self):
        syn = self.seg(0, flags=SYN)
        synack = self.seg(1, flags=SYN | ACK)
        ack = self.seg(0)
        return [syn, synack, ack]

    def close(self):
        f1 = self.seg(0, flags=FIN | ACK)
        f2 = self.seg(1, flags=FIN | ACK)
        last = self.seg(0)
        return [f1, f2, last]


def write_pcap(path, frames, gaps=None):
    """frames: list of bytes; gaps: {index: seconds to add before that frame}."""
    gaps = gaps or {}
    with open(path, "wb") as f:
        f.write(struct.pack("<IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0, 65535, 1))
        t = 1700000000.0
        for i, fr in enumerate(frames):
            t += gaps.get(i, 0) + 0.001
            sec = int(t)
            usec = int(round((t - sec) * 1e6))
            f.write(struct.pack("<IIII", sec, usec, len(fr), len(fr)))
            f.write(fr)


REQUEST = b"GET /index.html HTTP/1.1\r\nHost: edge.test\r\n\r\n"
BODY = bytes((i * 7 + 3) % 251 for i in range(4000))
RESPONSE = b"HTTP/1.1 200 OK\r\nContent-Length: 4000\r\n\r\n" + BODY


def chunks(data, n):
    return [data[i:i + n] for i in range(0, len(data), n)]


def reorder():
    c = Conv()
    out = c.handshake()
    out.append(c.seg(0, REQUEST, PSH | ACK))
    out.append(c.seg(1))  # server acknowledges the request
    segs = [c.seg(1, p, ACK) for p in chunks(RESPONSE, 1000)]
    out += [segs[0], segs[2], segs[1], segs[4], segs[3]]
    out.append(c.seg(0))
    return out + c.close()


def dup():
    c = Conv()
    out = c.handshake()
    req = c.seg(0, REQUEST, PSH | ACK)
    out += [req, req]  # duplicate while queued (not acknowledged yet)
    out.append(c.seg(1))
    out.append(req)  # duplicate after delivery
    segs = [c.seg(1, p, ACK) for p in chunks(RESPONSE, 1000)]
    out += [segs[0], segs[1], segs[1], segs[2], segs[3], segs[4], segs[0]]
    out.append(c.seg(0))
    return out + c.close()


def overlap():
    c = Conv()
    out = c.handshake()
    out.append(c.seg(0, REQUEST, PSH | ACK))
    out.append(c.seg(1))
    base = c.next[1]
    parts = chunks(RESPONSE, 1000)
    segs = [c.seg(1, p, ACK) for p in parts]
    out += [segs[0], segs[1]]
    out.append(c.seg(0, ack=base + 2000))
    # Retransmission re-packetised: bytes 1500..2999, half delivered already.
    out.append(c.seg(1, RESPONSE[1500:3000], ACK, seq=base + 1500))
    out += [segs[2], segs[3], segs[4]]
    out.append(c.seg(0))
    return out + c.close()


def missing(tail=False):
    c = Conv()
    out = c.handshake()
    out.append(c.seg(0, REQUEST, PSH | ACK))
    out.append(c.seg(1))
    segs = [c.seg(1, p, ACK) for p in chunks(RESPONSE, 1000)]
    lost = 3 if tail else 2
    gaps = {}
    for i, s in enumerate(segs):
        if i == lost:
            continue
        if not tail and i == lost + 1:
            gaps[len(out)] = 6  # the next segment comes more than 5 s after the gap opened
        out.append(s)
    out.append(c.seg(0))
    if tail:
        return out, gaps
    return out + c.close(), gaps


def wrap():
    c = Conv(cisn=0xFFFFFF00, sisn=0xFFFFF800)
    out = c.handshake()
    for _ in range(2):  # two requests on one connection: the request crosses 2^32 the second time
        out.append(c.seg(0, REQUEST * 3, PSH | ACK))
        out.append(c.seg(1))
        segs = [c.seg(1, p, ACK) for p in chunks(RESPONSE, 1000)]
        out += [segs[0], segs[1], segs[3], segs[2], segs[4]]
        out.append(c.seg(0))
    return out + c.close()


def read_pcap(path):
    with open(path, "rb") as f:
        head = f.read(24)
        frames = []
        while True:
            rec = f.read(16)
            if len(rec) < 16:
                return head, frames
            caplen = struct.unpack("<IIII", rec)[2]
            frames.append(rec + f.read(caplen))


def tcp_of(record):
    """(source port, flags, payload length) of an Ethernet/IPv4/TCP record."""
    fr = record[16:]
    ip = fr[14:]
    ihl = (ip[0] & 15) * 4
    tcp = ip[ihl:]
    total = struct.unpack("!H", ip[2:4])[0]
    return struct.unpack("!H", tcp[0:2])[0], tcp[13], total - ihl - (tcp[12] >> 4) * 4


def late_synack(src, dst):
    head, frames = read_pcap(src)
    synack = next(i for i, r in enumerate(frames) if tcp_of(r)[1] & (SYN | ACK) == SYN | ACK)
    server_port = tcp_of(frames[synack])[0]
    data = next(i for i, r in enumerate(frames) if tcp_of(r)[0] == server_port and tcp_of(r)[2] > 0)
    moved = frames.pop(synack)
    # Keep the capture times in file order: the SYN+ACK takes the time just
    # after the data it now follows.
    sec, usec = struct.unpack("<II", frames[data - 1][:8])
    usec += 1
    moved = struct.pack("<II", sec + usec // 1000000, usec % 1000000) + moved[8:]
    frames.insert(data, moved)
    with open(dst, "wb") as f:
        f.write(head)
        for r in frames:
            f.write(r)


def main():
    if len(sys.argv) == 4 and sys.argv[1] == "--late-synack":
        late_synack(sys.argv[2], sys.argv[3])
        return
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "captures")
    os.makedirs(out, exist_ok=True)
    write_pcap(os.path.join(out, "reorder.pcap"), reorder())
    write_pcap(os.path.join(out, "dup.pcap"), dup())
    write_pcap(os.path.join(out, "overlap.pcap"), overlap())
    frames, gaps = missing()
    write_pcap(os.path.join(out, "missing.pcap"), frames, gaps)
    frames, gaps = missing(tail=True)
    write_pcap(os.path.join(out, "missing_tail.pcap"), frames, gaps)
    write_pcap(os.path.join(out, "wrap.pcap"), wrap())


if __name__ == "__main__":
    main()
