"""One-shot commands (keys, interfaces, validation) and the hand-over to
marrowfin-rhel6, from installed layouts."""
import os
import shutil
import signal
import subprocess
import tempfile
import time
from pathlib import Path

import pytest

from agent_support import (Agent, PingApp, free_port, install_recorder, local_conf, processes_of, read_record,
                           start_agent, wait_gone)
from installed_layout import ADDON_APP, addon, addon_exe, agent, installed, installed_addon, run  # noqa: F401
from installed_layout import agent_exe as exe


@pytest.fixture(scope="module")
def pem_files(tmp_path_factory):
    d = tmp_path_factory.mktemp("pem")
    subprocess.run(["openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:1024",
                    "-out", str(d / "plain.pem")], check=True, capture_output=True)
    subprocess.run(["openssl", "pkey", "-in", str(d / "plain.pem"), "-aes256", "-passout", "pass:pw<&>",
                    "-out", str(d / "enc.pem")], check=True, capture_output=True)
    return d


def test_ssl_key_commands(agent, pem_files):
    db = agent / "local/keystore.db"
    r = run(exe(agent), "--sslkeylist")
    assert (r.returncode, r.stdout) == (0, f"{db} is empty.\n\n")

    r = run(exe(agent), "--addsslkey", "web", str(pem_files / "enc.pem"), "pw<&>")
    assert (r.returncode, r.stdout) == (0, f"key 'web' added to {db}\n"), r.stderr
    r = run(exe(agent), "--addsslkey", "mail", str(pem_files / "plain.pem"))
    assert r.returncode == 0, r.stderr
    assert oct(db.stat().st_mode & 0o777) == "0o600"

    r = run(exe(agent), "--sslkeylist")
    assert r.returncode == 0
    head, *names = r.stdout.split("\n")
    assert head == f"{db} contains 2 key(s):"
    assert sorted(n for n in names if n) == ["mail", "web"] and r.stdout.endswith("\n\n")

    # A wrong pass phrase and a duplicate name are refused; no secret is shown.
    for args in (["web2", str(pem_files / "enc.pem"), "wrong"], ["web", str(pem_files / "plain.pem")]):
        r = run(exe(agent), "--addsslkey", *args)
        assert r.returncode == 251, r.stdout + r.stderr
        assert r.stdout == ""
        first, second = r.stderr.split("\n")[:2]
        assert first == f"Error: failed to add key '{args[0]}' to {db}"
        assert second
        assert "PRIVATE KEY" not in r.stderr and "wrong" not in second
    assert r.stderr.split("\n")[1].startswith("A key with the specified name is already in the keystore: ")

    r = run(exe(agent), "--deletesslkey", "web")
    assert (r.returncode, r.stdout) == (0, f"key 'web' deleted from {db}\n")
    r = run(exe(agent), "--deletesslkey", "web")
    assert r.returncode == 248
    assert r.stderr.endswith(f"Error: failed to delete key 'web' from {db}\n")
    r = run(exe(agent), "--sslkeylist")
    assert r.stdout == f"{db} contains 1 key(s):\nmail\n\n"


def test_iflist_shows_the_interfaces_of_the_namespace(agent):
    if os.geteuid() != 0:
        pytest.skip("needs root for a network namespace")
    ns = f"mf-iflist-{os.getpid()}"
    subprocess.run(["ip", "netns", "add", ns], check=True)
    try:
        subprocess.run(["ip", "-n", ns, "link", "add", "mfva", "type", "veth", "peer", "name", "mfvb"], check=True)
        r = subprocess.run(["ip", "netns", "exec", ns, str(exe(agent)), "--iflist", "--sslkeylist"],
                           capture_output=True, text=True, timeout=60, cwd=agent)
    finally:
        subprocess.run(["ip", "netns", "del", ns])
    assert r.returncode == 0, r.stderr
    out = r.stdout
    assert out.startswith("<Sniffer>\n") and out.endswith("</Sniffer>\n\n"), out
    assert "<Interface>\n<Name>mfva</Name>\n" in out and "<Interface>\n<Name>mfvb</Name>\n" in out
    assert "<Name>lo</Name>\n<Note>Loopback device</Note>\n</Interface>\n" in out
    assert "keystore" not in out  # only the first command runs


def test_iflist_without_capture_rights(installed):
    """Run as an unprivileged user, the agent can capture on nothing."""
    if os.geteuid() != 0:
        pytest.skip("needs root to drop to another user")
    root = Path(tempfile.mkdtemp(prefix="mf-iflist-"))
    try:
        os.chmod(root, 0o755)
        shutil.copytree(installed, root / "agent", copy_function=shutil.copy2)
        for path in [root / "agent", *(root / "agent").rglob("*")]:
            os.chown(path, 65534, 65534)

        def drop():
            os.setgroups([])
            os.setgid(65534)
            os.setuid(65534)

        r = subprocess.run([str(root / "agent/bin/marrowfin"), "--iflist"], capture_output=True, text=True,
                           timeout=60, cwd=root / "agent", preexec_fn=drop)
    finally:
        shutil.rmtree(root)
    assert r.returncode == 0, r.stderr
    assert r.stdout == "<Sniffer>\n<Note>Must be root/Administrator to see interfaces</Note>\n</Sniffer>\n\n"


def test_dedicated_capture_hands_over_to_marrowfin_rhel6(agent, tmp_path):
    install_recorder(agent / "bin", tmp_path)
    record = tmp_path / "record"
    local_conf(agent, "dedicatedCaptureMode = 1\n")
    a = Agent(exe(agent), "-v", "-s", "localhost", "-s", "HTTPS://Web01:9000", "--index", "main",
              "--port", "1", cwd=tmp_path, env=dict(os.environ, MF_RECORD=str(record)), stdin="kept for it")
    assert a.wait() == 0, a.output()
    got = read_record(record)
    bin_dir = agent / "bin"
    assert got["arg"] == [f"{bin_dir}/marrowfin", "-v", "-s", "localhost", "-s", "HTTPS://Web01:9000"]
    assert int(got["pid"]) == a.pid           # the same process, replaced
    assert got["highest_fd"] == "0"           # nothing but 0, 1 and 2 reached it
    assert got["stdin"] == "kept for it"      # standard input is left for the new program
    assert "Launch child process for dedicated capture mode" in a.output()


def test_dedicated_input_module_passes_only_verbosity(addon, tmp_path):
    app = addon / ADDON_APP
    install_recorder(addon_exe(addon).parent, tmp_path)
    local_conf(app, "dedicatedCaptureMode = 1\n")
    for args, expected in ((["--modinput", "-v"], ["-v"]), ([], [])):
        record = tmp_path / f"record{len(args)}"
        a = Agent(addon_exe(addon), *args, cwd=tmp_path, env=dict(os.environ, MF_RECORD=str(record)),
                  stdin="<input/>")
        assert a.wait() == 0, a.output()
        got = read_record(record)
        assert got["arg"] == [f"{addon_exe(addon).parent}/marrowfin", *expected]
        assert got["stdin"] == "<input/>"


def test_iflist_in_dedicated_mode_is_marrowfin_rhel6s(agent, tmp_path):
    install_recorder(agent / "bin", tmp_path)
    local_conf(agent, "dedicatedCaptureMode = 1\n")
    record = tmp_path / "record"
    r = run(exe(agent), "--iflist", cwd=tmp_path, env=dict(os.environ, MF_RECORD=str(record)))
    assert (r.returncode, r.stdout) == (0, "<Sniffer>\n<Note>from marrowfin-rhel6</Note>\n</Sniffer>\n")
    assert read_record(record)["arg"] == [str(agent / "bin/marrowfin-rhel6"), "--iflist"]


def test_marrowfin_rhel6_restorer_replays_the_restore_file_after_its_parent_ends(agent, tmp_path):
    """marrowfin-rhel6 in dedicated mode forks "marrowfin-rhel6 --restoreif", which
    replays the restore file once its parent has gone: here the parent ends at
    once (no DPDK port to read), often before the restorer has started."""
    local_conf(agent, "dedicatedCaptureMode = 1\n")
    scripts = agent / "scripts"
    scripts.mkdir()
    (scripts / "restore_interfaces.sh").write_text("# nothing was taken from the kernel\n")
    rhel6 = agent / "bin/marrowfin-rhel6"
    r = run(rhel6, "--port", str(free_port()), cwd=tmp_path)
    assert r.returncode == 2, r.stdout + r.stderr
    log_file = agent / "var/log/marrowfin.log"
    assert "Launch child process for restoring interfaces" in log_file.read_text()
    end = time.monotonic() + 30
    while "kernel interfaces restored" not in log_file.read_text() and time.monotonic() < end:
        time.sleep(0.1)
    assert "kernel interfaces restored" in log_file.read_text()
    assert all(wait_gone(pid, timeout=10) for pid in processes_of(rhel6))


def test_validate_arguments(addon):
    # Validation pings the configuration application the document names.
    app = PingApp()
    try:
        ok = ('<input><configuration><stanza name="x"><param name="index">main</param>'
              f'<param name="ondrell_app_location">http://127.0.0.1:{app.port}</param>'
              '</stanza></configuration></input>')
        r = run(addon_exe(addon), "--validate-arguments", stdin=ok)
    finally:
        app.close()
    assert (r.returncode, r.stdout) == (0, "")
    r = run(addon_exe(addon), "--validate-arguments", stdin="<input><configuration/></input>")
    assert r.returncode == 1
    assert r.stdout == "<error><message>No &lt;stanza&gt; found in &lt;configuration&gt;</message></error>\n"
