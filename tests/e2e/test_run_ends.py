"""A run over pcap files always ends: bad input gets its reason on stderr and
in the log, a non-zero status and an end within seconds, through the
installed program and through scripts/run-demo.sh."""
import json
import os
import shutil
import signal
import subprocess
import time
from pathlib import Path

import pytest

from agent_support import FATAL, STARTED, local_conf
from installed_layout import ADDON_APP, addon, addon_exe, installed_addon, run  # noqa: F401
from test_controller import ConfigApp

SRC = Path(__file__).resolve().parents[2]
DEMO = SRC / "tests/captures/demo.pcap"
DNS = SRC / "tests/captures/dns.pcap"
MODINPUT_STDIN = ('<input><configuration><stanza name="marrowfin://t"><param name="index">main</param>'
                  '</stanza></configuration></input>')
FLOW_STREAM = {"id": "udp", "streamType": "event", "enabled": True, "extras": {"eventType": "flow.udp-event"},
               "fields": [{"name": "c-ip", "term": "flow.c-ip"}]}
# Every case ends far below a minute; the limit only keeps a hang from
# holding up the suite.
LIMIT = 40


def bad_captures(tmp_path):
    header = DEMO.read_bytes()[:24]
    files = {"empty.pcap": b"", "text.pcap": b"GET / HTTP/1.1\r\n\r\n" * 4, "partial.pcap": header[:10]}
    for name, data in files.items():
        (tmp_path / name).write_bytes(data)
    (tmp_path / "folder").mkdir()
    return tmp_path


UNREADABLE = [
    ("empty.pcap", "Unable to read pcap file {f}: truncated dump file; tried to read 4 file header bytes, only got 0"),
    ("text.pcap", "Unable to read pcap file {f}: unknown file format (neither pcap nor pcapng)"),
    ("partial.pcap", "Unable to read pcap file {f}: truncated dump file; tried to read 24 file header bytes, only got 6"),
    ("folder", "error: {f} is a directory; read the pcap files in it with --pcapdir {f}"),
    ("missing.pcap", "error: pcap file not found: {f}"),
]


def timed(exe, *args, **kwargs):
    start = time.monotonic()
    r = run(exe, *args, timeout=LIMIT, **kwargs)
    return r, time.monotonic() - start


def template(home, streams):
    """A local configuration template "t" holding `streams` (id -> JSON text)."""
    app = home / ADDON_APP
    folder = app / "configs/t/streams"
    folder.mkdir(parents=True)
    for name, text in streams.items():
        (folder / f"{name}.json").write_text(text)
    local_conf(app, "configTemplateName = t\n")


@pytest.mark.parametrize("name,message", UNREADABLE, ids=[c[0] for c in UNREADABLE])
def test_an_unreadable_capture_ends_the_run_at_once(addon, tmp_path, name, message):
    f = bad_captures(tmp_path) / name
    for mode in ([], ["--modinput"]):
        r, took = timed(addon_exe(addon), *mode, "-r", str(f), stdin=MODINPUT_STDIN)
        assert r.returncode == 2, r.stdout + r.stderr
        assert message.format(f=f) in r.stderr, r.stderr
        assert STARTED not in r.stdout + r.stderr and took < 10
        if mode and not message.startswith("error:"):
            # An input module says it in one error element on stdout as well.
            assert r.stdout.count("<error><message>") == 1 and "Unable to read pcap file" in r.stdout, r.stdout


def test_a_capture_cut_in_a_packet_is_read_up_to_the_cut(addon, tmp_path):
    data = DNS.read_bytes()
    cut = tmp_path / "cut.pcap"
    cut.write_bytes(data[:len(data) - 20])
    full = subprocess.run(["tshark", "-r", str(DNS), "-T", "fields", "-e", "frame.number"],
                          capture_output=True, text=True).stdout.split()
    template(addon, {"udp": json.dumps(FLOW_STREAM)})
    r, took = timed(addon_exe(addon), "--modinput", "-r", str(cut), stdin=MODINPUT_STDIN)
    assert r.returncode == 0, r.stdout + r.stderr
    log = (addon / "var/log/tarvik/marrowfin.log").read_text() if (addon / "var/log/tarvik/marrowfin.log").exists() else ""
    log += r.stderr
    assert f"pcap file {cut} was read only in part: truncated dump file; tried to read" in log, log
    assert "<event" in r.stdout and len(full) > 1


@pytest.mark.parametrize("streams,message", [
    ({"bad": json.dumps({**FLOW_STREAM, "id": "bad", "fields": [{"name": "x", "term": "flow.no-such-term"}]})},
     "No usable stream for the pcap files: Unable to update streams config (stream=bad): "
     "Stream configuration references an unknown term: flow.no-such-term"),
    ({}, "No usable stream for the pcap files: no stream is configured"),
], ids=["unknown-term", "no-stream"])
def test_a_template_without_a_usable_stream_ends_the_run(addon, streams, message):
    template(addon, streams)
    r, took = timed(addon_exe(addon), "--modinput", "-r", str(DNS), stdin=MODINPUT_STDIN)
    assert r.returncode == 2 and message in r.stderr, r.stdout + r.stderr
    assert r.stdout.count("<error><message>No usable stream") == 1 and took < 10


def test_one_bad_stream_of_a_template_is_refused_alone(addon):
    bad = {**FLOW_STREAM, "id": "bad", "fields": [{"name": "x", "term": "flow.no-such-term"}]}
    template(addon, {"bad": json.dumps(bad), "udp": json.dumps(FLOW_STREAM)})
    r, _ = timed(addon_exe(addon), "--modinput", "-r", str(DNS), stdin=MODINPUT_STDIN)
    assert r.returncode == 0, r.stdout + r.stderr
    assert "<event" in r.stdout


@pytest.mark.parametrize("streams", [[], None], ids=["receiver-without-streams", "no-receiver"])
def test_a_forwarded_run_waits_a_bounded_time_for_its_receiver(addon, streams):
    receiver = ConfigApp(streams) if streams is not None else None
    port = receiver.port if receiver else 9
    try:
        r, took = timed(addon_exe(addon), "-r", str(DNS), "-s", f"127.0.0.1:{port}", "--streamReceiverWait", "2")
    finally:
        if receiver:
            receiver.close()
    out = r.stdout + r.stderr
    assert r.returncode == 2, out
    assert f"s for the stream receiver 127.0.0.1:{port} to offer streams for the pcap files" in out, out
    assert f"No usable stream for the pcap files after waiting 2 s for the stream receiver 127.0.0.1:{port}" in r.stderr
    assert 2 <= took < 15


@pytest.mark.parametrize("key,value,message", [
    ("maxPacketQueueSize", "64", "MaxPacketQueueSize must be at least"),
    ("streamReceiverWait", "soon", 'Invalid value: "soon" for configuration parameter: StreamReceiverWait'),
])
def test_settings_that_would_stall_are_refused(addon, key, value, message):
    template(addon, {"udp": json.dumps(FLOW_STREAM)})
    r, took = timed(addon_exe(addon), "--modinput", "-r", str(DNS), f"--{key}", value, stdin=MODINPUT_STDIN)
    assert r.returncode == 2 and message in r.stderr, r.stdout + r.stderr
    assert took < 10


def test_a_bad_file_in_a_watched_directory_is_set_aside(addon, tmp_path):
    watched = tmp_path / "watched"
    watched.mkdir()
    (watched / "a-bad.pcap").write_bytes(b"not a capture")
    shutil.copy(DNS, watched / "b-good.pcap")
    template(addon, {"udp": json.dumps(FLOW_STREAM)})
    r, took = timed(addon_exe(addon), "--modinput", "--pcapdir", str(watched), "--afteringest", "stop",
                    stdin=MODINPUT_STDIN)
    assert r.returncode == 0, r.stdout + r.stderr
    assert (watched / "unprocessed_files/a-bad.pcap").exists()
    assert "<event" in r.stdout


def test_queued_delivery_delivers_every_event_before_the_run_ends(addon):
    template(addon, {"udp": json.dumps(FLOW_STREAM)})
    counts = []
    for extra in ([], ["--queueEventDelivery", "true"]):
        r, took = timed(addon_exe(addon), "--modinput", "-r", str(DEMO), *extra, stdin=MODINPUT_STDIN)
        assert r.returncode == 0, r.stdout + r.stderr
        # The flow stream's events only: the agent's own log and statistics records depend on
        # how long the run took.
        counts.append(r.stdout.count("<sourcetype>stream:flow</sourcetype>"))
    assert counts[0] > 0 and counts[0] == counts[1], counts


def rsa_and_other_keys(folder):
    keys = {"wrong-rsa.pem": ["-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:1024"],
            "ec.pem": ["-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256"]}
    for name, options in keys.items():
        subprocess.run(["openssl", "genpkey", *options, "-out", str(folder / name)], check=True, capture_output=True)
    (folder / "notes.pem").write_text("not a key\n")
    return folder


@pytest.mark.parametrize("name,status,message", [
    ("missing.pem", 6, "error: pem_file not found: {f}"),
    ("notes.pem", 251, "Invalid RSA private key in {f}: the file holds no PEM data"),
    ("ec.pem", 251, "Invalid RSA private key in {f}: it holds EC key, not an RSA key"),
], ids=["missing", "not-a-key", "not-rsa"])
def test_a_key_file_that_does_not_fit_is_named_with_its_reason(addon, tmp_path, name, status, message):
    f = rsa_and_other_keys(tmp_path) / name
    r, _ = timed(addon_exe(addon), "--addsslkey", "k", str(f))
    assert r.returncode == status, r.stdout + r.stderr
    assert message.format(f=f) in r.stderr, r.stderr
    assert "keystore.db:" not in r.stderr and "keystore.db\n" not in r.stderr.split("\n", 1)[-1], r.stderr
    if name != "missing.pem":
        # Through the run command: the agent's message and status, no run.
        d, _ = demo("--key", str(f))
        assert d.returncode == status and message.format(f=f) in d.stderr, d.stderr
        assert d.stdout == "" and "Traceback" not in d.stderr


def test_a_server_no_key_decrypts_gets_one_warning(addon, tmp_path):
    key = rsa_and_other_keys(tmp_path) / "wrong-rsa.pem"
    r, _ = timed(addon_exe(addon), "--addsslkey", "wrong", str(key))
    assert r.returncode == 0, r.stderr
    servers = subprocess.run(["tshark", "-r", str(DEMO), "-Y", "tls.handshake.type==2", "-T", "fields",
                              "-e", "ip.src", "-e", "tcp.srcport"], capture_output=True, text=True).stdout.split("\n")
    servers = {s.replace("\t", ":") for s in servers if s}
    assert len(servers) == 1, servers
    template(addon, {"udp": json.dumps(FLOW_STREAM)})
    r, _ = timed(addon_exe(addon), "--modinput", "-r", str(DEMO), stdin=MODINPUT_STDIN)
    assert r.returncode == 0, r.stdout + r.stderr
    log_file = addon / "var/log/tarvik/marrowfin.log"
    log = (log_file.read_text() if log_file.exists() else "") + r.stderr
    lines = [line for line in log.splitlines() if "no key matches server" in line]
    assert len(lines) == 1 and "WARN" in lines[0] and lines[0].endswith(f"no key matches server {servers.pop()}"), lines


def demo(*args, env=None):
    build = os.environ["MF_BUILD_DIR"]
    start = time.monotonic()
    r = subprocess.run(["bash", str(SRC / "scripts/run-demo.sh"), "--no-build", *args], capture_output=True,
                       text=True, timeout=LIMIT, env={**os.environ, "MF_DEMO_BUILD_DIR": build, **(env or {})})
    return r, time.monotonic() - start


@pytest.mark.parametrize("name,message", UNREADABLE[:3], ids=[c[0] for c in UNREADABLE[:3]])
def test_the_run_command_shows_the_agents_message_and_status(tmp_path, name, message):
    f = bad_captures(tmp_path) / name
    r, took = demo("-r", str(f))
    assert r.returncode == 2, r.stdout + r.stderr
    assert "marrowfin: " + message.format(f=f) in r.stderr, r.stderr
    assert "Traceback" not in r.stderr and r.stdout == "" and took < 20
    # The failed run's log is kept, and named.
    log = Path(r.stderr.rsplit("its log is kept: ", 1)[1].strip())
    assert "Failed to start marrowfin" in log.read_text()
    shutil.rmtree(log.parents[3], ignore_errors=True)


def test_the_run_command_asks_for_the_value_of_r():
    r, _ = demo("-r")
    assert r.returncode == 2 and "-r needs a capture file" in r.stderr and "Traceback" not in r.stderr


def test_the_run_command_prints_only_events_on_stdout():
    r, _ = demo()
    assert r.returncode == 0, r.stderr
    lines = r.stdout.splitlines()
    assert lines and all("  stream:" in line for line in lines), r.stdout
    assert any("stream:dns" in line for line in lines)


def test_the_run_command_ends_cleanly_on_ctrl_c():
    proc = subprocess.Popen(["bash", str(SRC / "scripts/run-demo.sh"), "--no-build", "-i", "lo"],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, start_new_session=True,
                            env={**os.environ, "MF_DEMO_BUILD_DIR": os.environ["MF_BUILD_DIR"]})
    time.sleep(3)
    os.killpg(proc.pid, signal.SIGINT)  # what the terminal sends on Ctrl-C
    out, err = proc.communicate(timeout=LIMIT)
    assert proc.returncode in (0, 130), err
    assert "Traceback" not in err and "ended with status" not in err, err
