#!/usr/bin/env bash
# Builds marrowfin (Release, in build-release/) and runs it as an input module
# on a capture, printing one line per decoded event: time, sourcetype, fields.
# Only events go to stdout; build output, notes and errors go to stderr.
#
#   bash scripts/run-demo.sh                  the bundled tests/captures/demo.pcap
#   bash scripts/run-demo.sh -r FILE.pcap     your own capture (pcap or pcapng)
#   bash scripts/run-demo.sh -i IFACE         live on an interface (root; Ctrl-C ends it)
#   bash scripts/run-demo.sh --key FILE ...   a server's RSA key for TLS
#   bash scripts/run-demo.sh --raw ...        the XML stream as the agent writes it
#   bash scripts/run-demo.sh --internal ...   also the agent's own statistics and log records
#   bash scripts/run-demo.sh --no-build ...   skip dependencies and build
#   bash scripts/run-demo.sh -h               this help
# The agent's exit status is the command's; its log is kept when it fails.
# MF_DEMO_BUILD_DIR names another build folder (with --no-build).
set -euo pipefail
cd "$(dirname "$0")/.."
SRC=$PWD

capture="$SRC/tests/captures/demo.pcap"
tls_key="$SRC/tests/captures/demo-tls.key"
key_given=""
interface=""
raw=0
internal=0
build=1
build_dir="${MF_DEMO_BUILD_DIR:-build-release}"
needs() {  # option what value-count
    [ "$3" -ge 2 ] || { echo "run-demo.sh: $1 needs $2" >&2; exit 2; }
}
while [ $# -gt 0 ]; do
    case "$1" in
        # The bundled key goes with the bundled capture; one given with --key stays.
        -r) needs -r "a capture file" $#; capture="$(realpath -m -- "$2")"; [ -n "$key_given" ] || tls_key=""; shift 2 ;;
        -i) needs -i "an interface name" $#; interface="$2"; capture=""; [ -n "$key_given" ] || tls_key=""; shift 2 ;;
        --key) needs --key "a key file" $#; tls_key="$(realpath -m -- "$2")"; key_given=1; shift 2 ;;
        --raw) raw=1; shift ;;
        --internal) internal=1; shift ;;
        --no-build) build=0; shift ;;
        -h|--help) sed -n '2,15p' "$0" | cut -c3-; exit 0 ;;
        *) echo "run-demo.sh: unknown argument: $1 (-h lists the options)" >&2; exit 2 ;;
    esac
done

if [ "$build" = 1 ]; then
    # stdout carries only events.
    bash scripts/install-deps.sh >&2
    # The plain Release build: the profile build (build-release.sh --pgo) takes
    # two or three times as long, for the same events.
    bash scripts/build-release.sh "$build_dir" >&2
fi
[ -x "$build_dir/src/marrowfin" ] || { echo "run-demo.sh: no $build_dir/src/marrowfin (run without --no-build)" >&2; exit 2; }

# An indexer add-on layout of its own: <home>/etc/apps/marrowfin_ta with the
# program under <platform>/bin, the shipped configuration in default/ and the
# demo's streams as a local configuration template (no configuration app).
work="$(mktemp -d /tmp/marrowfin-demo.XXXXXX)"
keep=${MF_DEMO_KEEP:-}
trap '[ -n "$keep" ] || rm -rf "$work"' EXIT
app="$work/etc/apps/marrowfin_ta"
platform="$(uname -s | tr '[:upper:]' '[:lower:]')_$(uname -m)"
# The agent writes its own log here (the indexer's log folder); its stderr
# goes to a file of its own, so no file has two writers.
log="$work/var/log/tarvik/marrowfin.log"
mkdir -p "$app/$platform/bin" "$app/local" "$app/ui" "$app/data" "$app/configs/demo/streams" "$(dirname "$log")"
cp "$build_dir/src/marrowfin" "$app/$platform/bin/"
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
stream http http.event flow.c-ip flow.s-port flow.protocol-stack http.method http.uri http.host http.status \
    http.content-type http.content-length http.useragent flow.sc-reply-time

exe="$app/$platform/bin/marrowfin"
if [ -n "$tls_key" ]; then
    # A key that is missing or not an RSA private key ends the run with the
    # agent's own message (the file and the reason) and status.
    key_status=0
    key_error="$(cd "$work" && "$exe" --addsslkey demo "$tls_key" 2>&1 > /dev/null)" || key_status=$?
    if [ "$key_status" != 0 ]; then
        printf '%s\n' "$key_error" >&2
        echo "run-demo.sh: the key $tls_key was not added (marrowfin --addsslkey ended with status $key_status)" >&2
        exit "$key_status"
    fi
fi

args=(--modinput)
[ -n "$capture" ] && args+=(-r "$capture")
stdin='<input><configuration><stanza name="marrowfin://demo"><param name="index">main</param><param name="host">demo</param></stanza></configuration></input>'

format() {
    python3 -u -c '
import signal, sys, json, datetime
import xml.etree.ElementTree as ET
# Ctrl-C reaches the agent too: it stops in order and its last events still
# arrive here, so this side reads on to the end.
signal.signal(signal.SIGINT, signal.SIG_IGN)
internal = sys.argv[1] == "1"
parser = ET.XMLPullParser(events=("end",))
parser.feed("<output>")  # the stream and an error element side by side
def show(el):
    # An error element says what the agent also writes on stderr (shown below).
    if el.tag != "event":
        return
    index = el.findtext("index") or ""
    if index == "_internal" and not internal:
        return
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
try:
    while True:
        chunk = sys.stdin.buffer.read1(65536)
        if not chunk:
            break
        parser.feed(chunk)
        for _, el in parser.read_events():
            if el.tag in ("event", "error"):
                show(el)
                el.clear()
except ET.ParseError as e:
    print(f"run-demo.sh: the agent wrote something that is not its event stream ({e})", file=sys.stderr)
    sys.exit(3)
except BrokenPipeError:
    sys.exit(0)
' "$internal"
}

echo "marrowfin on ${capture:-interface $interface} (log: $log)" >&2
# Ctrl-C: the agent and the formatter end by themselves, in order.
trap 'true' INT
status=0
if [ "$raw" = 1 ]; then
    (cd "$work" && printf '%s' "$stdin" | "$exe" "${args[@]}" 2> "$work/stderr.txt") || status=$?
else
    (cd "$work" && printf '%s' "$stdin" | "$exe" "${args[@]}" 2> "$work/stderr.txt") | format || status=$?
fi
# 130: ended by Ctrl-C, which stops the agent in order.
if [ "$status" != 0 ] && [ "$status" != 130 ]; then
    keep=1
    cat "$work/stderr.txt" >&2
    echo "run-demo.sh: marrowfin ended with status $status; its log is kept: $log" >&2
fi
exit "$status"
