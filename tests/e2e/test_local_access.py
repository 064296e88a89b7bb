"""The local interface attacked as a local user or a web page would: each
attack must fail against the real agent on loopback."""
import http.client
import os
import socket
import subprocess
import time
from html import escape

import pytest

from agent_support import Agent, admin_token, free_port, local_conf, login, request, start_agent
from installed_layout import agent, installed, run  # noqa: F401
from installed_layout import agent_exe as exe


@pytest.fixture(scope="module")
def pem(tmp_path_factory):
    d = tmp_path_factory.mktemp("pem")
    subprocess.run(["openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:1024",
                    "-out", str(d / "plain.pem")], check=True, capture_output=True)
    return (d / "plain.pem").read_text()


def key_xml(name, pem_text):
    return f"<Key><Name>{escape(name)}</Name><PEM>{pem_text}</PEM></Key>"


@pytest.fixture
def running(agent):
    port = free_port()
    a = start_agent(exe(agent), port)
    yield agent, port
    assert a.stop() == 0


def cookie(session):
    return {"Cookie": f'dozi_session_id="{session}"'}


def key_names(port, session):
    status, _, body = request(port, "GET", "/keystore", headers=cookie(session))
    assert status == 200, body
    return body


def test_an_unprivileged_user_can_neither_read_the_token_nor_manage_keys(running, pem):
    root, port = running
    session = login(root, port)
    assert request(port, "POST", "/keystore", body=key_xml("admin", pem), headers=cookie(session))[0] == 201
    as_nobody = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"]
    # The token file is the owner's alone, whatever the directories allow.
    assert os.stat(root / "local/admintoken").st_mode & 0o077 == 0
    r = subprocess.run(as_nobody + ["cat", str(root / "local/admintoken")], capture_output=True, text=True)
    assert r.returncode != 0 and admin_token(root) not in r.stdout
    base = f"http://127.0.0.1:{port}"
    attempts = [
        ["-X", "POST", base + "/login"],
        ["-X", "POST", base + "/login", "-H", "Authorization: Bearer guess"],
        ["-X", "GET", base + "/keystore"],
        ["-X", "POST", base + "/keystore", "-H", "Content-Type: text/xml", "--data-binary", key_xml("evil", pem)],
        ["-X", "DELETE", base + "/keystore/" + "0" * 36],
    ]
    for args in attempts:
        r = subprocess.run(as_nobody + ["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", *args],
                           capture_output=True, text=True, timeout=30)
        assert r.stdout in ("401", "403"), (args, r.stdout, r.stderr)
    body = key_names(port, session)
    assert "<Name>admin</Name>" in body and "evil" not in body


def test_cross_origin_state_changes_are_refused(running, pem):
    root, port = running
    session = login(root, port)
    form = {"Content-Type": "application/x-www-form-urlencoded"}
    for headers in [{"Origin": "http://evil.example"}, {"Origin": "null"},
                    {"Origin": f"http://127.0.0.1:{port + 1}"}, {"Origin": f"https://127.0.0.1:{port}"},
                    {"Referer": "http://evil.example/page.html"}]:
        status, _, body = request(port, "POST", "/keystore", body=key_xml("csrf", pem),
                                  headers={**cookie(session), **form, **headers})
        assert status == 403 and "another origin" in body, headers
        # A cross-site login with a stolen form is refused the same way.
        assert request(port, "POST", "/login", body=f"token={admin_token(root)}", headers={**form, **headers})[0] == 403
        assert request(port, "DELETE", "/keystore/x", headers={**cookie(session), **headers})[0] == 403
    assert "csrf" not in key_names(port, session)
    # The interface's own pages, and clients that send neither header, may.
    for headers in [{"Origin": f"http://127.0.0.1:{port}"}, {"Referer": f"http://127.0.0.1:{port}/index.html"}, {}]:
        name = f"ok{len(headers)}{list(headers)[:1]}"
        status, _, body = request(port, "POST", "/keystore", body=key_xml(name, pem),
                                  headers={**cookie(session), **headers})
        assert status == 201, (headers, body)


def test_a_rebinding_host_name_is_refused_on_loopback(running):
    _, port = running
    for host in ["evil.example", f"evil.example:{port}", "192.0.2.1", f"127.0.0.1.evil.example:{port}"]:
        status, _, body = request(port, "GET", "/config", headers={"Host": host})
        assert status == 403 and "loopback host names only" in body, host
    for host in [f"127.0.0.1:{port}", f"localhost:{port}", "localhost", f"[::1]:{port}"]:
        assert request(port, "GET", "/config", headers={"Host": host})[0] == 200, host


def test_a_login_flood_does_not_push_out_the_working_administrator(running):
    root, port = running
    admin = login(root, port)
    token = admin_token(root)
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    try:
        for i in range(1100):
            conn.request("POST", "/login", headers={"Authorization": f"Bearer {token}"})
            resp = conn.getresponse()
            resp.read()
            assert resp.status == 204
            if i % 200 == 0:
                conn.request("GET", "/keystore", headers=cookie(admin))
                resp = conn.getresponse()
                resp.read()
                assert resp.status == 200, i
    finally:
        conn.close()
    key_names(port, admin)
    # Logins without the token leave no session behind to flood with.
    for _ in range(50):
        assert request(port, "POST", "/login")[0] == 401


def raw_exchange(port, data, wait=5.0):
    """Sends bytes, returns what came back until the server closed or `wait` passed."""
    with socket.create_connection(("127.0.0.1", port), timeout=wait) as s:
        s.sendall(data)
        got = b""
        try:
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    break
                got += chunk
        except (socket.timeout, ConnectionResetError):
            pass
        return got


def test_bodies_are_bounded_per_resource_and_read_only_after_the_session(running, pem):
    root, port = running
    session = login(root, port)
    # Without a session a huge body is not even read: the refusal comes first.
    got = raw_exchange(port, b"POST /keystore HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 900000000\r\n\r\n")
    assert got.startswith(b"HTTP/1.1 403"), got[:100]
    # With one, the key store takes a few hundred KiB, not the server's maximum.
    head = (f"POST /keystore HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: dozi_session_id=\"{session}\"\r\n"
            f"Content-Length: {512 * 1024}\r\n\r\n").encode()
    assert raw_exchange(port, head).startswith(b"HTTP/1.1 413")
    # A key over 64 KiB of PEM is refused with a clear message.
    big = key_xml("big", pem.replace("-----END", "\n" * 70000 + "-----END"))
    status, _, body = request(port, "POST", "/keystore", body=big, headers=cookie(session))
    assert status == 500 and "PEM is larger than 65536 bytes" in body
    assert "big" not in key_names(port, session)
    # Transfer codings other than a final chunked: 400, then the connection closes.
    for coding in [b"gzip, chunked", b"chunked, gzip", b"identity"]:
        got = raw_exchange(port, b"POST /keystore HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: " + coding +
                           b"\r\n\r\n0\r\n\r\nGET /config HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
        assert got.startswith(b"HTTP/1.1 400") and got.count(b"HTTP/1.1 ") == 1, (coding, got[:200])


def test_a_slow_client_is_closed_at_the_request_deadline(running):
    _, port = running
    with socket.create_connection(("127.0.0.1", port), timeout=60) as s:
        s.sendall(b"POST /login HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 100\r\n\r\n")
        start = time.monotonic()
        closed = False
        # A byte every two seconds stays within the read time-out for ever.
        while time.monotonic() - start < 45:
            try:
                s.sendall(b"x")
                s.settimeout(2)
                if s.recv(4096) == b"":
                    closed = True
                    break
            except socket.timeout:
                continue
            except (BrokenPipeError, ConnectionResetError):
                closed = True
                break
        assert closed and time.monotonic() - start < 40
    assert request(port, "GET", "/config")[0] == 200


def test_connections_over_the_cap_are_closed_and_the_others_served(running):
    _, port = running
    held = [socket.create_connection(("127.0.0.1", port)) for _ in range(64)]
    try:
        time.sleep(0.5)
        extra = socket.create_connection(("127.0.0.1", port), timeout=10)
        extra.sendall(b"GET /config HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
        try:
            assert extra.recv(100) == b""
        except ConnectionResetError:
            pass
        extra.close()
    finally:
        for s in held:
            s.close()
    time.sleep(0.5)
    assert request(port, "GET", "/config")[0] == 200


@pytest.mark.parametrize("planted", ["keystore.db", "keymaterial"])
def test_planted_symlinks_are_refused_with_how_to_fix_them(agent, pem, tmp_path, planted):
    (tmp_path / "k.pem").write_text(pem)
    victim = tmp_path / "victim"
    victim.write_bytes(b"")
    os.chmod(victim, 0o600)
    local = agent / "local"
    local.mkdir(exist_ok=True)
    os.symlink(victim, local / planted)
    r = run(exe(agent), "--addsslkey", "k", str(tmp_path / "k.pem"), "")
    assert r.returncode != 0
    assert f"{local / planted} is a symbolic link" in r.stdout + r.stderr
    assert victim.read_bytes() == b""
    # Over HTTP the same refusal, without the server's directories.
    port = free_port()
    a = start_agent(exe(agent), port)
    try:
        status, _, body = request(port, "GET", "/keystore", headers=cookie(login(agent, port)))
        assert status == 500 and f"{planted} is a symbolic link" in body and str(agent) not in body, body
    finally:
        assert a.stop() == 0
    assert victim.read_bytes() == b""


def test_lost_key_material_is_explained_and_the_rest_still_listed(agent, pem, tmp_path):
    (tmp_path / "k.pem").write_text(pem)
    assert run(exe(agent), "--addsslkey", "old", str(tmp_path / "k.pem"), "").returncode == 0
    (agent / "local/keymaterial").unlink()
    r = run(exe(agent), "--sslkeylist")
    assert r.returncode == 0, r.stdout + r.stderr
    assert "the key material was lost or replaced" in r.stdout and "start a new key store" in r.stdout
    assert run(exe(agent), "--addsslkey", "new", str(tmp_path / "k.pem"), "").returncode == 0
    r = run(exe(agent), "--sslkeylist")
    assert "new\n" in r.stdout and "unreadable" in r.stdout


def test_one_peer_cannot_take_every_connection_nor_flood_the_log(running):
    root, port = running
    # Unmatched paths (the static files) take no body: refused before it is read.
    with socket.create_connection(("127.0.0.1", port), timeout=30) as s:
        s.sendall(b"POST /nothing.html HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 1048576\r\n\r\n")
        assert s.recv(4096).startswith(b"HTTP/1.1 413")
    # One address opens every slot; another loopback address is still answered.
    held = []
    try:
        for _ in range(64):
            s = socket.create_connection(("127.0.0.1", port), timeout=30, source_address=("127.0.0.1", 0))
            s.sendall(b"GET /config HTTP/1.1\r\nHost: 127.0.0.1\r\n")  # never finished
            held.append(s)
        time.sleep(0.5)
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30, source_address=("127.0.0.2", 0))
        try:
            conn.request("GET", "/config")
            assert conn.getresponse().status == 200
        finally:
            conn.close()
    finally:
        for s in held:
            s.close()
    # Failed logins and refused requests with long paths: a bounded log.
    log = root / "var/log/marrowfin.log"
    before = log.stat().st_size
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    try:
        for i in range(300):
            conn.request("POST", "/login", headers={"Authorization": "Bearer guess"})
            r = conn.getresponse()
            r.read()
            assert r.status == 401
            conn.request("GET", "/" + "a" * 8000, headers={"Host": "evil.example"})
            r = conn.getresponse()
            r.read()
            assert r.status == 403
            if r.getheader("Connection", "").lower() == "close":
                conn.close()
    finally:
        conn.close()
    time.sleep(0.5)
    grown = log.read_text(errors="replace")[before:]
    lines = grown.splitlines()
    assert sum("Login without the administration token" in line for line in lines) < 300
    assert sum("Refused GET" in line for line in lines) < 300
    assert all(len(line) < 1000 for line in lines), max(lines, key=len)[:300]
    assert "more not logged before this one" in grown or len(lines) < 40, grown[-2000:]


def test_a_tls_key_that_others_may_read_is_refused(agent, tmp_path):
    pem = agent / "local/web.pem"
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=localhost",
                    "-days", "1", "-keyout", str(tmp_path / "k.pem"), "-out", str(tmp_path / "c.pem")],
                   check=True, capture_output=True)
    pem.write_text((tmp_path / "k.pem").read_text() + (tmp_path / "c.pem").read_text())
    local_conf(agent, "sslKey = web.pem\n")
    for mode, served in [(0o644, False), (0o600, True)]:
        os.chmod(pem, mode)
        port = free_port()
        a = Agent(exe(agent), "--port", str(port))
        try:
            if served:
                a.wait_for(f"web interface listening on port {port}")
                r = subprocess.run(["curl", "-s", "-k", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "30",
                                    f"https://127.0.0.1:{port}/config"], capture_output=True, text=True)
                assert r.stdout == "200", r.stdout
            else:
                a.wait_for("Failed to start web interface")
                assert "web.pem" in a.output() and "listening on port" not in a.output(), a.output()
        finally:
            assert a.stop() == 0, a.output()
