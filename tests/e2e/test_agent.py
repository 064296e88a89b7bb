"""The agent as a running process: start, local HTTP interface, start-up
failures and shutdown, from installed layouts."""
import os
import re
import signal
import socket
import stat
import time
from pathlib import Path

import pytest

from agent_support import (APP_PARAM, FATAL, STARTED, Agent, is_event_stream, admin_token, free_port, listening_addresses, local_conf, login, processes_of,
                           request, start_agent, wait_gone)
from installed_layout import ADDON_APP, addon, addon_exe, agent, installed, installed_addon, run  # noqa: F401
from installed_layout import agent_exe as exe


def test_starts_serves_and_stops_on_sigterm(agent):
    port = free_port()
    a = start_agent(exe(agent), port)
    try:
        assert STARTED in a.output()
        # Only the loopback interface, since IPAddr is not set.
        assert listening_addresses(port) == {"127.0.0.1"}
        status, headers, body = request(port, "GET", "/config")
        assert status == 200
        assert "<Version>8.1.1</Version>" in body and "<Build>afdcef4b</Build>" in body
        assert "<ModularInputMode>false</ModularInputMode>" in body
        status, headers, _ = request(port, "POST", "/config")
        assert status == 405 and headers["allow"] == ["GET"]
        assert request(port, "GET", "/config/other")[0] == 404
        status, headers, body = request(port, "GET", "/config/sniffer/protocol")
        assert (status, headers["content-type"], body) == (200, ["text/xml"], "")
        # The capture reactor's statistics inside the statistics document, or alone.
        status, _, body = request(port, "GET", "/query/sniffer")
        assert status == 200 and "<FwStats" in body and '<Reactor id="sniffer">\n<Running>false</Running>' in body
        # The DPI engine's and handlers' counters after it (none counted yet).
        assert "</Reactor>\n<Dpi>\n</Dpi>\n</FwStats>" in body, body
        status, _, body = request(port, "GET", "/query/sniffer/info")
        assert body.startswith('<Reactor id="sniffer">') and "FwStats" not in body
        assert request(port, "GET", "/query/sniffer/interfaces")[2].startswith("<Sniffer>\n")
    finally:
        status = a.stop(signal.SIGTERM)
    assert status == 0, a.output()
    assert f"marrowfin is shutting down pid: {a.pid}" in a.output()
    # The log file beside the installation has the same story.
    log = (agent / "var/log/marrowfin.log").read_text()
    assert STARTED in log and f"marrowfin is shutting down pid: {a.pid}" in log


def test_sigint_also_ends_the_agent(agent):
    a = start_agent(exe(agent), free_port())
    assert a.stop(signal.SIGINT) == 0
    assert f"marrowfin is shutting down pid: {a.pid}" in a.output()


def test_configured_address_is_used(agent):
    port = free_port()
    local_conf(agent, "ipAddr = 0.0.0.0\n")
    a = start_agent(exe(agent), port)
    try:
        assert listening_addresses(port) == {"0.0.0.0"}
    finally:
        assert a.stop() == 0


def test_login_needs_the_token_and_issues_fresh_sessions(agent):
    port = free_port()
    a = start_agent(exe(agent), port)
    try:
        token_file = agent / "local/admintoken"
        assert stat.S_IMODE(token_file.stat().st_mode) == 0o600
        token = admin_token(agent)
        assert re.fullmatch(r"[0-9a-f]{64}", token)
        assert request(port, "GET", "/keystore")[0] == 403
        assert request(port, "GET", "/keystore/", headers={"Cookie": 'dozi_session_id="abc"'})[0] == 403
        form = {"Content-Type": "application/x-www-form-urlencoded"}
        # No token, a wrong one, or the token in the query string: no session.
        for method, path, body, headers in [
                ("POST", "/login", "anything", {}),
                ("POST", "/login", "", {"Authorization": "Bearer " + "0" * 64}),
                ("POST", "/login", "token=" + token[:-1], form),
                ("POST", "/login?token=" + token, "", {}),
                ("POST", "/login", "", {"Authorization": "Basic " + token})]:
            status, headers_got, _ = request(port, method, path, body=body, headers=headers)
            assert status == 401 and "set-cookie" not in headers_got, (path, headers)
        assert request(port, "GET", "/login", headers={"Authorization": f"Bearer {token}"})[0] == 405
        ids = []
        for body, headers in [("", {"Authorization": f"Bearer {token}"}), (f"token={token}", form)]:
            status, headers_got, body_got = request(port, "POST", "/login", body=body, headers=headers)
            assert status == 204 and body_got == ""
            cookie = headers_got["set-cookie"][0]
            m = re.fullmatch(r'dozi_session_id="([0-9a-f]{64})"; Version=1; Path=/; HttpOnly; SameSite=Strict',
                             cookie)
            assert m, cookie
            ids.append(m.group(1))
        assert ids[0] != ids[1]
        status, _, body = request(port, "GET", "/keystore", headers={"Cookie": f'dozi_session_id="{ids[0]}"'})
        assert status == 200, body
        # Logout ends that session only.
        assert request(port, "POST", "/logout", headers={"Cookie": f'dozi_session_id="{ids[0]}"'})[0] == 204
        assert request(port, "GET", "/keystore", headers={"Cookie": f'dozi_session_id="{ids[0]}"'})[0] == 403
        assert request(port, "GET", "/keystore", headers={"Cookie": f'dozi_session_id="{ids[1]}"'})[0] == 200
    finally:
        assert a.stop() == 0
    log = (agent / "var/log/marrowfin.log").read_text() + a.output()
    assert token not in log
    # The same token on the next start.
    a = start_agent(exe(agent), port)
    try:
        assert admin_token(agent) == token
        login(agent, port)
    finally:
        assert a.stop() == 0


def test_daemon_detaches_and_stops_on_sigterm(agent):
    port = free_port()
    r = run(exe(agent), "-D", "--port", str(port), timeout=60)
    assert r.returncode == 0, r.stdout + r.stderr
    log = agent / "var/log/marrowfin.log"
    end = time.monotonic() + 60
    while time.monotonic() < end and f"web interface listening on port {port}" not in (
            log.read_text() if log.exists() else ""):
        time.sleep(0.05)
    pids = processes_of(exe(agent))
    assert len(pids) == 1, log.read_text()
    pid = pids[0]
    try:
        assert request(port, "GET", "/config")[0] == 200
        # Detached: a session of its own, no terminal.
        assert os.getsid(pid) == pid
    finally:
        os.kill(pid, signal.SIGTERM)
    assert wait_gone(pid)
    assert f"marrowfin is shutting down pid: {pid}" in log.read_text()


def test_slow_requests_do_not_hold_up_the_exit(agent):
    port = free_port()
    a = start_agent(exe(agent), port)
    socks = []
    try:
        # A body that never completes, a header that never ends, and a
        # connection that never sends anything.
        for data in (b"POST /config HTTP/1.1\r\nHost: x\r\nContent-Length: 1000000\r\n\r\npartial",
                     b"GET /config HTTP/1.1\r\nHost: x\r\n", b""):
            s = socket.create_connection(("127.0.0.1", port))
            s.sendall(data)
            socks.append(s)
        # A client that asks again and again without reading its answers.
        s = socket.create_connection(("127.0.0.1", port))
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        s.sendall(b"GET /config HTTP/1.1\r\nHost: x\r\n\r\n" * 2000)
        socks.append(s)
        time.sleep(0.5)
        assert a.stop(timeout=30) == 0, a.output()
    finally:
        for s in socks:
            s.close()
        a.kill()


def test_port_in_use_leaves_the_agent_running_without_web_interface(agent):
    with socket.socket() as taken:
        taken.bind(("127.0.0.1", 0))
        taken.listen()
        port = taken.getsockname()[1]
        a = Agent(exe(agent), "--port", str(port))
        try:
            a.wait_for(STARTED)
            assert "Failed to start web interface : " in a.output()
            assert "web interface listening" not in a.output()
        finally:
            assert a.stop() == 0


def test_no_web_interface_without_port_or_with_pcap_input(agent, tmp_path):
    (tmp_path / "a.pcap").write_bytes((Path(__file__).parents[1] / "captures/dns.pcap").read_bytes())
    local_conf(agent, "port = \n")
    for args in ([], ["--port", str(free_port()), "-r", str(tmp_path / "a.pcap")]):
        a = Agent(exe(agent), *args)
        try:
            a.wait_for(STARTED)
            time.sleep(0.2)
            assert "web interface listening" not in a.output()
            if args:
                assert listening_addresses(int(args[1])) == set()
        finally:
            assert a.stop() == 0


@pytest.mark.parametrize("conf,message", [
    ("port = 8x9\n", 'Invalid value: "8x9" for configuration parameter: Port'),
    ("port = 70000\n", 'Invalid value: "70000" for configuration parameter: Port'),
    ("ipAddr = 10.0.0\n", 'Invalid value: "10.0.0" for configuration parameter: IPAddr'),
    ("streamPostAllowedAddresses = 10.0.0.1, 10.0.0\n",
     'Invalid value: "10.0.0" for configuration parameter: StreamPostAllowedAddresses'),
    ("packetSenderQueueSize = -1\n", 'Invalid value: "-1" for configuration parameter: PacketSenderQueueSize'),
    ("fileServerMountPoint = /tmp\n", 'Invalid value: "" for configuration parameter: FileServerId'),
    ("dataDirectory = ../default/marrowfin.conf\n", "Configuration DataDirectory is not a directory: {root}/default/marrowfin.conf"),
    ("uiDirectory = /nonexistent/ui\n", "Configuration directory UIDirectory not found: /nonexistent/ui"),
    ("defaultVocabularyPath = missing\n", "Vocabulary path is not a valid file system directory: {root}/default/missing"),
    ("dedicatedCaptureMode = true\n", "bad lexical cast"),
    ("pingInterval = often\n", "bad lexical cast"),
    ("user = no-such-user-here\n", "Unable to run as user no-such-user-here (-1)"),
    ("group = no-such-group-here\n", "Unable to run as group no-such-group-here (-1)"),
    ("just words\n", "Error parsing {root}/local/marrowfin.conf: Can't parse 'just words'"),
])
def test_configuration_errors_stop_the_start(agent, conf, message):
    local_conf(agent, conf)
    r = run(exe(agent))
    assert r.returncode == 2, r.stdout + r.stderr
    line = next((ln for ln in (r.stdout + r.stderr).splitlines() if FATAL in ln), None)
    assert line is not None, r.stdout + r.stderr
    assert "FATAL" in line and message.format(root=agent) in line
    assert STARTED not in r.stdout + r.stderr
    assert r.stdout.count("<error>") == 0


def test_unknown_override_stops_the_start(agent):
    r = run(exe(agent), "--colour", "blue")
    assert r.returncode == 2
    assert FATAL + "Unknown param: colour" in r.stdout + r.stderr


def test_input_module_errors_are_an_error_element_on_stdout(addon):
    app = addon / ADDON_APP
    # The input-module configuration itself: status 1.
    r = run(addon_exe(addon), stdin="<nothing/>")
    assert r.returncode == 1, r.stdout + r.stderr
    assert r.stdout == "<error><message>No &lt;input&gt; or &lt;items&gt; found</message></error>\n"
    # Any other start-up failure: status 2, the same element, escaped.
    local_conf(app, "port = 8x9\n")
    r = run(addon_exe(addon), "--modinput", stdin="<input><configuration><stanza name='x'/></configuration></input>")
    assert r.returncode == 2, r.stdout + r.stderr
    assert r.stdout == ("<error><message>Invalid value: &quot;8x9&quot; for configuration parameter: Port"
                        "</message></error>\n")


def test_input_module_runs_and_ends_on_sigterm(addon):
    app = addon / ADDON_APP
    port = free_port()
    local_conf(app, f"port = {port}\n")
    a = Agent(addon_exe(addon), stdin='<input><configuration><stanza name="marrowfin://x">'
                                      '<param name="index">main</param>' + APP_PARAM +
                                      '</stanza></configuration></input>')
    try:
        end = time.monotonic() + 60
        while not listening_addresses(port) and time.monotonic() < end and a.proc.poll() is None:
            time.sleep(0.05)
        status, _, body = request(port, "GET", "/config")
        assert status == 200 and "<ModularInputMode>true</ModularInputMode>" in body
    finally:
        assert a.stop() == 0
    # Nothing but events may reach stdout, and log4cplus has nothing to complain about.
    assert is_event_stream(a.out_path.read_text()), a.out_path.read_text()
    assert "log4cplus:" not in a.err_path.read_text()


@pytest.mark.parametrize("parent_ends", ["once the module runs", "during the module's start"])
def test_input_module_ends_with_its_parent(addon, tmp_path, parent_ends):
    """The indexer that started an input module goes away: the module follows,
    also when the indexer went while the module was starting (its first log
    line written, its configuration still being read)."""
    app = addon / ADDON_APP
    local_conf(app, f"port = {free_port()}\n")
    pid_file = tmp_path / "pid"
    at_once = parent_ends.startswith("during")
    ending = ("for i in $(seq 1200); do grep -qs 'Found DataDirectory' marrowfin.log && exit 0; sleep 0.05; done\n"
              if at_once else "exec sleep 600\n")
    script = (f"{addon_exe(addon)} <<'EOF' >/dev/null 2>&1 &\n"
              '<input><configuration><stanza name="x"><param name="index">main</param>' + APP_PARAM + '</stanza>'
              '</configuration></input>\nEOF\n'
              f"echo $! > {pid_file}\n" + ending)
    parent = Agent("/bin/sh", "-c", script, cwd=tmp_path)
    try:
        end = time.monotonic() + 60
        while not (pid_file.exists() and pid_file.read_text().strip()) and time.monotonic() < end:
            time.sleep(0.05)
        child = int(pid_file.read_text())
        if at_once:
            parent.wait(timeout=90)
        else:
            time.sleep(2)
            assert not wait_gone(child, timeout=0.1), "the input module ended by itself"
    finally:
        parent.kill()
    assert wait_gone(child, timeout=30)


def test_dedicated_capture_without_the_dpdk_program_exits_2(agent):
    # marrowfin hands dedicated capture to marrowfin-rhel6; without it the
    # capture reactor refuses the mode.
    (agent / "bin/marrowfin-rhel6").unlink()
    local_conf(agent, "dedicatedCaptureMode = 1\n")
    r = run(exe(agent))
    assert r.returncode == 2, r.stdout + r.stderr
    out = r.stdout + r.stderr
    assert "failed to launch child process: " in out
    assert FATAL + "This Marrowfin executable cannot run as Dedicated capture mode" in out


class AppAndCollector:
    """A configuration application that names one plain-HTTP event collector
    with a token, and that collector, which keeps every POST."""

    def __init__(self):
        from http.server import BaseHTTPRequestHandler
        from agent_support import serve
        self.posts = []
        owner = self

        class Collector(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def do_POST(self):
                body = self.rfile.read(int(self.headers.get("Content-Length", "0") or 0))
                owner.posts.append((self.path, dict(self.headers), body))
                data = b'{"text":"Success","code":0}'
                self.send_response(200)
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

        self.collector, self.collector_port = serve(Collector)
        collector_uri = f"http://127.0.0.1:{self.collector_port}"

        class App(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def do_GET(self):
                path = self.path.split("?", 1)[0].rstrip("/")
                status, text = 200, ""
                if path.endswith("/ping"):
                    text = '{"dateLastUpdated": "1"}'
                elif path.endswith("/indexers"):
                    text = '{"collectors": ["%s"], "token": "T0k"}' % collector_uri
                elif path.endswith("/streams"):
                    text = "[]"
                else:
                    status = 404
                data = text.encode()
                self.send_response(status)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

        self.app, self.app_port = serve(App)
        self.collector_uri = collector_uri

    def close(self):
        from agent_support import stop
        stop(self.app)
        stop(self.collector)


@pytest.mark.parametrize("allow", [False, True])
def test_plain_http_collector_only_when_the_conf_allows_it(agent, allow):
    servers = AppAndCollector()
    try:
        local_conf(agent, f"ondrell_app_location = http://127.0.0.1:{servers.app_port}/\n"
                          + ("httpEventCollectorAllowPlainHttp = true\n" if allow else ""))
        a = start_agent(exe(agent), free_port())
        try:
            assert "Unknown key" not in a.output()
            if allow:
                a.wait_for(f"Sending the collector token over plain HTTP to {servers.collector_uri}")
                # The statistics go out at once, with the token.
                end = time.monotonic() + 60
                while not servers.posts and time.monotonic() < end:
                    time.sleep(0.1)
                assert servers.posts, a.output()
                path, headers, _ = servers.posts[0]
                assert path.startswith("/services/collector/event?") and "T0k" in headers.get("Authorization", "")
            else:
                a.wait_for(f"Refusing indexer endpoint {servers.collector_uri}: the collector token would "
                           "travel unencrypted; set httpEventCollectorAllowPlainHttp = true in marrowfin.conf")
                time.sleep(1)
                assert servers.posts == []
        finally:
            assert a.stop() == 0, a.output()
    finally:
        servers.close()


def _pcap_frames(path):
    """Records of a classic pcap file."""
    import struct
    data = Path(path).read_bytes()
    endian = "<" if data[:4] in (b"\xd4\xc3\xb2\xa1", b"\x4d\x3c\xb2\xa1") else ">"
    count, at = 0, 24
    while at + 16 <= len(data):
        at += 16 + struct.unpack(endian + "I", data[at + 8:at + 12])[0]
        count += 1
    return count


def test_a_file_run_ends_with_statistics_of_its_end_state(addon):
    """An input module reading a file: its last statistics record, written after
    the last event, holds the packets read and the events of each type."""
    import json
    import xml.etree.ElementTree as ET
    app = addon / ADDON_APP
    streams = app / "configs/t/streams"
    streams.mkdir(parents=True)
    for name, event_type in (("tcp", "flow.tcp-event"), ("udp", "flow.udp-event"), ("dns", "dns.event")):
        (streams / f"{name}.json").write_text(json.dumps({
            "id": name, "streamType": "event", "enabled": True, "sourcetype": f"stream:{name}",
            "extras": {"eventType": event_type}, "fields": [{"name": "c-ip", "term": "flow.c-ip"}]}))
    local_conf(app, "configTemplateName = t\n")
    capture = Path(os.environ["MF_SOURCE_DIR"]) / "tests/captures/demo.pcap"
    # Paced to about 3 s: longer than the first statistics' second.
    r = run(addon_exe(addon), "--modinput", "-r", str(capture), "-b", "120000", timeout=120,
            stdin='<input><configuration><stanza name="marrowfin://t"><param name="index">main</param>'
                  '</stanza></configuration></input>')
    assert r.returncode == 0, r.stdout[-2000:] + r.stderr[-2000:]
    events = list(ET.fromstring(r.stdout))
    counts = {}
    for e in events:
        counts[e.findtext("sourcetype")] = counts.get(e.findtext("sourcetype"), 0) + 1
    stats = [i for i, e in enumerate(events) if e.findtext("sourcetype") == "stream:stats"]
    assert stats, counts
    last = json.loads(events[stats[-1]].findtext("data"))
    assert all(events[i].findtext("index") == "_internal" for i in range(stats[-1] + 1, len(events)))
    sniffer = last["sniffer"]
    assert sum(c["capturedPackets"] for c in sniffer["captures"]) == _pcap_frames(capture)
    for name, event_type in (("tcp", "flow.tcp-event"), ("udp", "flow.udp-event"), ("dns", "dns.event")):
        assert counts.get(f"stream:{name}", 0) > 0, counts
        assert sniffer["eventsByType"].get(event_type) == counts[f"stream:{name}"], (sniffer, counts)
