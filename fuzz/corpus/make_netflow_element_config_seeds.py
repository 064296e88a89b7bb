#!/usr/bin/env python3
"""Seeds of netflow_element_config_fuzz: the element mappings of the collector's
mapping tests (tests/netflow/netflow_mapping_test.cpp) and of the configuration
reader's test (tests/app/config_assembly_test.cpp), written as the
configuration application serves them: key = value lines."""
import pathlib

out = pathlib.Path(__file__).resolve().parent / "netflow_element_config_fuzz"
out.mkdir(exist_ok=True)


def mapping(*elements):
    lines = []
    for n, (enterprise, element, term, kind) in enumerate(elements):
        if enterprise:
            lines.append(f"netflowElement.{n}.enterpriseid = {enterprise}")
        lines.append(f"netflowElement.{n}.id = {element}")
        lines.append(f"netflowElement.{n}.termid = {term}")
        if kind:
            lines.append(f"netflowElement.{n}.termtype = {kind}")
    return "\n".join(lines) + "\n"


seeds = {
    "first-wins-and-built-ins": mapping(("", "460", "custom.count", ""), ("", "460", "flow.c-port", ""),
                                        ("0", "45003", "custom.count", ""), ("", "abc", "custom.count", ""),
                                        ("", "461", "no.such.term", ""), ("", "462", "custom.addr", "ipaddress"),
                                        ("9", "77", "custom.addr", "weird")),
    "bad-enterprise": mapping(("abc", "460", "custom.count", "")),
    "mac-and-address": mapping(("9", "1234", "custom.mac", "macaddress"), ("0", "8", "custom.addr", "ipaddress"),
                               ("0", "1", "custom.big", "")),
    "config-reader": "netflowElement.0.id = 1\nnot a line\n[s]\nnetflowElement.0.termid = t\n",
}
for name, text in seeds.items():
    (out / name).write_text(text)
