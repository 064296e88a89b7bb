"""The senders' failure paths through the installed program: a collector that
fails one request for good or is not ready yet, a receiving instance without
its capture stream, and an input module reading a file faster than it writes."""
import contextlib
import json
import os
import re
import shutil
import socket
import struct
import subprocess
import threading
import xml.etree.ElementTree as ET
from http.server import BaseHTTPRequestHandler
from pathlib import Path

import pytest

from agent_support import Agent, free_port, local_conf, serve, start_agent, stop
from installed_layout import ADDON_APP, addon, addon_exe, agent, installed, installed_addon, run  # noqa: F401

DEMO = Path(os.environ.get("MF_SOURCE_DIR", ".")) / "tests/captures/demo.pcap"


def event_stream(stream_id, event_type, *terms):
    return {"id": stream_id, "streamType": "event", "extras": {"eventType": event_type, "max": 1, "interval": 1},
            "fields": [{"name": t.replace(".", "_"), "term": t} for t in terms]}


STREAMS = [event_stream(name, f"flow.{name}-event", "flow.c-ip", "flow.s-ip", "flow.c-port", "flow.s-port")
           for name in ("tcp", "udp", "ip")]


class Collector:
    """A configuration application and collector: answers each POST with what
    `answer(path, body, number)` returns (status, extra headers), or None to
    drop the connection unanswered; keeps the accepted ones."""

    def __init__(self, streams, answer):
        self.streams, self.answer, self.date = streams, answer, "1"
        self.accepted, self.refused, self.cut = [], [], 0
        self.lock = threading.Lock()
        app = self

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def handle_one(self):
                body = self.rfile.read(int(self.headers.get("Content-Length", "0") or 0))
                path = self.path.split("?", 1)[0]
                status, headers, text = 200, {}, ""
                if self.command == "POST":
                    with app.lock:
                        answer = app.answer(path, body, len(app.accepted) + len(app.refused) + app.cut)
                        if answer is None:
                            # gone: the connection drops without an answer
                            app.cut += 1
                            self.close_connection = True
                            self.connection.shutdown(socket.SHUT_RDWR)
                            return
                        status, headers = answer
                        (app.accepted if status < 300 else app.refused).append((path, body))
                elif path == "/ping":
                    text = json.dumps({"dateLastUpdated": app.date, "protocol": 2})
                elif path == "/streams":
                    text = json.dumps(app.streams)
                data = text.encode()
                self.send_response(status)
                for k, v in headers.items():
                    self.send_header(k, v)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

            do_GET = handle_one
            do_POST = handle_one

        self.server, self.port = serve(Handler)

    def events(self, accepted=True):
        with self.lock:
            posts = list(self.accepted if accepted else self.refused)
        return sorted(path + " " + line for path, body in posts for line in body.decode().splitlines() if line)

    def close(self):
        stop(self.server)


def offline_run(home, collector, capture=DEMO):
    a = Agent(addon_exe(home), "-v", "-r", str(capture), "-s", f"127.0.0.1:{collector.port}")
    try:
        status = a.wait(timeout=120)
    finally:
        a.kill()
    assert status == 0, a.output()
    return a.output()


def reference(home):
    c = Collector(STREAMS, lambda *_: (200, {}))
    try:
        offline_run(home, c)
        return c.events()
    finally:
        c.close()


def test_a_request_failed_for_good_is_set_aside_and_the_others_go_on(agent):
    """An independent agent's collector fails its first upload for good and
    takes the others: the first is tried MaxRequestAttempts times, set aside
    in a dead-letter file, and the uploads behind it are delivered."""
    import time
    from test_agent import AppAndCollector
    servers = AppAndCollector()
    poison = []
    posts = servers.posts

    class Refusing(list):
        def append(self, item):
            path, headers, body = item
            if not poison:
                poison.append(body)
            super().append(item)

    # The collector answers 500 to every copy of the first upload.
    handler = servers.collector.RequestHandlerClass
    original = handler.do_POST

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0") or 0)
        body = self.rfile.read(length)
        if not poison:
            poison.append(body)
        refused = body == poison[0]
        posts.append((self.path, refused, body))
        self.send_response(500 if refused else 200)
        self.send_header("Content-Length", "0")
        self.end_headers()

    handler.do_POST = do_POST
    try:
        local_conf(agent, f"ondrell_app_location = http://127.0.0.1:{servers.app_port}/\n"
                          "httpEventCollectorAllowPlainHttp = true\nhttpRequestSenderMaxRequestAttempts = 2\n"
                          "httpRequestSenderConnections = 1\n")
        a = start_agent(agent / "bin/marrowfin", free_port())
        try:
            a.wait_for(" - set aside in ", timeout=90)
            end = time.monotonic() + 60
            while not any(not refused for _, refused, _ in posts) and time.monotonic() < end:
                time.sleep(0.1)
        finally:
            assert a.stop() == 0, a.output()
    finally:
        handler.do_POST = original
        servers.close()
    assert [refused for _, refused, _ in posts][:2] == [True, True], a.output()
    assert any(not refused for _, refused, _ in posts), a.output()
    dead = list(agent.rglob("con*.dead"))
    assert len(dead) == 1 and poison[0] in dead[0].read_bytes(), a.output()


def test_not_ready_and_not_authorised_answers_keep_the_request(addon):
    expected = reference(addon)
    # the first answers say "not registered yet" and "token not valid"
    c = Collector(STREAMS, lambda path, body, n: ((404, {}) if n % 2 == 0 else (401, {})) if n < 3 else (200, {}))
    try:
        out = offline_run(addon, c)
        for _ in range(100):
            if len(c.events()) >= len(expected):
                break
            threading.Event().wait(0.1)
    finally:
        c.close()
    assert c.events(accepted=False), out
    assert c.events() == expected, out


def test_a_receiving_instance_without_its_capture_stream_says_retry_later(addon, tmp_path):
    from test_controller import curl
    app = Collector([], lambda *_: (200, {}))
    local_conf(addon / ADDON_APP, "marrowfincapture.0.interface = lo\n"
                                  "marrowfincapture.0.filter = ether proto 0x88b5\npingInterval = 1\n")
    port = free_port()
    a = start_agent(addon_exe(addon), port, "-v", "-s", f"127.0.0.1:{app.port}")
    try:
        status, head, body = curl(port, "/streams/capture", "-X", "POST", "--data-binary", "")
        assert status == 503, (head, body)
        assert "Retry-After: 1" in head, head
        # once it has streams, the stream is there and takes batches
        app.streams = STREAMS
        app.date = "2"
        a.wait_for("Starting data capture")
        key = (addon / ADDON_APP / "local/forwardingkey").read_text().strip()
        assert curl(port, "/streams/capture", "-X", "POST", "-H", f"Authorization: Forwarding {key}",
                    "--data-binary", "")[0] == 202
    finally:
        assert a.stop() == 0, a.output()
        app.close()


def udp_flows_pcap(path, count):
    """A classic pcap of `count` one-packet UDP flows, all ending with the file."""
    out = [struct.pack("<IHHiIII", 0xa1b2c3d4, 2, 4, 0, 0, 65535, 1)]
    for i in range(count):
        payload = b"x" * 8
        udp = struct.pack("!HHHH", 10000 + i % 50000, 9999, 8 + len(payload), 0) + payload
        ip = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(udp), i & 0xffff, 0, 64, 17, 0,
                         bytes([10, 1, (i >> 8) & 0xff, i & 0xff]), bytes([10, 2, 0, 1])) + udp
        frame = b"\x02\x00\x00\x00\x00\x02" + b"\x02\x00\x00\x00\x00\x01" + b"\x08\x00" + ip
        out.append(struct.pack("<IIII", 1700000000, i, len(frame), len(frame)) + frame)
    Path(path).write_bytes(b"".join(out))


def test_an_input_module_reading_a_file_drops_no_event(addon, tmp_path):
    flows = 5000
    capture = tmp_path / "udp.pcap"
    udp_flows_pcap(capture, flows)
    app = addon / ADDON_APP
    (app / "configs/t/streams").mkdir(parents=True)
    (app / "configs/t/streams/udp.json").write_text(json.dumps(
        {**event_stream("udp", "flow.udp-event", "flow.c-ip", "flow.c-port"), "enabled": True}))
    local_conf(app, "configTemplateName = t\nmaxEventQueueSize = 10\n")
    stdin = ('<input><configuration><stanza name="marrowfin://t"><param name="index">main</param>'
             '</stanza></configuration></input>')
    r = run(addon_exe(addon), "--modinput", "-r", str(capture), stdin=stdin, timeout=300)
    assert r.returncode == 0, r.stderr[-3000:]
    events = [e for e in ET.fromstring(r.stdout) if e.findtext("index") == "main"]
    assert len(events) == flows, (len(events), r.stderr[-3000:])
    assert "Event queue overflow" not in r.stdout + r.stderr


def test_forwarding_senders_take_the_request_sender_options(addon):
    """-s senders follow marrowfin.conf's retry bound and connection count: a
    batch the receiver always fails on is tried twice, set aside in the one
    connection's dead-letter file, and the others arrive."""
    expected = reference(addon)
    poison = []

    def answer(path, body, n):
        if not poison:
            poison.append((path, body))
        return (500, {}) if (path, body) == poison[0] else (200, {})

    local_conf(addon / ADDON_APP, "httpRequestSenderMaxRequestAttempts = 2\nhttpRequestSenderConnections = 1\n")
    c = Collector(STREAMS, answer)
    try:
        out = offline_run(addon, c)
    finally:
        c.close()
    assert c.refused == [poison[0]] * 2, out
    dead = list((addon / ADDON_APP).rglob("con*.dead"))
    assert [p.name for p in dead] == ["con0.dead"], out
    assert dead[0].read_bytes().count(b"POST ") == 1 and poison[0][1] in dead[0].read_bytes()
    lost = sorted(path + " " + line for path, body in c.refused[:1] for line in body.decode().splitlines() if line)
    assert sorted(c.events() + lost) == expected, out


def live_forwarder(home, collector):
    """An agent forwarding to `collector` that captures nothing of its own."""
    local = home / ADDON_APP / "local/marrowfin.conf"
    with open(local, "a") as conf:
        conf.write("marrowfincapture.0.interface = lo\nmarrowfincapture.0.filter = ether proto 0x88b5\n")
    return start_agent(addon_exe(home), free_port(), "-v", "-s", f"127.0.0.1:{collector.port}")


def test_failover_files_of_a_shrunk_connection_count_are_replayed(addon):
    """A run with four connections leaves its uploads in failover files while
    the receiver is gone; a later agent with one connection replays all of
    them through it: every event arrives once, no file is left."""
    expected = reference(addon)
    state = {"gone": True}
    c = Collector(STREAMS, lambda *_: None if state["gone"] else (200, {}))
    try:
        local_conf(addon / ADDON_APP, "httpRequestSenderConnections = 4\nhttpRequestSenderRecoveryInterval = 1\n")
        out = offline_run(addon, c)
        logs = sorted(p.name for p in (addon / ADDON_APP).rglob("con*.log") if p.stat().st_size)
        assert c.events() == [] and len(logs) > 1, (logs, out)
        assert any(name != "con0.log" for name in logs), logs

        state["gone"] = False
        local_conf(addon / ADDON_APP, "httpRequestSenderConnections = 1\nhttpRequestSenderRecoveryInterval = 1\n")
        a = live_forwarder(addon, c)
        try:
            for _ in range(600):
                if len(c.events()) >= len(expected) and not list((addon / ADDON_APP).rglob("con*.log")):
                    break
                threading.Event().wait(0.1)
        finally:
            assert a.stop() == 0, a.output()
    finally:
        c.close()
    assert c.events() == expected, a.output()
    assert not list((addon / ADDON_APP).rglob("con*.log")), a.output()
    assert "of a connection that no longer exists is replayed through connection 0" in a.output()


@contextlib.contextmanager
def small_data_disk(home):
    """The add-on's data folder (its failover files) on a 64 KiB tmpfs."""
    data = home / ADDON_APP / "data"
    shutil.rmtree(data, ignore_errors=True)
    data.mkdir()
    if os.geteuid() != 0:
        pytest.skip("mounting a tmpfs needs root")
    r = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=64k,mode=0700", "marrowfin-test", str(data)],
                       capture_output=True, text=True)
    if r.returncode != 0:
        pytest.skip("no tmpfs here: " + r.stderr.strip())
    try:
        yield data
    finally:
        subprocess.run(["umount", "-l", str(data)], check=False)


def test_a_full_failover_disk_drops_only_the_excess(addon, tmp_path):
    """The receiver is gone and the failover disk fills: reading the file goes
    on and the run ends, the requests that fit neither the disk nor the
    pending bound are dropped and counted, the backlog on the disk is kept
    and a later forwarder delivers it. Every event is received or counted as
    dropped; duplicates only where an answer was lost."""
    capture = tmp_path / "udp.pcap"
    udp_flows_pcap(capture, 1500)
    c = Collector(STREAMS, lambda *_: (200, {}))
    try:
        offline_run(addon, c, capture)
        expected = set(c.events())
    finally:
        c.close()
    # a flow and an IP event per flow, each its own request: a burst that
    # spills to the failover files, which the run sends before it ends
    assert len(expected) == 2 * 1500
    local_conf(addon / ADDON_APP, "httpRequestSenderConnections = 1\nhttpRequestSenderRecoveryInterval = 1\n"
                                  "httpRequestSenderMaxPendingRequests = 200\n")
    state = {"gone": True}
    c = Collector(STREAMS, lambda *_: None if state["gone"] else (200, {}))
    with small_data_disk(addon) as disk:
        out, received = full_disk_runs(addon, c, capture, disk, state)
    assert set(received) <= expected
    assert len(received) - len(set(received)) <= 1, "duplicates beyond one lost answer"
    dropped = [int(n) for n in re.findall(r"Request sender stopped: (\d+) requests dropped", out)]
    assert len(dropped) == 1 and dropped[0] > 0, out[-5000:]
    # each request holds one event here (max 1)
    assert len(set(received)) + dropped[0] == len(expected), (len(set(received)), dropped, len(expected))


def full_disk_runs(addon, c, capture, small_data_disk, state):
    """A run over `capture` while the receiver is gone until the disk is full
    and requests are dropped; then a forwarder that delivers the backlog."""
    try:
        run = Agent(addon_exe(addon), "-v", "-r", str(capture), "-s", f"127.0.0.1:{c.port}")
        try:
            run.wait_for("dropping new requests", timeout=120)
            # Memory can fill first where the failover writer lags behind the
            # file (a slow machine): the disk then fills while drops go on.
            kept = 0
            for _ in range(300):
                kept = sum(p.stat().st_size for p in small_data_disk.rglob("con*.log"))
                if kept > 32 * 1024:
                    break
                threading.Event().wait(0.1)
            assert kept > 32 * 1024, (kept, [(p.name, p.stat().st_size) for p in small_data_disk.rglob("*")])
            # the requests that fit neither disk nor memory are gone; what is
            # held goes once the receiver is back, and the run ends
            state["gone"] = False
            status = run.wait(timeout=120)
        finally:
            run.kill()
        out = run.output()
        assert status == 0, out[-5000:]

        a = live_forwarder(addon, c)
        try:
            for _ in range(600):
                if not list(small_data_disk.rglob("con*.log")):
                    break
                threading.Event().wait(0.1)
        finally:
            assert a.stop() == 0, a.output()
    finally:
        c.close()
    assert not list(small_data_disk.rglob("con*.log")), a.output()[-3000:]
    return out, c.events()


PACKET_STREAM = {"id": "p1", "isPacketStream": True, "streamType": "event", "latestEnableTime": 1000,
                 "maxPacketsCaptured": 0, "extras": {"eventType": "flow.tcp-event", "max": 1, "interval": 1},
                 "fields": [{"name": t.replace(".", "_"), "term": t}
                            for t in ("flow.flow-id", "flow.cs-packets", "flow.sc-packets")]}


def test_packet_stores_are_written_whole_at_the_end_of_a_file_run(addon, tmp_path):
    """A run over a file that saves each TCP flow's packets ends only once the
    writers have written them: every flow's capture.pcap holds all its
    packets (tcpdump reads them)."""
    store = tmp_path / "store"
    store.mkdir()
    local_conf(addon / ADDON_APP, f"fileServerMountPoint = {store}\nfileServerId = f1\n")
    c = Collector([PACKET_STREAM], lambda *_: (200, {}))
    try:
        out = offline_run(addon, c)
    finally:
        c.close()
    flows = [json.loads(line) for _, body in c.accepted for line in body.decode().splitlines() if line]
    assert flows, out[-3000:]
    files = sorted(store.rglob("capture.pcap"))
    assert len(files) == len(flows), (files, flows, out[-3000:])
    packets = 0
    for f in files:
        r = subprocess.run(["tcpdump", "-nr", str(f)], capture_output=True, text=True)
        assert r.returncode == 0 and "truncated" not in r.stderr, r.stderr
        packets += len(r.stdout.splitlines())
    assert packets == sum(flow["flow_cs-packets"] + flow["flow_sc-packets"] for flow in flows), (packets, flows)
    assert "not written within" not in out


def test_packet_stores_are_written_whole_at_a_normal_stop(addon, tmp_path):
    """A forwarder capturing on loopback saves a TCP exchange that is still
    open when it is stopped: the stop ends the flow and writes its packets."""
    store = tmp_path / "store"
    store.mkdir()
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen()
    port = listener.getsockname()[1]
    local_conf(addon / ADDON_APP, f"fileServerMountPoint = {store}\nfileServerId = f1\n"
                                  f"marrowfincapture.0.interface = lo\nmarrowfincapture.0.filter = tcp port {port}\n")
    c = Collector([PACKET_STREAM], lambda *_: (200, {}))
    try:
        a = start_agent(addon_exe(addon), free_port(), "-v", "-s", f"127.0.0.1:{c.port}")
        try:
            a.wait_for("Starting data capture")
            threading.Event().wait(1)
            client = socket.create_connection(("127.0.0.1", port))
            server, _ = listener.accept()
            for i in range(20):
                client.sendall(b"ping %d\n" % i)
                server.recv(100)
                server.sendall(b"pong %d\n" % i)
                client.recv(100)
            threading.Event().wait(1)
        finally:
            status = a.stop()
        client.close()
        server.close()
    finally:
        listener.close()
        c.close()
    assert status == 0, a.output()[-3000:]
    files = sorted(store.rglob("capture.pcap"))
    assert len(files) == 1, (files, a.output()[-3000:])
    r = subprocess.run(["tcpdump", "-nr", str(files[0])], capture_output=True, text=True)
    assert r.returncode == 0, r.stderr
    # the handshake and the 40 data segments at least, each once
    assert len(r.stdout.splitlines()) >= 43, r.stdout
    assert "not written within" not in a.output()
