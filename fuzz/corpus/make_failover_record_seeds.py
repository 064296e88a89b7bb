#!/usr/bin/env python3
"""Seeds of failover_record_fuzz from those of http_parser_fuzz: each client
direction of the HTTP captures (requests one after another, as a failover
file holds them) behind this target's option byte, plain and with a
16-byte body bound."""
import pathlib

here = pathlib.Path(__file__).resolve().parent
src, out = here / "http_parser_fuzz", here / "failover_record_fuzz"
out.mkdir(exist_ok=True)
for seed in sorted(src.iterdir()):
    data = seed.read_bytes()
    if len(data) < 2 or not data[0] & 1:
        continue
    (out / seed.name).write_bytes(b"\x00" + data[2:])
    if seed.name.startswith("http_python"):
        (out / (seed.name + "-bound16")).write_bytes(b"\x02" + data[2:])
