#!/usr/bin/env python3
"""Seeds of http_response_reader_fuzz from those of http_parser_fuzz: each
server direction of the HTTP captures, behind this target's option byte (the
request's method kept; plain, then with a 16-byte body bound)."""
import pathlib

here = pathlib.Path(__file__).resolve().parent
src, out = here / "http_parser_fuzz", here / "http_response_reader_fuzz"
out.mkdir(exist_ok=True)
# http_parser_fuzz: method (flags >> 4) & 3 of GET, HEAD, CONNECT, POST;
# here: option & 3 of GET, POST, HEAD, CONNECT; bits 3-4 the bound.
method = {0: 0, 1: 2, 2: 3, 3: 1}
for seed in sorted(src.iterdir()):
    data = seed.read_bytes()
    if len(data) < 2 or data[0] & 1:
        continue
    option = method[(data[0] >> 4) & 3]
    (out / seed.name).write_bytes(bytes([option]) + data[2:])
    if seed.name.endswith("-0-1"):
        (out / (seed.name + "-bound16")).write_bytes(bytes([option | 2 << 3]) + data[2:])
