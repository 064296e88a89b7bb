#!/usr/bin/env bash
# Builds marrowfin (Release, in build-release/) and runs it as an input module
# on a capture, printing one line per decoded event: time, sourcetype, fields.
#
#   bash scripts/run-demo.sh                  the bundled tests/captures/demo.pcap
#   bash scripts/run-demo.sh -r FILE.pcap     your own capture
#   bash scripts/run-demo.sh -i IFACE         live on an interface (root; Ctrl-C ends it)
#   bash scripts/run-demo.sh --raw ...        the XML stream as the agent writes it
#   bash scripts/run-demo.sh --internal ...   also the agent's own statistics and log records
#   bash scripts/run-demo.sh --no-build ...   skip dependencies and build
set -euo pipefail
cd "$(dirname "$0")/.."
SRC=$PWD

capture="$SRC/tests/captures/demo.pcap"
tls_key="$SRC/tests/captures/demo-tls.key"
interface=""
raw=0
internal=0
build=1
while [ $# -gt 0 ]; do
    case "$1" in
        -r) capture="$(realpath "$2")"; tls_key=""; shift 2 ;;
        -i) interface="$2"; capture=""; tls_key=""; shift 2 ;;
        --key) tls_key="$(realpath "$2")"; shift 2 ;;
        --raw) raw=1; shift ;;
        --internal) internal=1; shift ;;
        --no-build) build=0; shift ;;
        -h|--help) sed -n '2,11p' "$0"; exit 0 ;;
        *) echo "unknown argument: $1" >&2; exit 2 ;;
    esac
done

if [ "$build" = 1 ]; then
    bash scripts/install-deps.sh
    cmake -S . -B build-release -G Ninja -Wno-dev -DCMAKE_BUILD_TYPE=Release -DMF_TESTS=OFF -DMF_BENCH=OFF > /dev/null
    cmake --build build-release --target marrowfin marrowfin-rhel6
fi

# An indexer add-on layout of its own: <home>/etc/apps/marrowfin_ta with the
# program under <platform>/bin, the shipped configuration in default/ and the
# demo's streams as a local configuration template (no configuration app).
work="$(mktemp -d /tmp/marrowfin-demo.XXXXXX)"
[ -n "${MF_DEMO_KEEP:-}" ] || trap 'rm -rf "$work"' EXIT
app="$work/etc/apps/marrowfin_ta"
platform="$(uname -s | tr '[:upper:]' '[:lower:]')_$(uname -m)"
mkdir -p "$app/$platform/bin" "$app/local" "$app/ui" "$app/data" "$app/configs/demo/streams"
cp build-release/src/marrowfin "$app/$platform/bin/"
cp -r etc "$app/default"
rm -f "$app/default/README.md"
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
{
    echo "[marrowfin]"
    echo "port = $port"
    echo "configTemplateName = demo"
    [ -n "$interface" ] && echo "marrowfincapture.0.interface = $interface"
} > "$app/local/marrowfin.conf"

stream() {  # id event-type term...
    local id=$1 type=$2 fields="" term
    shift 2
    for term in "$@"; do
        fields+="${fields:+, }{\"name\": \"${term#*.}\", \"term\": \"$term\"}"
    done
    printf '{"id": "%s", "streamType": "event", "enabled": true, "sourcetype": "stream:%s", "extras": {"eventType": "%s"}, "fields": [%s]}\n' \
        "$id" "$id" "$type" "$fields" > "$app/configs/demo/streams/$id.json"
}
flow_terms=(flow.c-ip flow.c-port flow.s-ip flow.s-port flow.transport flow.protocol-stack flow.cs-bytes flow.sc-bytes
            flow.cs-packets flow.sc-packets flow.time-taken flow.tcp-status)
stream tcp flow.tcp-event "${flow_terms[@]}"
stream udp flow.udp-event "${flow_terms[@]}"
stream ip flow.ip-event flow.c-ip flow.s-ip ip.protoid ip.fragment-count flow.cs-bytes flow.sc-bytes
stream icmp icmp.event flow.c-ip flow.s-ip icmp.type-string icmp.code icmp.id icmp.sequence
stream dns dns.event flow.c-ip flow.s-ip dns.query dns.query-type dns.reply-code dns.host-addr dns.ttl \
    dns.response-time

exe="$app/$platform/bin/marrowfin"
if [ -n "$tls_key" ] && [ -f "$tls_key" ]; then
    (cd "$work" && "$exe" --addsslkey demo "$tls_key" > /dev/null 2>&1) || echo "note: the TLS key was not added" >&2
fi

args=(--modinput)
[ -n "$capture" ] && args+=(-r "$capture")
stdin='<input><configuration><stanza name="marrowfin://demo"><param name="index">main</param><param name="host">demo</param></stanza></configuration></input>'

format() {
    python3 -c '
import sys, json, datetime
import xml.etree.ElementTree as ET
internal = sys.argv[1] == "1"
for _, el in ET.iterparse(sys.stdin.buffer, events=("end",)):
    if el.tag == "error":
        print("marrowfin: " + (el.findtext("message") or ""), file=sys.stderr)
    if el.tag != "event":
        continue
    index = el.findtext("index") or ""
    if index == "_internal" and not internal:
        el.clear(); continue
    t = el.findtext("time")
    when = datetime.datetime.fromtimestamp(float(t), datetime.timezone.utc).strftime("%H:%M:%S.%f")[:-3] if t else "-"
    data = el.findtext("data") or ""
    try:
        doc = json.loads(data)
        data = " ".join(f"{k}={json.dumps(v) if not isinstance(v, str) else v}" for k, v in doc.items()
                        if k not in ("timestamp", "endtime"))
    except ValueError:
        pass
    sourcetype = el.findtext("sourcetype") or "-"
    print(f"{when}  {sourcetype:<14} {data}", flush=True)
    el.clear()
' "$internal"
}

echo "marrowfin on ${capture:-interface $interface} (log: $work/marrowfin.log)" >&2
if [ "$raw" = 1 ]; then
    (cd "$work" && printf '%s' "$stdin" | "$exe" "${args[@]}" 2> "$work/marrowfin.log")
else
    (cd "$work" && printf '%s' "$stdin" | "$exe" "${args[@]}" 2> "$work/marrowfin.log") | format
fi
