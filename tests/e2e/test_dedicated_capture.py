"""marrowfin-rhel6's dedicated-capture interface list on the machine itself."""
import os
import re
from pathlib import Path

from agent_support import local_conf
from installed_layout import agent, installed, run  # noqa: F401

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
