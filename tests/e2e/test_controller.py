"""The controller of a running agent: configuration pulled by a stream sender
from a configuration application on loopback, the capture and protocol
configuration it generates, and the local HTTP interface asked with curl."""
import json
import os
import shutil
import socket
import subprocess
import threading
from http.server import BaseHTTPRequestHandler
from pathlib import Path

import pytest

from agent_support import APP_PARAM, Agent, free_port, local_conf, serve, start_agent, stop
from installed_layout import ADDON_APP, addon, addon_exe, installed_addon  # noqa: F401


class ConfigApp:
    """A configuration application and event collector: answers the ping and
    the stream list, keeps every POST."""

    def __init__(self, streams):
        self.date = "1"
        self.streams = streams
        self.posts = []
        app = self

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def answer(self):
                body = self.rfile.read(int(self.headers.get("Content-Length", "0") or 0))
                path = self.path.split("?", 1)[0]
                text = ""
                if self.command == "POST":
                    app.posts.append((path, body))
                elif path == "/ping":
                    text = json.dumps({"dateLastUpdated": app.date, "protocol": 2})
                elif path == "/streams":
                    text = json.dumps(app.streams)
                data = text.encode()
                self.send_response(200)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

            do_GET = answer
            do_POST = answer

        self.server, self.port = serve(Handler)

    def close(self):
        stop(self.server)


def event_stream(stream_id, event_type, *terms):
    return {"id": stream_id, "streamType": "event", "extras": {"eventType": event_type, "max": 1, "interval": 1},
            "fields": [{"name": t.replace(".", "_"), "term": t} for t in terms]}


def curl(port, path, *args):
    """curl -i on the agent; returns (status, headers text, body)."""
    r = subprocess.run(["curl", "-s", "-i", "--path-as-is", "--max-time", "30", *args,
                        f"http://127.0.0.1:{port}{path}"], capture_output=True)
    head, _, body = r.stdout.decode(errors="replace").partition("\r\n\r\n")
    status = int(head.split(" ", 2)[1]) if head.startswith("HTTP/") else 0
    return status, head, body


@pytest.fixture
def config_app():
    app = ConfigApp([event_stream("s1", "flow.tcp-event", "flow.bytes", "flow.hostname")])
    yield app
    app.close()


def test_generated_configuration_and_local_interface(addon, config_app):
    app_dir = addon / ADDON_APP
    local_conf(app_dir, "marrowfincapture.0.interface = lo\nmarrowfincapture.0.filter = port 9\npingInterval = 1\n")
    (app_dir / "ui").mkdir(exist_ok=True)
    (app_dir / "ui/index.html").write_text("<html>marrowfin ui</html>\n")
    port = free_port()
    a = start_agent(addon_exe(addon), port, "-v", "-s", f"127.0.0.1:{config_app.port}")
    try:
        a.wait_for("Starting data capture")
        exclusion = f"not (host 127.0.0.1 and port {config_app.port})"
        status, head, body = curl(port, "/config/sniffer")
        assert status == 200 and "Content-Type: text/xml" in head
        assert f"<Filter>(port 9) and {exclusion}</Filter>" in body, head + body
        assert "<Workspace>Capture</Workspace>" in body and "<GenerateFlowEvents>true</GenerateFlowEvents>" in body
        status, _, body = curl(port, "/config/sniffer/protocol")
        assert status == 200
        assert '<Extract term="http.host"><Source>cs-header</Source><Name>Host</Name></Extract>' in body
        assert '<Extract term="http.page-title">' in body and 'term="http.cs-content"' not in body
        assert curl(port, "/config/other")[0] == 404
        assert curl(port, "/config", "-X", "POST")[0] == 405

        status, head, body = curl(port, "/senders")
        assert status == 200 and "Content-Type: application/json" in head
        senders = json.loads(body)
        assert len(senders) == 1
        sender_id = senders[0]["id"]
        status, _, body = curl(port, f"/senders/{sender_id}")
        assert status == 200 and json.loads(body)["id"] == sender_id
        status, _, body = curl(port, f"/senders/{sender_id}/streams")
        assert status == 200 and [s["id"] for s in json.loads(body)] == ["s1"]
        status, _, body = curl(port, f"/senders/{sender_id}/connections")
        assert status == 200 and isinstance(json.loads(body), dict)
        for path, method, expected in [(f"/senders/{sender_id}/foo", "GET", 404), ("/senders/nobody", "GET", 404),
                                       ("/senders//streams", "GET", 404), ("/senders", "DELETE", 405),
                                       (f"/senders/{sender_id}", "DELETE", 405)]:
            assert curl(port, path, "-X", method)[0] == expected, (path, method)

        # The stream service: its streams (with "capture" once capture runs) and its ping.
        status, _, body = curl(port, "/streams")
        assert status == 200 and "capture" in [s["id"] for s in json.loads(body)]
        status, _, body = curl(port, "/ping")
        assert status == 200 and "<dateLastUpdated>" in body
        # Bodies are bounded per resource, before they are read.
        for path, length in [("/streams/capture", 64 * 1024 * 1024 + 1), ("/senders", 64 * 1024 + 1)]:
            with socket.create_connection(("127.0.0.1", port), timeout=30) as s:
                s.sendall(f"POST {path} HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: {length}\r\n\r\n".encode())
                assert s.recv(4096).startswith(b"HTTP/1.1 413"), path

        # Static files, only from the UI directory.
        status, _, body = curl(port, "/")
        assert (status, body) == (200, "<html>marrowfin ui</html>\n")
        secret = (app_dir / "local/marrowfin.conf").read_text()
        for path in ["/../local/marrowfin.conf", "/%2e%2e/local/marrowfin.conf", "/..%2flocal/marrowfin.conf"]:
            status, _, body = curl(port, path)
            assert status in (400, 403, 404) and secret not in body, path
        assert curl(port, "/nothing.html")[0] == 404

        # A new configuration date: the next ping reloads with the content
        # extraction a new stream needs; the same texts are not applied again.
        config_app.streams = [event_stream("s2", "flow.udp-event", "http.cs-content")]
        config_app.date = "2"
        a.wait_for("Done pinging stream senders (config was updated)")
        for _ in range(100):
            if 'term="http.cs-content"' in curl(port, "/config/sniffer/protocol")[2]:
                break
            threading.Event().wait(0.1)
        assert 'term="http.cs-content"' in curl(port, "/config/sniffer/protocol")[2]

        config_app.streams = []
        config_app.date = "3"
        a.wait_for("No streams are configured")
    finally:
        assert a.stop() == 0, a.output()


def test_input_module_limits_the_methods(addon, tmp_path):
    app_dir = addon / ADDON_APP
    port = free_port()
    local_conf(app_dir, f"port = {port}\n")
    a = start_agent(addon_exe(addon), port, "--modinput",
                    stdin='<input><configuration><stanza name="x"><param name="a">b</param>' + APP_PARAM +
                          '</stanza></configuration></input>')
    try:
        for path, method, expected in [("/streams/x/y", "POST", 405), ("/streams", "PUT", 405),
                                       ("/streams/x", "POST", 404), ("/streams", "GET", 200),
                                       ("/senders", "POST", 405), ("/query/sniffer", "POST", 405),
                                       ("/config/sniffer", "POST", 405)]:
            assert curl(port, path, "-X", method, "-d", "")[0] == expected, (path, method)
    finally:
        a.stop()


def test_offline_run_hands_every_event_to_the_senders_and_ends(addon, config_app):
    capture = Path(os.environ["MF_SOURCE_DIR"]) / "tests/sniffer/captures/rst-client.pcap"
    a = Agent(addon_exe(addon), "-v", "-r", str(capture), "-s", f"127.0.0.1:{config_app.port}")
    try:
        status = a.wait(timeout=120)
    finally:
        a.kill()
    out = a.output()
    assert status == 0, out
    assert f"Configuring offline capture with pcap file {capture}" in out
    assert "Finished sending pcap data; shutting down" in out
    # Every flow of the capture reached the collector before the end, each
    # event with one host name.
    events = [json.loads(line) for _, body in config_app.posts for line in body.decode().splitlines() if line]
    assert events, out
    flows = subprocess.run(["tshark", "-r", str(capture), "-q", "-z", "conv,tcp"], capture_output=True,
                           text=True, check=True).stdout
    conversations = [line for line in flows.splitlines() if "<->" in line]
    assert len(events) == len(conversations), (events, flows)
    assert all(isinstance(e.get("flow_hostname"), str) and e["flow_hostname"] for e in events), events


# Terms of the kinds the event codec carries: times, addresses, numbers and texts.
FLOW_TERMS = ("time.date-time", "flow.c-ip", "flow.s-ip", "flow.c-port", "flow.s-port", "flow.c-mac", "flow.s-mac",
              "flow.bytes", "flow.cs-bytes", "flow.sc-bytes", "flow.cs-packets", "flow.sc-packets",
              "flow.time-taken", "flow.tcp-status", "flow.protocol-stack", "flow.interface-name",
              "flow.hostname", "flow.flow-id")
# A new random id per run of a capture, so it differs between any two runs.
PER_RUN_TERMS = ("flow_flow-id",)


def copy_home(home, tmp_path_factory, name):
    """A second add-on home, copied from `home` before it runs."""
    copy = tmp_path_factory.mktemp(name) / "home"
    shutil.copytree(home, copy, copy_function=lambda s, d: os.link(s, d) if Path(s).parent.name == "bin"
                    else shutil.copy2(s, d))
    return copy


def collected(app):
    """The events an app was sent, each as sorted JSON with its resource, sorted."""
    found = []
    for path, body in app.posts:
        for line in body.decode().splitlines():
            if line:
                event = {k: v for k, v in json.loads(line).items() if k not in PER_RUN_TERMS}
                found.append(path + " " + json.dumps(event, sort_keys=True))
    return sorted(found)


def test_an_instance_forwards_an_offline_run_to_another(addon, tmp_path_factory):
    """B reads a capture and sends to A's stream service (-s); A hands the
    events to its own sender, which posts them to the collector. They are the
    events one instance reading the capture itself posts."""
    streams = [event_stream(name, f"flow.{name}-event", *FLOW_TERMS) for name in ("tcp", "udp", "ip")]
    # DNS events give their event term a value, which the binary codec cannot carry: they still arrive.
    streams.append(event_stream("dns", "dns.event", "dns.query", "dns.query-type", "dns.transaction-id",
                                "dns.reply-code", "dns.host", "dns.host-addr", "dns.ttl", "flow.c-ip", "flow.s-ip"))
    capture = Path(os.environ["MF_SOURCE_DIR"]) / "tests/captures/demo.pcap"
    b_home = copy_home(addon, tmp_path_factory, "b")
    c_home = copy_home(addon, tmp_path_factory, "c")

    # The reference: one instance reading the capture.
    direct = ConfigApp(streams)
    try:
        c = Agent(addon_exe(c_home), "-r", str(capture), "-s", f"127.0.0.1:{direct.port}")
        try:
            assert c.wait(timeout=120) == 0, c.output()
        finally:
            c.kill()
    finally:
        direct.close()
    expected = collected(direct)
    assert {e.split(" ", 1)[0] for e in expected} == {"/streams/tcp", "/streams/udp", "/streams/ip", "/streams/dns"}, expected
    assert any('"flow_s-port": 443' in e for e in expected), expected

    # A captures on loopback with a filter nothing there matches (the local
    # experimental Ethernet type): other tests' loopback traffic stays out.
    forwarded = ConfigApp(streams)
    local_conf(addon / ADDON_APP, "marrowfincapture.0.interface = lo\n"
                                  "marrowfincapture.0.filter = ether proto 0x88b5\npingInterval = 1\n")
    port = free_port()
    a = start_agent(addon_exe(addon), port, "-v", "-s", f"127.0.0.1:{forwarded.port}")
    try:
        a.wait_for("Starting data capture")
        # B presents A's forwarding key, read from A's own file.
        local_conf(b_home / ADDON_APP, f"streamForwardingKeyFile = {addon / ADDON_APP / 'local/forwardingkey'}\n")
        b = Agent(addon_exe(b_home), "-v", "-r", str(capture), "-s", f"127.0.0.1:{port}")
        try:
            status = b.wait(timeout=120)
        finally:
            b.kill()
        assert status == 0, b.output()
        assert "Finished sending pcap data; shutting down" in b.output()
        # B's sender has no NetFlow resource to ask for: its reloads log no error for one.
        assert "Bad response status" not in b.output(), b.output()
        for _ in range(100):
            if len(collected(forwarded)) >= len(expected):
                break
            threading.Event().wait(0.1)
        # Term by term, apart from the per-run flow id.
        assert collected(forwarded) == expected, a.output()
        capture_stream = [s for s in json.loads(curl(port, "/streams")[2]) if s["id"] == "capture"][0]
        assert capture_stream["extras"]["numEvents"] >= len(expected), capture_stream
    finally:
        assert a.stop() == 0, a.output()
        forwarded.close()


@pytest.fixture
def far_host():
    """A network namespace joined to this host by a veth pair, so that requests
    made in it come from addresses that are not loopback. Yields the namespace,
    the host's address and two addresses of the namespace."""
    if os.geteuid() != 0:
        pytest.skip("needs root for a network namespace")
    n = os.getpid() % 100000
    ns, near, far = f"mfpost{n}", f"mfpa{n}", f"mfpb{n}"
    net = f"10.78.{n % 250}."

    def ip(*args):
        subprocess.run(["ip", *args], check=True, capture_output=True)

    ip("netns", "add", ns)
    try:
        ip("link", "add", near, "type", "veth", "peer", "name", far, "netns", ns)
        ip("addr", "add", net + "1/24", "dev", near)
        ip("link", "set", near, "up")
        for address in (net + "2/24", net + "3/24"):
            ip("-n", ns, "addr", "add", address, "dev", far)
        ip("-n", ns, "link", "set", far, "up")
        yield ns, net + "1", net + "2", net + "3"
    finally:
        subprocess.run(["ip", "link", "del", near], capture_output=True)
        subprocess.run(["ip", "netns", "del", ns], capture_output=True)


def test_event_batches_from_other_hosts_only_from_listed_addresses(addon, config_app, far_host):
    ns, near, listed, unlisted = far_host
    base = ("marrowfincapture.0.interface = lo\nmarrowfincapture.0.filter = ether proto 0x88b5\n"
            f"pingInterval = 1\nipAddr = {near}\n")

    def post_from(source, port):
        key = (addon / ADDON_APP / "local/forwardingkey").read_text().strip()
        r = subprocess.run(["ip", "netns", "exec", ns, "curl", "-s", "--max-time", "30", "--interface", source,
                            "-H", f"Authorization: Forwarding {key}",
                            "-w", "\n%{http_code}", "-X", "POST", "--data-binary", "",
                            f"http://{near}:{port}/streams/capture"], capture_output=True, text=True)
        body, _, status = r.stdout.rpartition("\n")
        return int(status or 0), body

    for conf, expected in [("", {listed: 403, unlisted: 403}),
                           (f"streamPostAllowedAddresses = 192.0.2.77, {listed}\n", {listed: 202, unlisted: 403})]:
        local_conf(addon / ADDON_APP, base + conf)
        port = free_port()
        a = start_agent(addon_exe(addon), port, "-s", f"127.0.0.1:{config_app.port}")
        try:
            a.wait_for("Starting data capture")
            for source, status in expected.items():
                answer = post_from(source, port)
                assert answer[0] == status, (conf, source, answer)
                if status == 403:
                    assert "Event batches are not accepted from this address" in answer[1], answer
            # Other requests from there are answered as before.
            r = subprocess.run(["ip", "netns", "exec", ns, "curl", "-s", "-o", "/dev/null", "-w", "%{http_code}",
                                "--max-time", "30", "--interface", unlisted, f"http://{near}:{port}/streams"],
                               capture_output=True, text=True)
            assert r.stdout == "200", r.stdout
        finally:
            assert a.stop() == 0, a.output()


def test_event_batches_need_the_forwarding_key(addon, config_app):
    """Another local user (nobody), who cannot read the key, posts a batch as
    a forwarding instance would: refused, small or large, plain or chunked."""
    local_conf(addon / ADDON_APP, "marrowfincapture.0.interface = lo\nmarrowfincapture.0.filter = ether proto 0x88b5\n")
    port = free_port()
    a = start_agent(addon_exe(addon), port, "-s", f"127.0.0.1:{config_app.port}")
    try:
        a.wait_for("Starting data capture")
        key_file = addon / ADDON_APP / "local/forwardingkey"
        assert key_file.stat().st_mode & 0o077 == 0
        key = key_file.read_text().strip()
        assert len(key) == 64 and key not in a.output()
        as_nobody = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"] if os.geteuid() == 0 else []
        if as_nobody:
            r = subprocess.run(as_nobody + ["cat", str(key_file)], capture_output=True, text=True)
            assert r.returncode != 0 and key not in r.stdout
        url = f"http://127.0.0.1:{port}/streams/capture"
        big = b"\xc3\xcd\xd3\x02" + b"\0" * (1024 * 1024)
        for headers, data in [([], b"xyz"), (["-H", "Authorization: Forwarding " + "0" * 64], b"xyz"),
                              (["-H", "Authorization: Bearer " + key], b"xyz"), ([], big),
                              (["-H", "Transfer-Encoding: chunked"], big)]:
            r = subprocess.run(as_nobody + ["curl", "-s", "--max-time", "30", "-w", "\n%{http_code}", *headers,
                                            "--data-binary", "@-", url], input=data, capture_output=True)
            body, _, status = r.stdout.decode(errors="replace").rpartition("\n")
            assert status == "403" and "forwarding key" in body, (headers, len(data), r.stdout[-300:])
        # With the key: an empty batch is taken, an undecodable one refused whole with 400.
        for data, expected in [(b"", "202"), (b"xyz", "400")]:
            r = subprocess.run(["curl", "-s", "--max-time", "30", "-o", "/dev/null", "-w", "%{http_code}", "-H",
                                f"Authorization: Forwarding {key}", "--data-binary", "@-", url], input=data,
                               capture_output=True)
            assert r.stdout.decode() == expected, (data, r.stdout)
        capture_stream = [s for s in json.loads(curl(port, "/streams")[2]) if s["id"] == "capture"][0]
        assert capture_stream["extras"]["numRequests"] == 0, capture_stream
    finally:
        assert a.stop() == 0, a.output()
