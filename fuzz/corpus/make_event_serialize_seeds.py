#!/usr/bin/env python3
"""Seeds of event_serialize_fuzz: events with the values of a flow of
tests/http/http_nginx.pcap (times of its first and last packet, addresses,
the request line's text) in every term of the target, and the edges: the
calendar's ends and the special times, not-finite numbers, bytes that are
no UTF-8, control characters and quotes in text."""
import pathlib
import struct

out = pathlib.Path(__file__).resolve().parent / "event_serialize_fuzz"
out.mkdir(exist_ok=True)
# the target's terms in order: time.end-time, time.date-time, then one of
# each type from int8 to zblob
TYPES = ["datetime", "datetime", "int8", "uint8", "int16", "uint16", "int32", "uint32", "int64",
         "uint64", "float", "double", "longdouble", "shortstring", "string", "longstring", "datetime",
         "date", "time", "char", "blob", "zblob"]
EPOCH_US_2024 = 1704153605 * 1000000  # 2024-01-02 00:00:05


def value(kind, v):
    if kind in ("datetime", "date", "time"):
        special, us = v
        return bytes([special]) + (struct.pack("<q", us) if special >= 5 else b"")
    if kind in ("int8", "int16", "int32"):
        return struct.pack("<i", v)
    if kind in ("uint8", "uint16", "uint32"):
        return struct.pack("<I", v)
    if kind == "int64":
        return struct.pack("<q", v)
    if kind == "uint64":
        return struct.pack("<Q", v)
    if kind == "float":
        return struct.pack("<f", v)
    if kind in ("double", "longdouble"):
        return struct.pack("<d", v)
    return bytes([len(v)]) + v


def event(values):
    data = b""
    for index, v in values:
        data += bytes([index]) + value(TYPES[index], v)
    return data


def flow(time_us, text, number, real):
    values = []
    for i, kind in enumerate(TYPES):
        if kind in ("datetime", "date", "time"):
            values.append((i, (5, time_us)))
        elif kind in ("float", "double", "longdouble"):
            values.append((i, real))
        elif "int" in kind:
            values.append((i, number))
        else:
            values.append((i, text))
    return values


seeds = {
    "http-flow": flow(EPOCH_US_2024, b"GET /index.html?q=1 HTTP/1.1", 80, 0.25),
    "http-flow-lists": flow(EPOCH_US_2024, b"127.0.0.1", 45678, 1e30) * 2,
    "text-edges": [(14, b'"\\\x00\x01\x1f\x7f'), (15, b"\xc3\xa9\xff\xfe\xed\xa0\x80"), (20, b"\x00" * 8),
                   (19, b"abcdefgh")],
    "time-edges": [(0, (0, 0)), (1, (1, 0)), (16, (2, 0)), (17, (3, 0)), (18, (4, 0)),
                   (0, (5, -(2**63))), (16, (6, 2**63 - 1))],
    "numbers-edges": [(11, float("nan")), (12, float("inf")), (10, float("-inf")),
                      (8, -(2**63)), (9, 2**64 - 1), (6, -(2**31)), (2, 2**31 - 1), (11, -0.0),
                      (12, 5e-324)],
}
for name, values in seeds.items():
    (out / name).write_bytes(event(values))
