#!/usr/bin/env bash
# Capture throughput: how fast `marrowfin -r` reads a large capture into flow
# events, with 1, 2 and 4 processing threads, against tcpdump reading the
# same file as the floor.
#
# The capture is built from the committed fixtures (tests/captures/): copies
# of them, each moved to addresses of its own (tcprewrite --pnat) and shifted
# in time by 10 ms (editcap -t), merged in time order (mergecap) until the
# file reaches the wanted size. It is kept in the work folder and reused
# (delete it to build it again). The dense variant (--dense) holds the same
# packets at the same size, but its copies and rounds are shifted 50 times
# less in time (0.2 ms a copy), so that 50 times as many flows are open at
# once: what the flow tables and the memory bound are measured on.
#
# The agent is the Release build (build-rel/ or build-release/, made when
# neither exists), installed into the work folder: it reads the file with
# BitsPerSecond at its maximum and sends its flow events, serialised, to a
# local collector that discards them.
#
# Usage: bench/capture_throughput.sh [options]
#   --size MB        size of the capture (default 400)
#   --threads LIST   processing threads to run with (default "1 2 4";
#                    e.g. "1 4 8")
#   --dense          the dense variant of the capture (capture-<MB>MB-dense.pcap)
#   --work DIR       work folder (default /tmp/marrowfin-capture-bench)
#   --build DIR      Release build folder (default build-rel, else build-release)
#   --rounds N       rounds of runs (default 5): each reads the file with
#                    tcpdump, then with the agent for each thread count
#   --no-agent       only build the capture and measure tcpdump
#   --events LIST    the event families the agent streams (default "flow";
#                    "flow,http,dns": what a user would log)
#   --suricata       also Suricata 7 on the same file in every round, with no
#                    rules and eve-log flow+http+dns+tls, in its single runmode
#                    and in autofp with four workers (from bookworm-backports:
#                    apt-get install -t bookworm-backports suricata)
# Prints one line per run (packets/s, MB/s, wall and CPU seconds, peak RSS),
# then the medians over the rounds: a single run says little on a machine
# whose speed changes from one second to the next. The agent's time is also
# given as a multiple of tcpdump's, the median of the rounds' own ratios.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
SIZE_MB=400
THREADS="1 2 4"
WORK=/tmp/marrowfin-capture-bench
BUILD=""
AGENT=1
ROUNDS=5
EVENTS=flow
SURICATA=0
DENSE=0
MAX_BPS=10737418240  # the largest -b the command line takes
while (($#)); do
    case $1 in
        --size) SIZE_MB=$2; shift 2 ;;
        --threads) THREADS=$2; shift 2 ;;
        --work) WORK=$2; shift 2 ;;
        --build) BUILD=$2; shift 2 ;;
        --rounds) ROUNDS=$2; shift 2 ;;
        --no-agent) AGENT=0; shift ;;
        --events) EVENTS=$2; shift 2 ;;
        --suricata) SURICATA=1; shift ;;
        --dense) DENSE=1; shift ;;
        -h|--help) awk 'NR > 1 && !/^#/ {exit} NR > 1 {print}' "$0"; exit 0 ;;
        *) echo "unknown option: $1" >&2; exit 1 ;;
    esac
done
[[ $ROUNDS =~ ^[1-9][0-9]*$ ]] || { echo "--rounds takes a positive number" >&2; exit 1; }
[[ $SIZE_MB =~ ^[1-9][0-9]*$ ]] || { echo "--size takes a positive number of MB" >&2; exit 1; }
for n in $THREADS; do
    [[ $n =~ ^[1-9][0-9]*$ ]] || { echo "--threads takes positive thread counts: $n" >&2; exit 1; }
done
for tool in mergecap editcap capinfos tcprewrite tcpdump python3; do
    command -v "$tool" > /dev/null || { echo "missing $tool: run scripts/install-deps.sh" >&2; exit 1; }
done
if ((SURICATA)) && ! command -v suricata > /dev/null; then
    echo "missing suricata: apt-get install -t bookworm-backports suricata" >&2; exit 1
fi
mkdir -p "$WORK"
# Time between neighbouring copies of the fixtures, in microseconds (a round
# is 64 copies, the next round starts 64 steps later).
if ((DENSE)); then
    VARIANT=-dense
    COPY_STEP_US=200
else
    VARIANT=""
    COPY_STEP_US=10000
fi
CAPTURE=$WORK/capture-${SIZE_MB}MB$VARIANT.pcap

# --- the capture ------------------------------------------------------------
# seconds US: a shift of US microseconds as editcap -t takes it.
seconds() { printf '%d.%06d' $(($1 / 1000000)) $(($1 % 1000000)); }
build_capture() {
    local tmp=$WORK/build$VARIANT
    rm -rf "$tmp"
    mkdir -p "$tmp/copies" "$tmp/rounds"
    # One unit: every fixture once, in time order (each moved to start at the same second).
    local parts=() base=1700000000 f first i=0
    for f in http tls dns ping frag frag_vlan; do
        first=$(capinfos -a -S -T -r "$ROOT/tests/captures/$f.pcap" | awk '{print int($2)}')
        editcap -t $((base + i - first)) "$ROOT/tests/captures/$f.pcap" "$tmp/unit.$f.pcap"
        parts+=("$tmp/unit.$f.pcap")
        i=$((i + 1))
    done
    mergecap -F pcap -w "$tmp/unit.pcap" "${parts[@]}"
    # A round: 64 copies of the unit, copy c at 10.1.c.0/24 and one step
    # (10 ms, dense: 0.2 ms) after copy c-1.
    local c list=()
    for ((c = 0; c < 64; ++c)); do
        editcap -t "$(seconds $((c * COPY_STEP_US)))" "$tmp/unit.pcap" "$tmp/copies/t$c.pcap"
        tcprewrite --pnat="10.77.0.0/24:10.1.$c.0/24" --infile="$tmp/copies/t$c.pcap" \
            --outfile="$tmp/copies/c$c.pcap"
        list+=("$tmp/copies/c$c.pcap")
    done
    mergecap -F pcap -w "$tmp/round.pcap" "${list[@]}"
    rm -rf "$tmp/copies"
    # Round r: moved to its own /16 and 64 steps (0.64 s, dense: 12.8 ms)
    # after round r-1.
    local round_bytes rounds r
    round_bytes=$(stat -c %s "$tmp/round.pcap")
    rounds=$(((SIZE_MB * 1048576 + round_bytes - 1) / round_bytes))
    echo "building $CAPTURE: $rounds rounds of 64 copies of the fixtures" >&2
    for ((r = 0; r < rounds; ++r)); do
        (
            editcap -t "$(seconds $((r * 64 * COPY_STEP_US)))" "$tmp/round.pcap" "$tmp/rounds/t$r.pcap"
            tcprewrite --pnat="10.1.0.0/16:$((10 + r / 250)).$((r % 250 + 1)).0.0/16" \
                --infile="$tmp/rounds/t$r.pcap" --outfile="$tmp/rounds/r$r.pcap"
            rm "$tmp/rounds/t$r.pcap"
        ) &
        # At most three at once.
        while (($(jobs -rp | wc -l) >= 3)); do wait -n; done
    done
    wait
    mergecap -F pcap -w "$CAPTURE.part" "$tmp"/rounds/r*.pcap
    mv "$CAPTURE.part" "$CAPTURE"
    rm -rf "$tmp"
}
[ -s "$CAPTURE" ] || build_capture
FRAMES=$(capinfos -c -M "$CAPTURE" | awk -F: '/Number of packets/ {gsub(/ /, "", $2); print $2}')
BYTES=$(stat -c %s "$CAPTURE")
echo "capture: $CAPTURE, $FRAMES frames, $BYTES bytes"

# --- measuring ----------------------------------------------------------------
# Each run is recorded as "round<TAB>label<TAB>wall<TAB>cpu<TAB>peak KiB<TAB>exit".
RESULTS=$WORK/results.tsv
: > "$RESULTS"
# The line that gives a run's figures (or their medians).
LINE_PY='def line(label, frames, size, wall, cpu, rss_kib, note=""):
    print(f"{label:<28} {frames / wall:>12,.0f} pkt/s {size / wall / 1e6:>9.1f} MB/s "
          f"wall {wall:>7.2f} s  cpu {cpu:>7.2f} s  peak RSS {rss_kib / 1024:>7.1f} MiB" + note, flush=True)
'
# measure ROUND LABEL CMD...: runs CMD (its output discarded unless redirected
# by the command itself), prints its figures and records them.
measure() {
    local round=$1 label=$2; shift 2
    python3 -c "$LINE_PY"'
import os, subprocess, sys, time
round_, label, frames, size, results, cmd = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), sys.argv[5], sys.argv[6:]
start = time.monotonic()
proc = subprocess.Popen(cmd, stdout=subprocess.DEVNULL)
_, status, usage = os.wait4(proc.pid, 0)
wall = time.monotonic() - start
cpu = usage.ru_utime + usage.ru_stime
code = os.waitstatus_to_exitcode(status)
with open(results, "a") as out:
    out.write(f"{round_}\t{label}\t{wall}\t{cpu}\t{usage.ru_maxrss}\t{code}\n")
line(label, frames, size, wall, cpu, usage.ru_maxrss, "" if code == 0 else f"  EXIT {code}")
' "$round" "$label" "$FRAMES" "$BYTES" "$RESULTS" "$@"
}

# Every run starts from the page cache: the file is read again before each,
# since a machine that reclaims idle memory drops its pages between runs.
warm() { cat "$CAPTURE" > /dev/null; }
FLOOR="tcpdump -r (floor)"
floor() {
    warm
    measure "$1" "$FLOOR" tcpdump -r "$CAPTURE" -w /dev/null 2> /dev/null
}
# run_rounds: every round (tcpdump, then the agent for each thread count),
# then the medians.
run_rounds() {
    for ((r = 1; r <= ROUNDS; ++r)); do
        ((ROUNDS == 1)) || echo "round $r"
        floor "$r"
        if ((SURICATA)); then
            run_suricata "$r" single
            run_suricata "$r" autofp
        fi
        if ((AGENT)); then
            for n in $THREADS; do run_agent "$r" "$n"; done
        fi
    done
    ((ROUNDS > 1)) || return 0

    # The medians, and the agent against tcpdump round by round.
    echo "median of $ROUNDS rounds (peak RSS: the largest)"
    python3 -c "$LINE_PY"'
import statistics, sys
results, floor, frames, size = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
runs = [l.rstrip("\n").split("\t") for l in open(results) if l.strip()]
floor_wall = {r[0]: float(r[2]) for r in runs if r[1] == floor}
for label in dict.fromkeys(r[1] for r in runs):
    mine = [r for r in runs if r[1] == label]
    note = ""
    if label != floor:
        ratios = [float(r[2]) / floor_wall[r[0]] for r in mine if r[0] in floor_wall]
        note = f"  {statistics.median(ratios):.2f}x tcpdump"
    if any(r[5] != "0" for r in mine):
        note += "  (a run failed)"
    line(label, frames, size, statistics.median(float(r[2]) for r in mine),
         statistics.median(float(r[3]) for r in mine), max(int(r[4]) for r in mine), note)
' "$RESULTS" "$FLOOR" "$FRAMES" "$BYTES"
}

# --- Suricata -------------------------------------------------------------
# No rules, checksums not checked (the fixtures' offloaded checksums), eve-log
# with the records a user would log; autofp with four workers (the thread ratio
# of four per processor of this machine), single with one.
SURICATA_YAML=$WORK/suricata.yaml
cat > "$SURICATA_YAML" <<YAML
%YAML 1.1
---
vars:
  address-groups:
    HOME_NET: "[10.0.0.0/8,192.168.0.0/16,172.16.0.0/12]"
    EXTERNAL_NET: "!\$HOME_NET"
  port-groups:
    HTTP_PORTS: "80"
    DNS_PORTS: "53"
default-rule-path: $WORK
rule-files: []
outputs:
  - eve-log:
      enabled: yes
      filetype: regular
      filename: eve.json
      types: [flow, http, dns, tls]
app-layer:
  protocols:
    http: {enabled: yes}
    tls: {enabled: yes, detection-ports: {dp: 443}}
    dns: {tcp: {enabled: yes, detection-ports: {dp: 53}}, udp: {enabled: yes, detection-ports: {dp: 53}}}
stream:
  checksum-validation: no
YAML
run_suricata() {  # round runmode
    local round=$1 mode=$2 log=$WORK/suricata-$2
    rm -rf "$log"
    mkdir -p "$log"
    local extra=()
    [ "$mode" = autofp ] && extra=(--set "threading.detect-thread-ratio=$(python3 -c "import os; print(4 / os.cpu_count())")")
    warm
    measure "$round" "suricata --runmode $mode" suricata -c "$SURICATA_YAML" -r "$CAPTURE" -k none -l "$log" \
        --runmode "$mode" "${extra[@]}" 2> /dev/null
    python3 - "$log/eve.json" <<'COUNT'
import collections, json, sys
n = collections.Counter(json.loads(l).get("event_type") for l in open(sys.argv[1]) if l.strip())
print("    eve records: " + ", ".join(f"{k} {v}" for k, v in sorted(n.items())))
COUNT
}

((AGENT)) || { run_rounds; exit 0; }

# --- the agent --------------------------------------------------------------
# The events go as a forwarding agent's would (-s) to a local collector that
# gives out one stream per flow event type and reads and discards every
# posted batch.
# shellcheck source=bench/agent_bench.sh
source "$ROOT/bench/agent_bench.sh"
install_agent
printf '[marrowfin]\nport = %s\n' "$(free_port)" > "$APP/local/marrowfin.conf"

# run_agent ROUND N: the agent with N processing threads against a fresh collector.
run_agent() {
    local round=$1; shift
    local port
    port=$(free_port)
    sink_start "$port" "$EVENTS"
    warm
    measure "$round" "marrowfin, $1 thread(s)" "$EXE" -r "$CAPTURE" -b $MAX_BPS --processingThreads "$1" \
        -s "127.0.0.1:$port"
    sink_stop
}
run_rounds
