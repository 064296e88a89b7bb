#!/usr/bin/python3
"""Seeds of ip_event_fuzz, cut from real traffic: the IP packets that are
neither TCP nor UDP (ICMP, ICMPv6, IGMP, fragments) of the captures of
tests/qosmos/captures/ and tests/captures/, one flow per capture and IP
version, in capture order, with the direction of each from its source
address. Run from the top of the tree."""
import hashlib, os, struct

ROOT = os.getcwd()
OUT = os.path.join(ROOT, "fuzz/corpus/ip_event_fuzz")
CAPTURES = ["tests/qosmos/captures/icmp.pcap", "tests/qosmos/captures/igmp.pcap",
            "tests/captures/ping.pcap", "tests/captures/frag.pcap", "tests/captures/frag_vlan.pcap"]


def frames(path):
    data = open(path, "rb").read()
    e = "<" if struct.unpack("<I", data[:4])[0] in (0xA1B2C3D4, 0xA1B23C4D) else ">"
    link = struct.unpack(e + "I", data[20:24])[0]
    off = 24
    while off + 16 <= len(data):
        _, _, incl, _ = struct.unpack(e + "IIII", data[off:off + 16])
        yield link, data[off + 16:off + 16 + incl]
        off += 16 + incl


def ip_packets(path):
    """(version, source, packet) of each IP packet that is not TCP or UDP."""
    for link, f in frames(path):
        if link == 1:
            ether, f = struct.unpack(">H", f[12:14])[0], f[14:]
            while ether == 0x8100:
                ether, f = struct.unpack(">H", f[2:4])[0], f[4:]
        elif link == 113:
            ether, f = struct.unpack(">H", f[14:16])[0], f[16:]
        else:
            continue
        if ether == 0x0800 and len(f) >= 20 and f[9] not in (6, 17):
            yield 4, f[12:16], f
        elif ether == 0x86DD and len(f) >= 40 and f[6] not in (6, 17):
            yield 6, f[8:24], f


os.makedirs(OUT, exist_ok=True)
for path in CAPTURES:
    flows = {}
    for version, source, packet in ip_packets(os.path.join(ROOT, path)):
        first, records = flows.setdefault(version, (source, []))
        records.append(bytes([(0x80 if source == first else 0) | len(packet) >> 8, len(packet) & 0xFF]) + packet)
    for version, (_, records) in flows.items():
        data = bytes([1 if version == 6 else 0]) + b"".join(records[:64])
        with open(os.path.join(OUT, hashlib.sha1(data).hexdigest()), "wb") as f:
            f.write(data)
