"""The key store over the agent's local HTTP interface, driven with curl."""
import re
import subprocess
from html import escape

import pytest

from agent_support import admin_token, free_port, login, start_agent
from installed_layout import agent, installed, run  # noqa: F401
from installed_layout import agent_exe as exe

PASSWORD = "pw<&>"


@pytest.fixture(scope="module")
def pem(tmp_path_factory):
    d = tmp_path_factory.mktemp("pem")
    subprocess.run(["openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:1024",
                    "-out", str(d / "plain.pem")], check=True, capture_output=True)
    subprocess.run(["openssl", "pkey", "-in", str(d / "plain.pem"), "-aes256", "-passout", f"pass:{PASSWORD}",
                    "-out", str(d / "enc.pem")], check=True, capture_output=True)
    return (d / "enc.pem").read_text()


def curl(port, method, path, body=None, cookie=None, headers=()):
    """Returns (status, headers text, body)."""
    args = ["curl", "-s", "-S", "-i", "-X", method, f"http://127.0.0.1:{port}{path}"]
    for h in headers:
        args += ["-H", h]
    if cookie:
        args += ["-b", f"dozi_session_id={cookie}"]
    if body is not None:
        args += ["-H", "Content-Type: text/xml", "--data-binary", "@-"]
    r = subprocess.run(args, input=body or "", capture_output=True, text=True, timeout=30)
    assert r.returncode == 0, r.stderr
    head, _, content = r.stdout.replace("\r\n", "\n").partition("\n\n")
    return int(head.split()[1]), head, content


def key_xml(name, pem_text, password=PASSWORD):
    return f"<Key><Name>{escape(name)}</Name><PEM>{pem_text}</PEM><Password>{escape(password)}</Password></Key>"


DOC_START = '<?xml version="1.0" encoding="UTF-8"?>\n<FwConfig xmlns="http://marrowfin.org/ferrowind/config" version="8.1.1">\n'


def test_every_row_of_the_key_store_resource(agent, pem):
    port = free_port()
    a = start_agent(exe(agent), port)
    answers = []
    try:
        status, head, _ = curl(port, "POST", "/login", "", headers=[f"Authorization: Bearer {admin_token(agent)}"])
        session = re.search(r'dozi_session_id="([0-9a-f]+)"', head).group(1)

        def call(method, path, body=None):
            result = curl(port, method, path, body, cookie=session)
            answers.append(result)
            return result

        status, head, body = call("GET", "/keystore")
        assert (status, body) == (200, DOC_START + "</FwConfig>\n")
        assert "Content-Type: text/xml" in head

        status, _, body = call("POST", "/keystore", key_xml("web <prod>", pem))
        assert status == 201, body
        m = re.fullmatch(re.escape(DOC_START) + r'<Key id="([0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-'
                         r'[0-9a-f]{12})"><Name>web &lt;prod&gt;</Name></Key></FwConfig>\n', body)
        assert m, body
        key_id = m.group(1)
        assert call("GET", f"/keystore/{key_id}")[::2] == (200, body)
        assert call("GET", f"/keystore/{key_id}/more")[::2] == (200, body)

        status, _, body = call("POST", "/keystore", key_xml("web <prod>", pem))
        assert status == 500 and "A key with the specified name is already in the keystore: keystore.db" in body
        assert str(agent) not in body  # no directory of the server in an answer
        status, _, body = call("POST", "/keystore", key_xml("wrong", pem, "nope"))
        assert status == 500 and "Invalid RSA private key" in body
        status, _, body = call("POST", "/keystore", "")
        assert status == 500 and "NULL buffer pointer or buffer length is zero" in body
        status, _, body = call("POST", "/keystore", "<Key><Name>x</Name><PEM>" + pem)
        assert status == 500
        status, _, body = call("POST", "/keystore", "<FwConfig><Other/></FwConfig>")
        assert status == 500 and "Could not find element for specified resource: Key" in body

        status, head, _ = call("PUT", "/keystore")
        assert status == 405 and "Allow: GET, POST" in head
        status, head, _ = call("POST", f"/keystore/{key_id}", "x")
        assert status == 405 and "Allow: GET, DELETE" in head

        assert call("GET", "/keystore/00000000-0000-4000-8000-000000000000")[0] == 404
        status, _, body = call("DELETE", "/keystore/00000000-0000-4000-8000-000000000000")
        assert status == 500 and "Unable to remove item (00000000-0000-4000-8000-000000000000)" in body

        status, head, body = call("DELETE", f"/keystore/{key_id}")
        assert (status, body) == (204, "") and "Content-Type: text/xml" in head
        assert call("GET", f"/keystore/{key_id}")[0] == 404
        assert call("GET", "/keystore")[2] == DOC_START + "</FwConfig>\n"
    finally:
        assert a.stop() == 0
    # No answer and no log line ever carries the key or its pass phrase.
    for status, head, body in answers:
        assert "PRIVATE KEY" not in body and PASSWORD not in body and escape(PASSWORD) not in body
    log = (agent / "var/log/marrowfin.log").read_text() + a.output()
    assert "PRIVATE KEY" not in log and escape(PASSWORD) not in log and "nope" not in log
    # One audit line per change: who and which key.
    assert f'Key "web <prod>" ({key_id}) added by a session from 127.0.0.1' in log
    assert f'Key "web <prod>" ({key_id}) removed by a session from 127.0.0.1' in log


def test_keys_added_on_the_command_line_show_over_http(agent, pem, tmp_path):
    (tmp_path / "k.pem").write_text(pem)
    assert run(exe(agent), "--addsslkey", "cli", str(tmp_path / "k.pem"), PASSWORD).returncode == 0
    port = free_port()
    a = start_agent(exe(agent), port)
    try:
        session = login(agent, port)
        status, _, body = curl(port, "GET", "/keystore", cookie=session)
        assert status == 200 and "<Name>cli</Name>" in body
        assert curl(port, "GET", "/keystore")[0] == 403
    finally:
        assert a.stop() == 0
