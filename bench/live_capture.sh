#!/usr/bin/env bash
# Live capture: how fast the agent takes packets off an interface. The
# benchmark capture of capture_throughput.sh (built by it when missing) is
# replayed with `tcpreplay --topspeed` into one end of a veth pair in a network
# namespace of its own; the installed Release agent captures on the other end
# (libpcap) and sends its flow, DNS and HTTP events to a local collector in the
# namespace that discards them. Root only; the namespace goes at exit.
#
# Usage: bench/live_capture.sh [options]
#   --threads LIST       processing threads to run with (default "1 4")
#   --capture-threads N  capture threads on the interface (default 1:
#                        marrowfincapture.0.captureThreads, the kernel's fan-out)
#   --rounds N           rounds (default 3): each runs every thread count once
#   --senders N          replays at once into the pair (default 1), since one
#                        sender goes at about 0.3 M packets/s here; each after
#                        the first (tcpreplay-edit --pnat) moves the addresses
#                        out of 10/8 into a /8 of its own, so its flows are new
#   --size MB            size of the benchmark capture (default 400)
#   --dense              its dense variant (capture_throughput.sh --dense)
#   --capture FILE       replay FILE instead
#   --events LIST        the event families streamed (default "flow,http,dns")
#   --work DIR           work folder (default /tmp/marrowfin-live-bench)
#   --build DIR          Release build folder (default build-rel, else build-release)
# Prints one line per run: packets tcpreplay sent, packets the kernel handed
# to the agent's capture (pcap_stats of its handles, summed: received,
# dropped, dropped by the interface), packets its capture threads read,
# packets they read but dropped at the hand-over to a full processor queue
# (queueDroppedPackets), and the rate reached (the replay's frames taken,
# from the replay's start until the count stopped, in frames/s and MB/s;
# several capture threads read each fragmented IPv4 datagram as one
# packet, reassembled by the kernel), with the
# agent's peak RSS; then the medians over the rounds. An agent that falls
# behind shows as kernel or queue drops, not as a lower rate alone: the
# replay does not wait for it. The collector's counts leave out what the
# agent keeps in its failover files when it stops (the last batches: events
# of the flows still open then), said on a line of its own.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
THREADS="1 4"
CAPTURE_THREADS=1
ROUNDS=3
SENDERS=1
SIZE_MB=400
DENSE=0
CAPTURE=""
EVENTS=flow,http,dns
WORK=/tmp/marrowfin-live-bench
BUILD=""
# The agent's key for capture threads on one interface.
CAPTURE_THREADS_KEY="marrowfincapture.0.captureThreads"
while (($#)); do
    case $1 in
        --threads) THREADS=$2; shift 2 ;;
        --capture-threads) CAPTURE_THREADS=$2; shift 2 ;;
        --rounds) ROUNDS=$2; shift 2 ;;
        --senders) SENDERS=$2; shift 2 ;;
        --size) SIZE_MB=$2; shift 2 ;;
        --dense) DENSE=1; shift ;;
        --capture) CAPTURE=$2; shift 2 ;;
        --events) EVENTS=$2; shift 2 ;;
        --work) WORK=$2; shift 2 ;;
        --build) BUILD=$2; shift 2 ;;
        -h|--help) awk 'NR > 1 && !/^#/ {exit} NR > 1 {print}' "$0"; exit 0 ;;
        *) echo "unknown option: $1" >&2; exit 1 ;;
    esac
done
for n in $ROUNDS $SENDERS $CAPTURE_THREADS $THREADS; do
    [[ $n =~ ^[1-9][0-9]*$ ]] || { echo "rounds and thread counts are positive numbers: $n" >&2; exit 1; }
done
[ "$(id -u)" = 0 ] || { echo "needs root for the network namespace" >&2; exit 1; }
for tool in tcpreplay tcpreplay-edit; do
    command -v "$tool" > /dev/null || { echo "missing $tool: apt-get install tcpreplay" >&2; exit 1; }
done
for tool in ip python3; do
    command -v "$tool" > /dev/null || { echo "missing $tool" >&2; exit 1; }
done
mkdir -p "$WORK"
WORK=$(cd "$WORK" && pwd)

# --- the capture --------------------------------------------------------------
if [ -z "$CAPTURE" ]; then
    variant=() suffix=""
    if ((DENSE)); then variant=(--dense) suffix=-dense; fi
    CAPTURE=$WORK/capture-${SIZE_MB}MB$suffix.pcap
    [ -s "$CAPTURE" ] || bash "$ROOT/bench/capture_throughput.sh" --work "$WORK" --size "$SIZE_MB" "${variant[@]}" \
        --rounds 1 --no-agent > /dev/null
fi
[ -s "$CAPTURE" ] || { echo "no capture $CAPTURE" >&2; exit 1; }
echo "capture: $CAPTURE, $(stat -c %s "$CAPTURE") bytes"
echo "capture threads on the interface: $CAPTURE_THREADS"

# --- the agent ----------------------------------------------------------------
# shellcheck source=bench/agent_bench.sh
source "$ROOT/bench/agent_bench.sh"
install_agent

# --- the namespace ------------------------------------------------------------
# Both ends of the pair in one namespace: tcpreplay sends on TX, the agent
# captures on RX. No IPv6 on them, so that the kernel adds no packets of its
# own; a large MTU, so that tagged full-size frames pass.
NS=mf-live-$$
TX=mflive-tx
RX=mflive-rx
AGENT_PID=""
SINK_PROC=""
cleanup() {
    # What still runs in the namespace was started here (the agent, the
    # collector, a replay): ended by its process id before the namespace goes.
    local pid
    for pid in $(ip netns pids "$NS" 2> /dev/null); do kill "$pid" 2> /dev/null || true; done
    [ -z "$AGENT_PID" ] || wait "$AGENT_PID" 2> /dev/null || true
    [ -z "$SINK_PROC" ] || wait "$SINK_PROC" 2> /dev/null || true
    ip netns del "$NS" 2> /dev/null || true
}
trap cleanup EXIT
trap 'exit 130' INT TERM
ip netns add "$NS"
in_ns() { ip netns exec "$NS" "$@"; }
in_ns sysctl -qw net.ipv6.conf.all.disable_ipv6=1 net.ipv6.conf.default.disable_ipv6=1
ip -n "$NS" link set lo up
ip -n "$NS" link add "$TX" mtu 9000 type veth peer name "$RX" mtu 9000
ip -n "$NS" link set "$TX" up
ip -n "$NS" link set "$RX" up

# --- measuring ----------------------------------------------------------------
# Each run is recorded as "round<TAB>threads<TAB>sent<TAB>received<TAB>
# dropped<TAB>ifdropped<TAB>read<TAB>seconds<TAB>bytes<TAB>peak KiB<TAB>queue drops".
RESULTS=$WORK/live-results.tsv
: > "$RESULTS"
# The rate counts the replay's frames that the agent took (sent less every
# drop): with several capture threads the kernel hands over each IPv4
# datagram reassembled, so fewer packets are read for the same frames.
LINE_PY='def taken(sent, drop, ifdrop, qdrop):
    return sent - drop - ifdrop - qdrop
def line(label, sent, recv, drop, ifdrop, read, qdrop, seconds, size, rss_kib, note=""):
    rate = taken(sent, drop, ifdrop, qdrop) / seconds
    print(f"{label:<24} sent {sent:>9,.0f}  kernel: received {recv:>9,.0f} dropped {drop:>8,.0f} "
          f"if-dropped {ifdrop:>6,.0f}  agent read {read:>9,.0f} queue-dropped {qdrop:>7,.0f}  "
          f"{rate:>10,.0f} frames/s "
          f"{size / seconds / 1e6:>7.1f} MB/s  peak RSS {rss_kib / 1024:>6.1f} MiB" + note, flush=True)
'
# Runs in the namespace: waits for the agent's capture to run, replays the
# file (loaded into memory first, so that the replay goes at its fastest),
# follows the agent's counters (/query/sniffer of its local interface) until
# they stop, and prints "sent bytes received dropped ifdropped read
# seconds replay-rate queue-drops".
REPLAY_PY='import re, subprocess, sys, time, urllib.request
port, iface, send_iface, capture, senders = *sys.argv[1:5], int(sys.argv[5])
def stats():
    with urllib.request.urlopen(f"http://127.0.0.1:{port}/query/sniffer", timeout=5) as r:
        body = r.read().decode()
    for cap in re.findall(r"<Capture>(.*?)</Capture>", body, re.S):
        if f"<Interface>{iface}</Interface>" in cap:
            get = lambda k: int(re.search(f"<{k}>(\\d+)</{k}>", cap).group(1))
            queued = sum(int(q) for q in re.findall(r"<PacketQueueSize>(\d+)</PacketQueueSize>", body))
            return ("<Running>true</Running>" in cap, get("TotalPackets"), get("DroppedPackets"),
                    get("IfDroppedPackets"), get("CapturedPackets"), queued, get("QueueDroppedPackets"))
    return None
deadline = time.monotonic() + 60
while True:
    try:
        s = stats()
        if s and s[0]:
            break
    except OSError:
        pass
    if time.monotonic() > deadline:
        sys.exit("the agent did not start capturing on " + iface)
    time.sleep(0.1)
# The file is loaded before the first packet goes: the agent time runs
# from the last look at its count before the count moved.
# Sender k > 0 moves the addresses (all in 10/8) to 10+k*10/8: flows of its own.
def sender(k):
    return ["tcpreplay"] if k == 0 else ["tcpreplay-edit", f"--pnat=10.0.0.0/8:{10 + k * 10}.0.0.0/8"]
replays = [subprocess.Popen(sender(k) + ["-i", send_iface, "--topspeed", "--preload-pcap", capture],
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True) for k in range(senders)]
first, last, start = s[4], s[4], time.monotonic()
changed = start
while True:
    time.sleep(0.02)
    before = time.monotonic()
    s = stats()
    now = time.monotonic()
    if s[4] == first:
        start = before
    if s[4] != last:
        last, changed = s[4], now
    # Done once the replay has ended, the count has stood for a second and
    # the processors have emptied their queues.
    if all(r.poll() is not None for r in replays) and now - changed > 1 and s[5] == 0:
        break
sent = sent_bytes = pps = mbps = 0
for r in replays:
    out = r.stdout.read()
    m = re.search(r"Actual: (\d+) packets \((\d+) bytes\)", out)
    if not m or r.returncode != 0:
        sys.exit("tcpreplay failed: " + out)
    sent, sent_bytes = sent + int(m.group(1)), sent_bytes + int(m.group(2))
    rate = re.search(r"Rated: [\d.]+ Bps, ([\d.]+) Mbps, ([\d.]+) pps", out)
    if rate:
        pps, mbps = pps + float(rate.group(2)), mbps + float(rate.group(1))
print(sent, sent_bytes, s[1], s[2], s[3], s[4], max(changed - start, 1e-6), f"{pps:.0f}pkt/s,{mbps:.0f}Mbps", s[6])
'

# run_agent ROUND N: one replay into the agent with N processing threads.
run_agent() {
    local round=$1 n=$2 port sink_port
    port=$(free_port)
    sink_port=$(free_port)
    {
        printf '[marrowfin]\nport = %s\nmarrowfincapture.0.interface = %s\n' "$port" "$RX"
        printf '%s = %s\n' "$CAPTURE_THREADS_KEY" "$CAPTURE_THREADS"
    } > "$APP/local/marrowfin.conf"
    rm -rf "$APP/data"  # no failover files of an earlier run to send again
    sink_start "$sink_port" "$EVENTS" ip netns exec "$NS"
    ip netns exec "$NS" "$EXE" -s "127.0.0.1:$sink_port" --processingThreads "$n" > "$WORK/agent.out" 2>&1 &
    AGENT_PID=$!  # ip netns exec becomes the agent
    cat "$CAPTURE" > /dev/null  # from the page cache, as tcpdump and the agent read it
    # In the background: a signal to the script then ends the run at once.
    in_ns python3 -c "$REPLAY_PY" "$port" "$RX" "$TX" "$CAPTURE" "$SENDERS" > "$WORK/replay.out" &
    if ! wait $!; then
        tail -20 "$WORK/agent.out" >&2
        exit 1
    fi
    local figures
    figures=$(< "$WORK/replay.out")
    local sent bytes recv drop ifdrop read seconds replay_rate qdrop peak
    read -r sent bytes recv drop ifdrop read seconds replay_rate qdrop <<< "$figures"
    peak=$(awk '/^VmHWM:/ {print $2}' "/proc/$AGENT_PID/status")
    kill -TERM "$AGENT_PID"
    wait "$AGENT_PID" || echo "    the agent exited with $?"
    AGENT_PID=""
    local queue_drops refused saved
    queue_drops=$(grep -c "Max packet queue size exceeded" "$WORK/agent.out" || true)
    refused=$(sed -n 's/.*Dropped \([0-9]*\) TCP session(s) due to session limit reached.*/\1/p' "$WORK/agent.out" |
        awk '{n += $1} END {print n + 0}')
    saved=$(sed -n 's/.*Saved \([0-9]*\) queued requests to failover file.*/\1/p' "$WORK/agent.out" |
        awk '{n += $1} END {print n + 0}')
    # The replayed bytes in the share the agent took.
    local read_bytes=$((bytes * (sent - drop - ifdrop - qdrop) / sent))
    printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$round" "$n" "$sent" "$recv" "$drop" "$ifdrop" "$read" \
        "$seconds" "$read_bytes" "$peak" "$qdrop" >> "$RESULTS"
    python3 -c "$LINE_PY"'
import sys
a = sys.argv[1:]
line(a[0], *map(int, a[1:7]), float(a[7]), int(a[8]), int(a[9]), f"  (tcpreplay: {a[10]})")
' "marrowfin, $n thread(s)" "$sent" "$recv" "$drop" "$ifdrop" "$read" "$qdrop" "$seconds" "$read_bytes" "$peak" \
        "$replay_rate"
    ((queue_drops == 0)) || echo "    the agent logged that a processor's queue was full ($queue_drops time(s))"
    ((refused == 0)) || echo "    the agent logged \"Dropped $refused TCP session(s)\" at its session limit (MaxFlows per processor)"
    sink_stop
    # The flows still open at the stop end then: the sender keeps their last
    # batches in its failover files for its next start.
    ((saved == 0)) || echo "    at its stop the agent kept $saved request(s) in failover files, not counted above"
    SINK_PROC=""
}

for ((r = 1; r <= ROUNDS; ++r)); do
    ((ROUNDS == 1)) || echo "round $r"
    for n in $THREADS; do run_agent "$r" "$n"; done
done
((ROUNDS > 1)) || exit 0
echo "median of $ROUNDS rounds (peak RSS: the largest)"
python3 -c "$LINE_PY"'
import statistics, sys
runs = [l.rstrip("\n").split("\t") for l in open(sys.argv[1]) if l.strip()]
for n in dict.fromkeys(r[1] for r in runs):
    mine = [r for r in runs if r[1] == n]
    med = lambda i: statistics.median(float(r[i]) for r in mine)
    # The rate is the median of the runs own rates, not of their parts.
    rates = [taken(*(float(r[i]) for i in (2, 4, 5, 10))) / float(r[7]) for r in mine]
    rate = statistics.median(rates)
    mbps = statistics.median(float(r[8]) / float(r[7]) for r in mine)
    frames = taken(med(2), med(4), med(5), med(10))
    line(f"marrowfin, {n} thread(s)", med(2), med(3), med(4), med(5), med(6), med(10), frames / rate,
         mbps * frames / rate, max(int(r[9]) for r in mine))
' "$RESULTS"
