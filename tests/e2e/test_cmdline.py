"""The marrowfin command line, run from installed layouts."""
import os
from pathlib import Path

import pytest

from installed_layout import (ADDON_APP, addon, addon_exe, agent, installed, installed_addon,  # noqa: F401
                              run)
from installed_layout import agent_exe as exe

# A configuration that stops the start in the controller: the arguments got that far.
STOP_AT_CONTROLLER = ["--uiDirectory", "/nonexistent/ui"]
STOPPED = "Failed to start marrowfin, the process will be terminated: Configuration directory UIDirectory not found"
VERSION = "marrowfin version 8.1.1 build afdcef4b\n"
USAGE_FIRST = "Usage:\n  marrowfin [-r FILE1]... [--pcapdir DIR1]... [pcap_options] [options] [output_option]\n"
USAGE_LAST = "See https://docs.marrowfin.example/command-line for more information.\n\n"


def is_usage(text):
    return text.startswith(USAGE_FIRST) and text.endswith(USAGE_LAST) and text.count("\n") == 68


@pytest.mark.parametrize("arg", ["--version", "--versionXYZ", "-version"])
def test_version(agent, arg):
    r = run(exe(agent), arg)
    assert (r.returncode, r.stdout, r.stderr) == (0, VERSION, "")


@pytest.mark.parametrize("args", [["-h"], ["--help"], ["--helpme"], ["-hx"], ["-v", "-h", "--bogus"]])
def test_help(agent, args):
    r = run(exe(agent), *args)
    assert r.returncode == 1 and r.stdout == ""
    assert is_usage(r.stderr), r.stderr
    assert ("\nThe output behavior is determined by both the directory structure containing marrowfin and "
            "output_option (if specified).\n") in r.stderr


USAGE = object()
BITS = "error: bits per second parameter must be a positive number and less than 10 Gbps\n"
AFTER_INGEST = "usage: marrowfin --afteringest (delete|move [<subdir>]|ignore|repeat|stop)\n"


@pytest.mark.parametrize("args,status,stderr", [
    (["-x"], 2, USAGE),
    (["-"], 2, USAGE),
    (["-rx"], 2, USAGE),
    (["nonexistent.pcap"], 2, USAGE),
    (["-r"], 2, USAGE),
    (["-r", "missing.pcap"], 2, "error: pcap file not found: missing.pcap\n"),
    (["-r", "."], 2, "error: . is a directory; read the pcap files in it with --pcapdir .\n"),
    (["--pcapdir"], 7, "usage: marrowfin --pcapdir <directory>\n"),
    (["--pcapdir", "nodir"], 2, "error: pcap directory not found: nodir\n"),
    (["--afteringest"], 15, AFTER_INGEST),
    (["--afteringest", "bogus"], 15, AFTER_INGEST),
    (["--afteringest", "MOVE"], 15, AFTER_INGEST),
    (["-s"], 2, USAGE),
    (["-s", "host:port"], 2, "error: server parameter must be host[:port] or https://host[:port]\n"),
    (["-s", "https://h:"], 2, "error: server parameter must be host[:port] or https://host[:port]\n"),
    (["-b"], 2, USAGE),
    (["-b", "-1"], 2, BITS),
    (["-b", "10737418241"], 2, BITS),
    (["-b", "fast"], 2, BITS),
    (["--"], 12, "-- is not a valid argument\n"),
    (["--index"], 13, "--index must be followed by a value\n"),
    (["-v", "--processingThreads"], 13, "--processingThreads must be followed by a value\n"),
    (["--addsslkey"], 4, "usage: marrowfin --addsslkey <key_name> <pem_file> [<password>]\n"),
    (["--addsslkey", "k"], 4, "usage: marrowfin --addsslkey <key_name> <pem_file> [<password>]\n"),
    (["--deletesslkey"], 7, "usage: marrowfin --deletesslkey <key_name>\n"),
    (["--index", "main", "-b", "x", "--"], 2, BITS),  # parsing stops at the first error
])
def test_argument_errors(agent, tmp_path, args, status, stderr):
    r = run(exe(agent), *args, cwd=tmp_path)
    assert r.returncode == status and r.stdout == ""
    if stderr is USAGE:
        assert is_usage(r.stderr), r.stderr
    else:
        assert r.stderr == stderr


def test_missing_pem_file_named_absolute(agent, tmp_path):
    r = run(exe(agent), "--addsslkey", "k", "sub/../missing.pem", cwd=tmp_path)
    assert (r.returncode, r.stderr) == (6, f"error: pem_file not found: {tmp_path}/missing.pem\n")


@pytest.mark.parametrize("args", [
    ["-b", "0"], ["-b", "10737418240"], ["-s", "HTTPS://Web01:9000"], ["-s", "localhost"],
    ["--afteringest", "move", "sub"], ["--afteringest", "stop"], ["--index", "main"],
    ["--processingThreads", "-v"], ["-D", "-v", "--repeat", "--systime"], ["-r", "a.pcap"], ["a.pcap"],
    ["--pcapdir", "pcaps"], ["-c"],
])
def test_accepted_arguments(agent, tmp_path, args):
    # A readable capture: an unreadable one stops the run before the controller.
    (tmp_path / "a.pcap").write_bytes((Path(__file__).parents[1] / "captures/dns.pcap").read_bytes())
    (tmp_path / "pcaps").mkdir()
    if args == ["-c"]:
        r = run(exe(agent), *args, cwd=tmp_path)
        assert r.returncode == 0 and "de-activated" in r.stderr
    elif "-D" in args:
        # The daemon's parent ends at once; the daemon itself stops in the controller.
        r = run(exe(agent), *args, *STOP_AT_CONTROLLER, cwd=tmp_path)
        assert r.returncode == 0, r.stderr
    else:
        r = run(exe(agent), *args, *STOP_AT_CONTROLLER, cwd=tmp_path)
        assert r.returncode == 2 and STOPPED in r.stdout + r.stderr, r.stdout + r.stderr


SCHEME = (
    '<scheme><title>Wire data</title>'
    '<description>Passively capture wire data from network traffic.</description>'
    '<use_external_validation>true</use_external_validation>'
    '<use_single_instance>true</use_single_instance>'
    '<streaming_mode>xml</streaming_mode>'
    '<endpoint><args>'
    '<arg name="ondrell_app_location"><title>Ondrell App Location</title>'
    '<description>URI including full path to ondrell_app installation '
    '(i.e. http://localhost:8000/en-us/custom/ondrell_app/)</description>'
    "<validation>validate(match('ondrell_app_location', '^https?://.+'), "
    "'Location must start with http:// or https://')</validation></arg>"
    '<arg name="marrowfin_id"><title>Marrowfin Identifier</title>'
    '<description>A string identifier for Marrowfin</description></arg>'
    '<arg name="sslVerifyServerCert"><title>Verify Server Certificate</title>'
    '<description>If true, marrowfin will make sure that the server that its connecting to has a valid SSL '
    'certificate. Defaults to false </description>'
    "<validation>validate(is_bool('sslVerifyServerCert'),"
    "'Verify Server Certificate must be either true or false')</validation></arg>"
    '<arg name="rootCA"><title>Root CA File</title>'
    '<description>The path to the root certificate authority file. This value is used only if Verify '
    'Server Certificate is set to true. </description></arg>'
    '<arg name="sslCommonNameToCheck"><title>Common Name of Server Certificate</title>'
    '<description>By default, Marrowfin uses host name to match the server certificate common name. '
    'Override this value to change that behavior. This value is used only if Verify Server Certificate '
    'is set to true.</description></arg>'
    '</args></endpoint></scheme>\n')


@pytest.mark.parametrize("layout", ["agent", "addon"])
def test_scheme(request, layout):
    root = request.getfixturevalue(layout)
    r = run(exe(root) if layout == "agent" else addon_exe(root), "--scheme")
    assert (r.returncode, r.stdout, r.stderr) == (0, SCHEME, "")


@pytest.mark.parametrize("layout,args,input_module", [
    ("addon", [], True),
    ("addon", ["--modinput"], True),
    ("addon", ["--modinputX", "-v"], True),
    ("addon", ["-v"], False),
    ("addon", ["--index", "main"], False),
    ("agent", [], False),
    ("agent", ["--modinput"], False),
])
def test_run_mode(request, layout, args, input_module):
    """An input module reports a failed start as an error element on stdout."""
    root = request.getfixturevalue(layout)
    app = root / ADDON_APP if layout == "addon" else root
    (app / "local").mkdir(exist_ok=True)
    (app / "local/marrowfin.conf").write_text("uiDirectory = /nonexistent/ui\n")
    r = run(exe(root) if layout == "agent" else addon_exe(root), *args,
            stdin='<input><configuration><stanza name="x"/></configuration></input>')
    assert r.returncode == 2, r.stdout + r.stderr
    if input_module:
        assert r.stdout == ("<error><message>Configuration directory UIDirectory not found: /nonexistent/ui"
                            "</message></error>\n")
    else:
        assert STOPPED in r.stdout + r.stderr and "<error>" not in r.stdout


def test_missing_default_configuration_directory(installed, tmp_path):
    bare = tmp_path / "bare/bin"
    bare.mkdir(parents=True)
    os.link(installed / "bin/marrowfin", bare / "marrowfin")
    for args in ([], ["-v"], ["--modinput"]):
        r = run(bare / "marrowfin", *args)
        assert (r.returncode, r.stdout, r.stderr) == (3, "", "error: unable to find default configuration directory\n")
    # Commands that answer at once do not need one.
    assert run(bare / "marrowfin", "--version").returncode == 0


OLD_XML = ('<?xml version="1.0"?>\n<FwConfig xmlns="x" version="8.1.1">\n'
           '<Port>8890</Port><DataDirectory>../data</DataDirectory>'
           '<TcpServer><Address>10.1.1.1</Address><Port>80</Port></TcpServer></FwConfig>\n')


def test_obsolete_local_xml_converted(addon):
    app = addon / ADDON_APP
    xml = app / "local/marrowfin.xml"
    xml.parent.mkdir()
    xml.write_text(OLD_XML)
    (app / "default/marrowfin.xml").write_text(OLD_XML)
    r = run(addon_exe(addon), "-v", *STOP_AT_CONTROLLER)
    assert r.returncode == 2 and STOPPED in r.stdout + r.stderr
    conf = app / "local/marrowfin.conf"
    assert r.stderr.startswith(
        f"INFO Obsolete file {xml} converted to {conf}\n"
        f"INFO A backup was saved at {xml}.bak\n"
        f"INFO Obsolete file {app}/default/marrowfin.xml renamed to {app}/default/marrowfin.xml.bak\n")
    assert conf.read_text() == ("[marrowfin]\nport = 8890\ntcpServer.0.address = 10.1.1.1\n"
                                "tcpServer.0.port = 80\n")
    assert not xml.exists() and Path(f"{xml}.bak").read_text() == OLD_XML
    # Done once: the next start has nothing to convert.
    r = run(addon_exe(addon), "-v", *STOP_AT_CONTROLLER)
    assert "Obsolete" not in r.stderr


def test_obsolete_local_xml_beside_local_conf(addon):
    app = addon / ADDON_APP
    xml, conf = app / "local/marrowfin.xml", app / "local/marrowfin.conf"
    xml.parent.mkdir()
    xml.write_text(OLD_XML)
    conf.write_text("port = 1\n")
    r = run(addon_exe(addon), "-v", *STOP_AT_CONTROLLER)
    assert r.returncode == 2
    assert r.stderr.startswith(
        f"WARN Both {xml} and {conf} exist.\n"
        f"WARN Obsolete file {xml} renamed to {xml}.bak\n"
        f"WARN Please add anything you need from {xml}.bak to {conf}\n")
    assert conf.read_text() == "port = 1\n"


def test_obsolete_default_xml_only(addon):
    app = addon / ADDON_APP
    (app / "default/marrowfin.xml").write_text(OLD_XML)
    r = run(addon_exe(addon), "-v", *STOP_AT_CONTROLLER)
    assert r.returncode == 2
    lines = [line for line in r.stderr.splitlines() if line.startswith(("INFO", "WARN", "FATAL"))]
    assert lines == [f"INFO Obsolete file {app}/default/marrowfin.xml renamed to {app}/default/marrowfin.xml.bak"]
    assert not (app / "local/marrowfin.conf").exists()


def test_obsolete_xml_without_default_conf(addon):
    app = addon / ADDON_APP
    (app / "default/marrowfin.conf").unlink()
    (app / "default/marrowfin.xml").write_text(OLD_XML)
    r = run(addon_exe(addon))
    assert (r.returncode, r.stdout) == (9, "")
    assert r.stderr == (f"FATAL Found {app}/default/marrowfin.xml, but {app}/default/marrowfin.conf is missing.\n")
    assert (app / "default/marrowfin.xml").exists()


def test_unreadable_obsolete_xml_stops_start(addon):
    app = addon / ADDON_APP
    xml = app / "local/marrowfin.xml"
    xml.parent.mkdir()
    xml.write_text("<FwConfig><Port>")
    r = run(addon_exe(addon), "-v")
    assert r.returncode == 9
    assert r.stderr == f"FATAL Unable to read config file: {xml}\n"
    assert xml.exists() and not (app / "local/marrowfin.conf").exists()


def make_templates(root):
    configs = root / "configs"
    for name in ["t2", "t1", 'a"b&c']:
        (configs / name).mkdir(parents=True)
        (configs / name / "marrowfin.conf").write_text("[marrowfin]\n")
    (configs / "empty").mkdir(exist_ok=True)
    (configs / "file").write_text("")
    return configs


def test_listtemplates(agent, addon):
    r = run(exe(agent), "--listtemplates")
    assert (r.returncode, r.stdout) == (0, "There are no Configuration Templates installed.\n")
    (agent / "configs/empty").mkdir(parents=True)
    assert run(exe(agent), "--listtemplates").stdout == "There are no Configuration Templates installed.\n"

    make_templates(agent)
    r = run(exe(agent), "--listtemplates", "--bogus")
    assert (r.returncode, r.stdout, r.stderr) == (0, '"a&"b&&c"\n"t1"\n"t2"\n', "")

    # An add-on keeps its templates beside its default directory.
    make_templates(addon / ADDON_APP)
    assert run(addon_exe(addon), "--listtemplates").stdout == '"a&"b&&c"\n"t1"\n"t2"\n'


def test_template_activation(agent):
    configs = make_templates(agent)
    local = agent / "local/marrowfin.conf"
    restart = " Restart marrowfin for the template change to take effect.\n"

    r = run(exe(agent), "-c", "t1")
    assert (r.returncode, r.stderr) == (0, f"Configuration Template located at {configs}/t1 activated.{restart}")
    assert local.read_text() == "[marrowfin]\nconfigTemplateName = t1\n"

    local.write_text("[marrowfin]\nport = 9000\nconfigTemplateName = t1\n")
    r = run(exe(agent), "-c", "t2")
    assert r.returncode == 0
    assert local.read_text() == "[marrowfin]\nport = 9000\nconfigTemplateName = t2\n"

    r = run(exe(agent), "-c", "missing")
    assert (r.returncode, r.stderr) == (0, f"Configuration Template directory {configs}/missing does not exist. "
                                           "Please install Configuration Template and then try to activate.\n")
    r = run(exe(agent), "-c", "empty")
    assert "does not exist" in r.stderr
    assert local.read_text() == "[marrowfin]\nport = 9000\nconfigTemplateName = t2\n"

    r = run(exe(agent), "-c")
    assert (r.returncode, r.stderr) == (0, f"Configuration Template located at {configs} de-activated.{restart}")
    assert local.read_text() == "[marrowfin]\nport = 9000\n"


@pytest.mark.parametrize("name", ["../default", "..", ".", "t1/../t2", "/etc", "t1\nport = 1", "t1\r"])
def test_unsafe_template_names_refused(agent, name):
    make_templates(agent)
    (agent / "default/x").mkdir()
    (agent / "default/x/f").write_text("")
    r = run(exe(agent), "-c", name)
    assert r.returncode == 0
    assert r.stderr.startswith("Invalid Configuration Template name.")
    assert not (agent / "local/marrowfin.conf").exists()


def test_addon_template_message(addon):
    configs = make_templates(addon / ADDON_APP)
    r = run(addon_exe(addon), "-c", "t1")
    assert r.stderr == (f"Configuration Template located at {configs}/t1 activated. "
                        "Restart tarvik for the template change to take effect.\n")
    assert (addon / ADDON_APP / "local/marrowfin.conf").read_text() == "[marrowfin]\nconfigTemplateName = t1\n"


def test_found_through_path_and_links(agent, tmp_path):
    """The layout comes from the executable itself, not from how it was named."""
    make_templates(agent)
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    env = dict(os.environ, PATH=f"{agent}/bin:/usr/bin:/bin")
    r = run("marrowfin", "--listtemplates", cwd=elsewhere, env=env)
    assert (r.returncode, r.stdout) == (0, '"a&"b&&c"\n"t1"\n"t2"\n')
    r = run("marrowfin", "-c", "t1", cwd=elsewhere, env=env)
    assert (agent / "local/marrowfin.conf").read_text() == "[marrowfin]\nconfigTemplateName = t1\n"

    (elsewhere / "mf").symlink_to(agent / "bin/marrowfin")
    r = run(elsewhere / "mf", "--sslkeylist", cwd=elsewhere)
    assert r.stdout == f"{agent}/local/keystore.db is empty.\n\n", r.stdout + r.stderr
