"""Configuration files and log configuration read at start, through the installed program."""
import time

import pytest

from agent_support import APP_PARAM, STARTED, Agent, is_event_stream
from installed_layout import (ADDON_APP, addon, addon_exe, agent, installed, installed_addon,  # noqa: F401
                              run)
from installed_layout import agent_exe as exe

FAILED = "Failed to start marrowfin, the process will be terminated: "
# A configuration that stops the start late in the controller: everything before it was accepted.
STOP_AT_CONTROLLER = ["--uiDirectory", "/nonexistent/ui"]
STOPPED = FAILED + "Configuration directory UIDirectory not found: /nonexistent/ui"


@pytest.mark.parametrize("args,local_conf,message", [
    ([], "[marrowfin]\nport = 1\njunk line\n", "Error parsing {local}: Can't parse 'junk line'"),
    (["--bogus", "1"], None, "Unknown param: bogus"),
    (["--Port", "1"], None, "Unknown param: Port"),
    (["--tcpServer", "1"], None, "Invalid param: tcpServer"),
    (["--index", "main", "--netflowReceiver", "x"], None, "Invalid param: netflowReceiver"),
])
def test_configuration_errors_stop_the_start(agent, args, local_conf, message):
    local = agent / "local/marrowfin.conf"
    if local_conf is not None:
        local.write_text(local_conf)
    message = message.format(local=local)
    r = run(exe(agent), *args)
    assert r.returncode == 2
    # On the console (stdout in this mode) and in the agent's log file.
    assert FAILED + message in r.stdout
    log = (agent / "var/log/marrowfin.log").read_text()
    assert FAILED + message in log
    if local_conf is not None:
        assert f"FATAL stream.CaptureServer - {message}." in r.stdout


def test_accepted_overrides_and_files(agent):
    (agent / "local/marrowfin.conf").write_text("# comment\n[marrowfin]\n  port=9000  \n[x]\na=b=c\n")
    (agent / "local/inputs.conf").write_text("[marrowfin://m]\nindex = main\n")
    r = run(exe(agent), "--interface", "eth0", "--sysTime", "1", "--host", "h1", "--maxFlows", "5",
            *STOP_AT_CONTROLLER)
    assert r.returncode == 2 and STOPPED in r.stdout, r.stdout + r.stderr


def test_input_module_error_goes_to_stdout_as_one_element(addon):
    app = addon / ADDON_APP
    (app / "local").mkdir()
    (app / "local/marrowfin.conf").write_text("junk <line>\n")
    r = run(addon_exe(addon), stdin='<input><param name="index">main</param></input>')
    assert r.returncode == 2
    assert r.stdout == (f"<error><message>Error parsing {app}/local/marrowfin.conf: "
                        "Can&apos;t parse &apos;junk &lt;line&gt;&apos;</message></error>\n")


def test_agent_log_file_made_absolute_in_local_copy(agent, installed):
    shipped = (installed / "default/marrowfinlog.conf").read_text()
    assert "log4cplus.appender.marrowfinlog.File=marrowfin.log\n" in shipped
    # a link planted under a name a temporary file could have is never followed
    victim = agent / "victim"
    victim.write_text("untouched")
    (agent / "local").mkdir(exist_ok=True)
    (agent / "local/marrowfinlog.tmp").symlink_to(victim)

    r = run(exe(agent), "-s", "localhost", *STOP_AT_CONTROLLER)
    assert r.returncode == 2 and STOPPED in r.stdout
    local = (agent / "local/marrowfinlog.conf").read_text()
    assert local == shipped.replace("File=marrowfin.log", f"File={agent}/var/log/marrowfin.log")
    assert (agent / "default/marrowfinlog.conf").read_text() == shipped
    assert victim.read_text() == "untouched"
    assert not [p for p in (agent / "local").iterdir() if p.name.startswith("marrowfinlog.conf.")]

    # Later starts use the local copy as it is.
    (agent / "local/marrowfinlog.conf").write_text(local.replace("INFO", "WARN", 1))
    run(exe(agent), "-s", "localhost", *STOP_AT_CONTROLLER)
    assert (agent / "local/marrowfinlog.conf").read_text() == local.replace("INFO", "WARN", 1)


def test_input_module_logs_to_indexer_log_directory_and_never_to_stdout(addon, installed):
    app = addon / ADDON_APP
    shipped = (installed / "default/marrowfinlog.conf").read_text()
    (addon / "var/log/tarvik").mkdir(parents=True)
    (app / "local").mkdir()
    (app / "local/marrowfin.conf").write_text("port = 0\n")
    log = addon / "var/log/tarvik/marrowfin.log"
    a = Agent(addon_exe(addon), stdin='<input><configuration><stanza name="s"><param name="index">main</param>'
                                      + APP_PARAM + '</stanza></configuration></input>')
    end = time.monotonic() + 60
    while time.monotonic() < end and STARTED not in (log.read_text() if log.exists() else ""):
        time.sleep(0.05)
    assert a.stop() == 0
    assert STARTED in log.read_text()
    assert is_event_stream(a.out_path.read_text())
    assert (app / "local/marrowfinlog.conf").read_text() == shipped.replace(
        "File=marrowfin.log", f"File={addon}/var/log/tarvik/marrowfin.log")
    assert (app / "default/marrowfinlog.conf").read_text() == shipped

    # A failure is logged to the file and reported on stdout only as the error element.
    r = run(addon_exe(addon), "--modinput", "--bogus", "1")
    assert r.stdout == "<error><message>Unknown param: bogus</message></error>\n"
    assert FAILED + "Unknown param: bogus" in (addon / "var/log/tarvik/marrowfin.log").read_text()


def test_unknown_keys_are_named_with_their_file(agent):
    from agent_support import free_port, local_conf, start_agent
    conf = local_conf(agent, "Port = 9\nprocessingthreads = 3\nprocessingThreads = 2\n")
    port = free_port()
    a = start_agent(exe(agent), port)
    try:
        log = agent / "var/log/marrowfin.log"
        out = a.output() + (log.read_text() if log.exists() else "")
        for key in ("Port", "processingthreads"):
            # Once per start, though the start reads the file more than once.
            warning = f"Unknown key '{key}' in {conf} is ignored"
            assert a.output().count(warning) == 1, out
            assert (log.read_text() if log.exists() else warning).count(warning) == 1, out
        assert "Unknown key 'processingThreads'" not in out and "Unknown key 'port'" not in out
    finally:
        assert a.stop() == 0
