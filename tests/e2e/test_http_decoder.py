"""The installed program with `protocol = http`: the standalone HTTP decoder
reads the HTTP fixtures and the events it prints as an input module are
tshark's requests and responses, with the page titles of its default rule."""
import json
import os
import shutil
import subprocess
import xml.etree.ElementTree as ET
from pathlib import Path

import pytest

from agent_support import free_port, local_conf
from installed_layout import ADDON_APP, addon, addon_exe, installed_addon, run  # noqa: F401

SOURCE = Path(os.environ.get("MF_SOURCE_DIR", Path(__file__).resolve().parents[2]))
STANZA = ('<input><configuration><stanza name="marrowfin://http"><param name="index">main</param>'
          '<param name="host">http</param></stanza></configuration></input>')
TERMS = ["http.method", "http.uri", "http.status", "http.cs-version", "http.host", "http.page-title",
         "http.useragent", "flow.c-port", "flow.response-status"]
# A rule of the .conf family: the client's version out of its User-Agent field.
RULE = ("extract.0.term = http.useragent\nextract.0.source = cs-header\nextract.0.name = User-Agent\n"
        "extract.0.match = /([0-9.]+)$\nextract.0.format = $1\nextract.0.maxExtracts = 1\n")


def events(stdout):
    parser = ET.XMLPullParser(events=("end",))
    parser.feed("<all>" + stdout + "</all>")
    return [json.loads(e.findtext("data")) for _, e in parser.read_events()
            if e.tag == "event" and e.findtext("sourcetype") == "http.event"]


def tshark(capture, filter_, fields):
    args = ["tshark", "-r", str(capture), "-Y", filter_, "-T", "fields", "-E", "separator=/t", "-E", "occurrence=f"]
    for f in fields:
        args += ["-e", f]
    out = subprocess.run(args, capture_output=True, text=True, check=True).stdout
    return [line.split("\t") for line in out.splitlines()]


@pytest.mark.skipif(shutil.which("tshark") is None, reason="tshark is not installed")
@pytest.mark.parametrize("protocol", ["http", "HTTPProtocol"])
def test_the_http_decoder_prints_one_event_per_exchange(addon, tmp_path, protocol):
    app = addon / ADDON_APP
    streams = app / "configs" / "httpdecoder" / "streams"
    streams.mkdir(parents=True, exist_ok=True)
    stream = {"id": "http", "streamType": "event", "enabled": True, "sourcetype": "http.event",
              "extras": {"eventType": "http.event"}, "fields": [{"name": t, "term": t} for t in TERMS]}
    (streams / "http.json").write_text(json.dumps(stream))
    local_conf(app, f"port = {free_port()}\nconfigTemplateName = httpdecoder\nprotocol = {protocol}\n" + RULE)
    capture = SOURCE / "tests/http/http_nginx.pcap"
    r = run(addon_exe(addon), "--modinput", "-r", str(capture), stdin=STANZA, cwd=tmp_path, timeout=120)
    assert r.returncode == 0, r.stderr
    # Each connection's exchanges in order, as the decoder printed them and tshark has them.
    ours = sorted(events(r.stdout), key=lambda e: e["flow.c-port"])
    requests = tshark(capture, "http.request", ["tcp.srcport", "http.request.method", "http.request.uri",
                                                 "http.request.version", "http.host", "http.user_agent"])
    responses = tshark(capture, "http.response", ["tcp.dstport", "http.response.code", "http.request.uri"])
    assert len(ours) == len(requests) == len(responses), r.stdout[-2000:]
    for event, request, response in zip(ours, sorted(requests, key=lambda q: int(q[0])),
                                        sorted(responses, key=lambda s: int(s[0]))):
        assert event["flow.c-port"] == int(request[0]) == int(response[0])
        assert [event["http.method"], event["http.uri"], event["http.cs-version"], event["http.host"]] == request[1:5]
        assert str(event["http.status"]) == response[1]
        assert event["flow.response-status"] == 3
        agent = request[5]
        assert event.get("http.useragent") == (agent.rsplit("/", 1)[1] if "/" in agent else None), event
    # The default rule takes the HTML pages' titles (nginx's error page has one).
    assert any(e.get("http.page-title") == "404 Not Found" for e in ours), ours
