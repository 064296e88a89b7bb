"""Golden event dumps: the installed program's events on the captures of
tests/golden/cases.tsv, normalised into a readable text, against the reviewed
dumps beside it. MF_UPDATE_GOLDEN=1 (scripts/update-golden.sh) writes the dumps
instead of comparing them."""
import difflib
import json
import os
import xml.etree.ElementTree as ET
from pathlib import Path

import pytest

from agent_support import free_port, local_conf
from installed_layout import ADDON_APP, addon, addon_exe, installed_addon, run  # noqa: F401

SOURCE = Path(os.environ.get("MF_SOURCE_DIR", Path(__file__).resolve().parents[2]))
GOLDEN = SOURCE / "tests/golden"
STANZA = ('<input><configuration><stanza name="marrowfin://golden"><param name="index">main</param>'
          '<param name="host">golden</param></stanza></configuration></input>')
# Values that differ between runs or machines: made afresh per flow and run,
# the run's own date, the agent's host name, the capture's path.
VOLATILE = {"flow.flow-id", "flow.capture-bucket-date", "flow.hostname", "flow.interface-name"}


def read_cases():
    rows = []
    for line in (GOLDEN / "cases.tsv").read_text().splitlines():
        if not line.strip() or line.startswith("#"):
            continue
        fields = line.split("\t")
        if fields[0] == "row":
            continue
        assert len(fields) == 5, f"cases.tsv: five tab-separated columns wanted: {line!r}"
        name, capture, events, families, dump = fields
        rows.append(pytest.param(name, capture, events.split(","), families.split(","), dump, id=name))
    return rows


# Event types are no values; raw bytes (content copies, extracted files,
# payloads) make no readable dump, and asking for them changes what flows keep.
UNLISTED_TYPES = {"object", "blob", "zblob"}


def vocabulary_terms(default_dir, families):
    """Every term of the families in the installed vocabularies but the
    unlisted types and the volatile terms, in name order."""
    terms = set()
    for path in sorted((default_dir / "vocabularies").glob("*.xml")):
        for term in ET.parse(path).getroot().iter():
            if not term.tag.endswith("}Term"):
                continue
            name = term.get("id", "")
            if name.split(".", 1)[0] in families and term.findtext("{*}Type") not in UNLISTED_TYPES:
                terms.add(name)
    return sorted(terms - VOLATILE)


def write_template(app, name, events, terms):
    streams = app / "configs" / name / "streams"
    streams.mkdir(parents=True, exist_ok=True)
    for event in events:
        stream = {"id": event, "streamType": "event", "enabled": True, "sourcetype": event,
                  "extras": {"eventType": event}, "fields": [{"name": t, "term": t} for t in terms]}
        (streams / f"{event}.json").write_text(json.dumps(stream))
    # One processing thread: state shared between flows (the NFS file-handle caches) then
    # changes in capture order, so a dump does not depend on how threads were scheduled.
    local_conf(app, f"port = {free_port()}\nconfigTemplateName = {name}\nprocessingThreads = 1\n")


def value_lines(term, value):
    """A value per line; texts keep their characters but line ends and other
    control characters, written as JSON escapes, so that a header block stays
    on its line and reads back as written."""
    values = value if isinstance(value, list) else [value]
    return [f"{term}={escaped(v) if isinstance(v, str) else json.dumps(v)}" for v in values]


def escaped(text):
    out = []
    for c in text:
        if c == "\\":
            out.append("\\\\")
        elif c in "\r\n\t":
            out.append({"\r": "\\r", "\n": "\\n", "\t": "\\t"}[c])
        elif ord(c) < 0x20:
            out.append(f"\\u{ord(c):04x}")
        else:
            out.append(c)
    return "".join(out)


def normalise(stdout):
    """One block per event: its type, then one term=value per line in term
    order (the values of one term in their order); blocks sorted."""
    parser = ET.XMLPullParser(events=("end",))
    parser.feed("<all>" + stdout + "</all>")
    blocks = []
    for _, element in parser.read_events():
        if element.tag != "event" or element.findtext("index") != "main":
            continue
        data = json.loads(element.findtext("data"))
        lines = [f"# {element.findtext('sourcetype')}"]
        for term in sorted(data):
            if term in VOLATILE or term in ("timestamp", "endtime"):
                continue
            lines += value_lines(term, data[term])
        blocks.append("\n".join(lines) + "\n")
    return "\n".join(sorted(blocks))


@pytest.mark.parametrize("name,capture,events,families,dump", read_cases())
def test_events_equal_the_reviewed_dump(addon, tmp_path, name, capture, events, families, dump):
    app = addon / ADDON_APP
    write_template(app, f"golden_{name}", events, vocabulary_terms(app / "default", families))
    r = run(addon_exe(addon), "--modinput", "-r", str(SOURCE / capture), stdin=STANZA, cwd=tmp_path,
            timeout=120)
    assert r.returncode == 0, r.stderr
    ours = normalise(r.stdout)
    assert ours, f"no events of {events} on {capture}:\n{r.stderr}"
    path = GOLDEN / dump
    if os.environ.get("MF_UPDATE_GOLDEN"):
        path.write_text(ours)
        pytest.skip(f"wrote {path}")
    assert path.exists(), f"{path} is missing: scripts/update-golden.sh {name} writes it"
    expected = path.read_text()
    if ours != expected:
        diff = difflib.unified_diff(expected.splitlines(keepends=True), ours.splitlines(keepends=True),
                                    f"tests/golden/{dump} (reviewed)", f"{capture} (this build)")
        pytest.fail(f"events differ from the reviewed dump (scripts/update-golden.sh {name} writes it anew):\n"
                    + "".join(diff), pytrace=False)
