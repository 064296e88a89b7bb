"""marrowfin-rhel6's dedicated-capture interface list on the machine itself,
and its DPDK capture replaying a committed capture through DPDK's pcap driver
(the test-only EAL arguments: no huge pages, no cards) against marrowfin -r.
DPDK takes every online processor: lcore 0 starts it, lcore 1 receives and
each processing thread has its own from lcore 2 up."""
import json
import os
import re
import shutil
import subprocess
import time
import xml.etree.ElementTree as ET
from pathlib import Path

import pytest

from agent_support import Agent, free_port, local_conf, processes_of, request, wait_gone
from installed_layout import ADDON_APP, addon, addon_exe, agent, installed, installed_addon, run  # noqa: F401

LINE = re.compile(r"^([0-9a-f]{4}:[0-9a-f]{2}:[0-9a-f]{2}\.[0-9a-f]) driver=(\S*) if=(\S*)( \*Active\*)?$")


def ethernet_cards():
    """PCI addresses of the machine's Ethernet controllers, as sysfs lists them."""
    cards = set()
    for device in Path("/sys/bus/pci/devices").iterdir():
        try:
            if (device / "class").read_text().strip() == "0x020000":
                cards.add(device.name)
        except OSError:
            pass
    return cards


def test_iflist_lists_every_ethernet_card_once(agent, tmp_path):
    local_conf(agent, "dedicatedCaptureMode = 1\n")
    r = run(agent / "bin/marrowfin-rhel6", "--iflist", cwd=tmp_path)
    assert r.returncode == 0, r.stderr
    compatible, rest = r.stdout.split("\n\n", 1)
    compatible += "\n"
    rest = rest.rstrip("\n") + "\n"  # the program ends its output with an empty line
    assert compatible.startswith("Dedicated capture mode compatible devices\n"
                                 "=========================================\n")
    assert rest.startswith("Dedicated capture mode non-compatible devices\n"
                           "=============================================\n")
    listed = {}
    for line in compatible.splitlines()[2:] + rest.splitlines()[2:]:
        m = LINE.match(line)
        assert m, line
        listed[m.group(1)] = m
    assert set(listed) == ethernet_cards()
    for address, m in listed.items():
        driver = Path("/sys/bus/pci/devices", address, "driver")
        assert m.group(2) == (os.path.basename(os.readlink(driver)) if driver.exists() else "")
    # Nothing was taken from the kernel and nothing was written for restoring.
    assert not any(Path(agent).rglob("restore_interfaces.sh"))


CAPTURE = Path(os.environ.get("MF_SOURCE_DIR", ".")) / "tests/captures/demo.pcap"
STANZA = ('<input><configuration><stanza name="marrowfin://replay"><param name="index">main</param>'
          '<param name="host">replay</param></stanza></configuration></input>')
# The terms of the flow events; the streams of both runs ask for them all.
FLOW_TERMS = [
    "flow.c-ip", "flow.s-ip", "flow.c-port", "flow.s-port", "flow.c-mac", "flow.s-mac", "flow.vlan-id",
    "flow.connection", "flow.interface-name", "flow.hostname", "flow.transport", "flow.protocol",
    "flow.protocol-stack", "flow.flow-id", "flow.capture-bucket-date", "flow.refused", "flow.canceled",
    "flow.cs-packets", "flow.sc-packets", "flow.cs-data-packets", "flow.sc-data-packets", "flow.cs-ack-packets",
    "flow.sc-ack-packets", "flow.cs-duplicate-packets", "flow.sc-duplicate-packets", "flow.cs-missing-packets",
    "flow.sc-missing-packets", "flow.cs-bytes", "flow.sc-bytes", "flow.bytes", "flow.time-taken",
    "flow.tcp-status", "flow.cp-rtt", "flow.ps-rtt", "flow.cp-rtt-sum", "flow.ps-rtt-sum", "flow.cp-rtt-packets",
    "flow.ps-rtt-packets", "flow.initial-tcp-rtt", "flow.ssl-version", "flow.ssl-cipher-suite-name",
    "time.iso8601", "time.end-time", "ip.version", "ip.tos", "ip.protoid", "ip.fragment-count"]
FLOW_EVENTS = ["flow.tcp-event", "flow.udp-event", "flow.ip-event"]
# Terms that differ between two runs of the same capture: the flow id is made
# afresh for every flow of every run. The interface name is the file in both
# (DPDK's pcap port is named after it), so it is compared.
PER_RUN_TERMS = {"flow.flow-id"}


def skip_unless_dpdk_can_start():
    online = os.sysconf("SC_NPROCESSORS_ONLN")
    if online < 3:
        pytest.skip(f"dedicated capture needs at least 3 online processors, this machine has {online}")
    if len(os.sched_getaffinity(0)) < online:
        pytest.skip("DPDK takes every online processor, this process may not run on all of them")


@pytest.fixture
def dpdk_environment():
    """The test-only hook: EAL arguments for a replay without huge pages or
    cards, a runtime folder of the test's own (DPDK leaves it behind, empty),
    and a small mbuf pool."""
    prefix = f"mf-e2e-{os.getpid()}-{time.monotonic_ns()}"
    yield dict(os.environ, MARROWFIN_TEST_EAL_ARGS="--no-huge -m 256 --no-shconf --no-pci --no-telemetry "
               f"--file-prefix={prefix}", MARROWFIN_TEST_MBUF_COUNT="8191")
    runtime = "/var/run" if os.geteuid() == 0 else os.environ.get("XDG_RUNTIME_DIR", "/tmp")
    shutil.rmtree(Path(runtime, "dpdk", prefix), ignore_errors=True)


def replay_layout(home, conf=""):
    """An input module whose local configuration template streams every flow event."""
    app = home / ADDON_APP
    streams = app / "configs/replay/streams"
    streams.mkdir(parents=True, exist_ok=True)
    for event in FLOW_EVENTS:
        stream = {"id": event, "streamType": "event", "enabled": True, "extras": {"eventType": event},
                  "fields": [{"name": term, "term": term} for term in FLOW_TERMS]}
        (streams / f"{event}.json").write_text(json.dumps(stream))
    port = free_port()
    local_conf(app, f"port = {port}\nconfigTemplateName = replay\n{conf}")
    return port


def flow_events(stdout):
    """The flow events an input module wrote, each as sorted JSON text without
    the per-run terms, sorted."""
    parser = ET.XMLPullParser(events=("end",))
    parser.feed("<all>" + stdout + "</all>")
    events = []
    for _, element in parser.read_events():
        if element.tag == "event" and element.findtext("index") == "main":
            data = json.loads(element.findtext("data"))
            for term in PER_RUN_TERMS:
                data.pop(term, None)
            events.append(element.findtext("source") + " " + json.dumps(data, sort_keys=True))
    return sorted(events)


def frame_count(capture):
    out = subprocess.run(["capinfos", "-M", "-c", str(capture)], capture_output=True, text=True, check=True).stdout
    return int(re.search(r"Number of packets:\s*(\d+)", out).group(1))


def test_dedicated_replay_gives_the_flow_events_and_counts_of_marrowfin_r(addon, tmp_path, dpdk_environment):
    skip_unless_dpdk_can_start()
    replay_layout(addon)
    r = run(addon_exe(addon), "--modinput", "-r", str(CAPTURE), stdin=STANZA, cwd=tmp_path, timeout=120)
    assert r.returncode == 0, r.stderr
    expected = flow_events(r.stdout)
    # Flows of TCP, UDP and plain IP (pings, fragments among them).
    assert {e.split(" ", 1)[0] for e in expected} == {f"stream:{t}" for t in FLOW_EVENTS}, expected

    # Dedicated mode reads the capture named in marrowfin.conf from DPDK's
    # pcap port; the program goes on after the file has ended, as on a card.
    port = replay_layout(addon, "dedicatedCaptureMode = 1\n"
                                f"marrowfincapture.0.interface = {CAPTURE}\nmarrowfincapture.0.offline = true\n")
    rhel6 = addon_exe(addon).parent / "marrowfin-rhel6"
    a = Agent(rhel6, "--modinput", cwd=tmp_path, stdin=STANZA, env=dpdk_environment)
    try:
        end = time.monotonic() + 120
        while a.out_path.read_text().count("<index>main</index>") < len(expected) and time.monotonic() < end:
            assert a.proc.poll() is None, a.output()
            time.sleep(0.2)
        # The reactor stops once the file has been read: its counters are final.
        stats = ""
        while time.monotonic() < end:
            status, _, stats = request(port, "GET", "/query/sniffer")
            if status == 200 and re.search(r'<Reactor id="sniffer">\s*<Running>false</Running>', stats):
                break
            time.sleep(0.2)
    finally:
        assert a.stop() == 0, a.output()
    assert flow_events(a.out_path.read_text()) == expected, a.output()
    capture = ET.fromstring(stats).find(".//{*}Capture")
    counters = {c.tag.split("}")[1]: c.text for c in capture}
    frames = str(frame_count(CAPTURE))
    assert (counters["TotalPackets"], counters["CapturedPackets"], counters["DroppedPackets"]) == (frames, frames, "0")
    assert all(wait_gone(pid, timeout=30) for pid in processes_of(rhel6))  # the restorer too


def test_dedicated_mode_says_why_it_cannot_run_on_two_processors(agent, tmp_path, dpdk_environment):
    """The online processors are what the start-up counts: a private mount
    namespace shows the program a machine with two."""
    if os.geteuid() != 0:
        pytest.skip("needs root for a mount namespace")
    online = tmp_path / "online"
    online.write_text("0-1\n")
    local_conf(agent, f"dedicatedCaptureMode = 1\nmarrowfincapture.0.interface = {CAPTURE}\n"
                      "marrowfincapture.0.offline = true\n")
    rhel6 = agent / "bin/marrowfin-rhel6"
    # The hook keeps the start-up away from huge pages, which come before the count.
    r = subprocess.run(["unshare", "--mount", "--propagation", "private", "sh", "-c",
                        'mount --bind "$0" /sys/devices/system/cpu/online && exec "$@"', str(online), str(rhel6),
                        "--port", str(free_port())],
                       cwd=tmp_path, env=dpdk_environment, capture_output=True, text=True, timeout=60)
    log = (agent / "var/log/marrowfin.log").read_text()
    assert r.returncode == 2, r.stdout + r.stderr + log
    assert "Dedicated capture needs at least 3 online processors; this machine has 2" in log, log
    assert "Failed to start marrowfin, the process will be terminated: DPDK failed to initialize" in log, log
    assert all(wait_gone(pid, timeout=30) for pid in processes_of(rhel6))
