#!/usr/bin/env bash
# Writes the pieces of a new protocol from scripts/templates/ and adds its table lines, so
# that it compiles and fails its golden test (no reviewed dump yet) in one step:
#
#   scripts/new-protocol.sh NAME ID [CAPTURE]
#
# NAME is the engine's protocol name (lower case, e.g. "ftp"), ID its DPI protocol id;
# CAPTURE (default: the first tests/dpi/captures/NAME_*.pcap) feeds the capture test and
# the golden row. Files that exist are left alone (said so); the table lines go at the
# "new protocols above this line" marks (the registration list: before DNS). Then, by hand: the
# catalogue rows (dpi/src/catalogue.cpp, named by the ids header), the dissector, the handler's table and its terms
# (scripts/vocabulary.py --write), the capture test's cases, fuzz seeds, and the reviewed
# dump (scripts/update-golden.sh NAME). docs/architecture.md, "Adding a protocol".
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
TEMPLATES=$ROOT/scripts/templates
usage() { sed -n '5p' "$0" | sed 's/^# *//' >&2; exit 2; }
[ $# -ge 2 ] && [ $# -le 3 ] || usage
name=$1 id=$2
[[ $name =~ ^[a-z][a-z0-9]*$ ]] || { echo "NAME must be lower case letters and digits: $name" >&2; exit 2; }
[[ $id =~ ^[1-9][0-9]*$ ]] || { echo "ID must be a positive number: $id" >&2; exit 2; }
class=${name^}
title=${name^^}
capture=${3:-}
if [ -z "$capture" ]; then
    for c in "$ROOT"/tests/dpi/captures/"$name"_*.pcap; do [ -e "$c" ] && { capture=${c#"$ROOT"/}; break; }; done
fi
[ -n "$capture" ] || capture=tests/dpi/captures/${name}.pcap
[ -e "$ROOT/$capture" ] || echo "note: $capture does not exist yet (tests/dpi/make_captures.sh makes the captures)" >&2

expand() {  # template -> stdout
    sed -e "s|@NAME@|$name|g" -e "s|@ID@|$id|g" -e "s|@CLASS@|$class|g" -e "s|@TITLE@|$title|g" \
        -e "s|@CAPTURE@|$capture|g" "$TEMPLATES/$1"
}
touched=()  # C++ files written or edited: formatted at the end
write() {  # template, path under the tree
    if [ -e "$ROOT/$2" ]; then
        echo "kept     $2 (exists)"
    else
        mkdir -p "$(dirname "$ROOT/$2")"
        expand "$1" > "$ROOT/$2"
        echo "wrote    $2"
        [[ $2 == *.cpp || $2 == *.hpp ]] && touched+=("$2")
    fi
    return 0
}
insert() {  # file, line, what (inserted above the file's marker, once)
    local file=$ROOT/$1 line=$2
    if grep -qF -- "$line" "$file"; then echo "kept     $1 ($3 there already)"; return; fi
    grep -q "new protocols above this line" "$file" || { echo "$1 has no \"new protocols above this line\" mark" >&2; exit 1; }
    LINE=$line perl -0pi -e 's/^(\s*)(\/\/ new protocols above this line)/$1$ENV{LINE}\n$1$2/m' "$file"
    echo "added    $1: $3"
    [[ $1 == *.cpp ]] && touched+=("$1")
    return 0
}

# The engine: its id (dpi/include/dpi/ids/protocols.hpp), its attribute ids header, its protocol
# file and its line in the registration list (before the weak probes, DNS and RTP). A protocol
# that is registered already (classified only) keeps its file and line: give the file its
# dissector by hand, as dpi/src/protocols/http.cpp shows.
registry=dpi/src/protocols/registry.cpp
ids=dpi/include/dpi/ids/protocols.hpp
if grep -qE "^\s*X\($name\)" "$ROOT/$registry"; then
    echo "kept     $registry ($name is registered; its file gets the dissector by hand)"
else
    if ! grep -qE "^\s*k$class = " "$ROOT/$ids"; then
        LINE="    k$class = $id," perl -0pi -e 's/^(\};\n\n\}  \/\/ namespace dpi::ids)/$ENV{LINE}\n$1/m' "$ROOT/$ids"
        echo "added    $ids: k$class"
        touched+=("$ids")
    fi
    catalogue=dpi/src/catalogue.cpp
    if ! grep -q "\"$name\", kOver" "$ROOT/$catalogue"; then
        LINE="{k$class, \"$name\", kOverTcp}," perl -0pi -e 's/^(\s*)(\{kModbus, "modbus", kOverTcp\},)/$1$2\n$1$ENV{LINE}/m' "$ROOT/$catalogue"
        echo "added    $catalogue: its protocol row (its attribute rows by hand)"
        touched+=("$catalogue")
    fi
    write ids.hpp.in "dpi/include/dpi/ids/$name.hpp"
    write protocol.cpp.in "dpi/src/protocols/$name.cpp"
    # The list's continuation backslashes stand in one column: pad the new line as the others.
    NAME=$name perl -0pi -e 's/^(\s*)X\(dns\)(\s*)\\$/my $w = length("X(dns)$2"); sprintf("%sX(%s)%s\\\n%sX(dns)%s\\", $1, $ENV{NAME}, " " x ($w - length("X($ENV{NAME})")), $1, $2)/me' "$ROOT/$registry"
    echo "added    $registry: its line (before the weak probes)"
    touched+=("$registry")
fi

# The handler, its table line and its vocabulary.
write handler.hpp.in "QosmosProtocol/include/qosmos/${class}ProtocolHandler.hpp"
write handler.cpp.in "QosmosProtocol/src/handlers/${class}ProtocolHandler.cpp"
table=QosmosProtocol/src/handlers/HandlerTable.cpp
include="#include <qosmos/${class}ProtocolHandler.hpp>"
if ! grep -qF "$include" "$ROOT/$table"; then
    INCLUDE=$include perl -0pi -e 's/^(#include <qosmos\/ProtocolHandlerFactory\.hpp>)/$ENV{INCLUDE}\n$1/m' "$ROOT/$table"
fi
insert "$table" "define<${class}ProtocolHandler>(dpi::ids::k$class, \"$name.event\", onAndOff)," "its handler line"
write vocabulary.xml.in "etc/vocabularies/$name.xml"

# Its tests: the capture test, the fuzz target (dpi_NAME_fuzz links dpi by its name), the golden row.
write capture_test.cpp.in "tests/handlers/${name}_capture_test.cpp"
write fuzz.cpp.in "fuzz/dpi_${name}_fuzz.cpp"
cases=tests/golden/cases.tsv
if cut -f1 "$ROOT/$cases" | grep -qx -- "$name"; then
    echo "kept     $cases (row $name there already)"
else
    printf '%s\t%s\t%s\t%s\t%s\n' "$name" "$capture" "$name.event" "$name,flow" "$name.events" >> "$ROOT/$cases"
    echo "added    $cases: row $name (no reviewed dump yet: scripts/update-golden.sh $name writes it)"
fi
if ((${#touched[@]})) && command -v clang-format > /dev/null; then
    (cd "$ROOT" && clang-format -i "${touched[@]}")
fi
