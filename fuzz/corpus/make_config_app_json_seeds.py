#!/usr/bin/env python3
"""Seeds of config_app_json_fuzz: the configuration application's answers the
sender tests script (ping, indexers, capture addresses), and the stream list
of stream_list_fuzz, each behind the byte that names its kind."""
import pathlib

here = pathlib.Path(__file__).resolve().parent
out = here / "config_app_json_fuzz"
out.mkdir(exist_ok=True)
PING, INDEXERS, CAPTURE, STREAMS = range(4)
seeds = {
    "ping": (PING, '{"dateLastUpdated": "d1", "protocol": 2}'),
    "ping-number-date": (PING, '{"id": "a1", "key": "k", "dateLastUpdated": 1700000000}'),
    "ping-versions": (PING, '{"dateLastUpdated": "d2", "api_versions": {"streams": 1, "ping": 1,'
                            ' "indexers": 2}}'),
    "indexers": (INDEXERS, '{"collectors": ["https://localhost:8088"], "token": "T0k"}'),
    "indexers-several": (INDEXERS, '{"collectors": ["https://localhost:8088", "http://10.0.0.2:80/x",'
                                   ' "ftp://h"], "token": "T0k", "headerMeta": true}'),
    "indexers-injected": (INDEXERS, '{"collectors": ["https://localhost:8088",'
                                    ' "https://127.0.0.1)\\tor\\t(tcp\\tport\\t22:8088/"], "token": "T0k"}'),
    "capture": (CAPTURE, '[{"id": "whitelist", "ipAddresses": ["10.0.0.1", "10.1.*.*"]}, {"id": "blacklist"}]'),
    "capture-both": (CAPTURE, '[{"id": "whitelist", "ipAddresses": ["10.0.0.1", "300.1.1.1"]},'
                              ' {"id": "blacklist", "ipAddresses": ["10.0.0.0/8", "fe80::1"]}]'),
    "streams-groups": (STREAMS, '[{"id": "s", "streamType": "event", "marrowfin_groups": ["g1"],'
                                ' "extras": {"eventType": "flow.tcp-event", "max": 7}},'
                                ' {"id": "off", "enabled": false}, {"id": "bin", "streamType": "binary"}]'),
}
for name, (kind, text) in seeds.items():
    (out / name).write_bytes(bytes([kind]) + text.encode())
(out / "streams").write_bytes(bytes([STREAMS]) + (here / "stream_list_fuzz" / "streams.json").read_bytes())
