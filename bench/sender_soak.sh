#!/usr/bin/env bash
# Sender soak (not run by CI): the big capture of capture_throughput.sh read
# in a loop (`marrowfin -r FILE -s COLLECTOR`) for --seconds, into a local
# collector that turns through phases of 20 s: accepting, gone (connections
# refused), answering 500, answering 401, stalling (2 s per answer). The
# agent's data folder (its failover and dead-letter files) is a small tmpfs
# (--disk MB, root only), so the disk fills too.
#
# Usage: bench/sender_soak.sh [--seconds N (600)] [--size MB (100)] [--disk MB (16)]
#                             [--recovery S (5)] [--work DIR] [--build DIR]
# --recovery is the agent's httpRequestSenderRecoveryInterval: how soon a
# connection that failed over tries the collector again (the shipped 60 s
# would sleep through most phases).
# Prints: events sent (runs x events of one run against a collector that
# accepts all), events received (duplicates are the at-least-once rule's),
# requests still in failover files, set aside (dead-letter records), and
# dropped (what the agents said they dropped: requests, and events of a full
# event queue). Dropped stays 0 unless a bound was reached (the tmpfs full,
# MaxPendingRequests, MaxFailoverSize).
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
SECONDS_TOTAL=600 SIZE_MB=100 DISK_MB=16 RECOVERY=5 WORK=/tmp/marrowfin-sender-soak BUILD=""
while (($#)); do
    case $1 in
        --seconds) SECONDS_TOTAL=$2; shift 2 ;;
        --size) SIZE_MB=$2; shift 2 ;;
        --disk) DISK_MB=$2; shift 2 ;;
        --recovery) RECOVERY=$2; shift 2 ;;
        --work) WORK=$2; shift 2 ;;
        --build) BUILD=$2; shift 2 ;;
        *) echo "unknown option $1" >&2; exit 2 ;;
    esac
done
[ "$(id -u)" = 0 ] || { echo "needs root for the tmpfs" >&2; exit 1; }
mkdir -p "$WORK"
bash "$ROOT/bench/capture_throughput.sh" --size "$SIZE_MB" --work "$WORK" --rounds 1 --no-agent > /dev/null
CAPTURE=$WORK/capture-${SIZE_MB}MB.pcap
[ -n "$BUILD" ] || { [ -d "$ROOT/build-rel" ] && BUILD=$ROOT/build-rel || BUILD=$ROOT/build-release; }
[ -f "$BUILD/build.ninja" ] || cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DMF_TESTS=OFF > /dev/null
cmake --build "$BUILD" --target marrowfin marrowfin-rhel6 > /dev/null
HOME_DIR=$WORK/home APP=$WORK/home/etc/apps/marrowfin_ta
rm -rf "$HOME_DIR"
cmake --install "$BUILD" --prefix "$APP" --component addon > /dev/null
EXE=$(ls "$APP"/*/bin/marrowfin)
mkdir -p "$APP/data" "$APP/local"
printf '[marrowfin]\nhttpRequestSenderRecoveryInterval = %s\n' "$RECOVERY" > "$APP/local/marrowfin.conf"
mount -t tmpfs -o size="${DISK_MB}m" marrowfin-soak "$APP/data"
trap 'umount "$APP/data" 2>/dev/null || true' EXIT

/usr/bin/python3 - "$EXE" "$CAPTURE" "$APP" "$SECONDS_TOTAL" <<'EOF'
import json, pathlib, re, socket, subprocess, sys, threading, time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

exe, capture, app, total = sys.argv[1], sys.argv[2], pathlib.Path(sys.argv[3]), float(sys.argv[4])
STREAMS = [{"id": n, "streamType": "event", "extras": {"eventType": f"flow.{n}-event", "max": 100, "interval": 1},
            "fields": [{"name": t, "term": t} for t in ("flow.c-ip", "flow.s-ip", "flow.c-port", "flow.s-port")]}
           for n in ("tcp", "udp", "ip")]
PHASES = ["accept", "gone", "500", "401", "stall"]
state = {"phase": "accept", "received": 0, "refused": 0, "refused_5xx": 0, "refused_401": 0}
lock = threading.Lock()


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def answer(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", "0") or 0))
        path, status, text = self.path.split("?", 1)[0], 200, ""
        if self.command == "GET":
            text = json.dumps({"dateLastUpdated": "1", "protocol": 2}) if path == "/ping" else \
                json.dumps(STREAMS) if path == "/streams" else ""
        else:
            phase = state["phase"]
            if phase == "gone":
                self.close_connection = True
                self.connection.shutdown(socket.SHUT_RDWR)
                return
            if phase == "stall":
                time.sleep(2)
            status = {"500": 500, "401": 401}.get(phase, 200)
            with lock:
                if status == 200:
                    state["received"] += sum(1 for line in body.splitlines() if line.strip())
                else:
                    state["refused"] += 1
                    state["refused_5xx" if status >= 500 else "refused_401"] += 1
        data = text.encode()
        self.send_response(status)
        self.send_header("Content-Length", str(len(data)))
        try:
            self.end_headers()
            self.wfile.write(data)
        except OSError:
            pass  # the agent gave up on a stalled answer

    do_GET = do_POST = answer


server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
server.daemon_threads = True
threading.Thread(target=server.serve_forever, daemon=True).start()
port = server.server_address[1]


def run_once():
    r = subprocess.run([exe, "-r", capture, "-s", f"127.0.0.1:{port}"], cwd=app, capture_output=True, text=True)
    return r.stdout + r.stderr


def dropped_in(log):
    n = 0
    for m in re.finditer(r"dropping (\d+) events|(\d+) queued packet stores|Request sender stopped: (\d+) requests dropped",
                         log):
        n += int(m.group(1) or m.group(2) or m.group(3))
    return n


def records_in(pattern):
    # plain records start with their request line, encrypted ones with a header;
    # a log's records before its recovery position were already answered
    n = 0
    for p in app.rglob(pattern):
        data = p.read_bytes()
        pos_file = p.with_suffix(".pos")
        start = int(pos_file.read_text() or 0) if pos_file.exists() and p.suffix == ".log" else 0
        data = data[start:]
        n += data.count(b"POST /streams/") + data.count(b"---REQUEST---")
    return n


# events of one run, against a collector that takes everything
run_once()
per_run = state["received"]
state["received"] = 0
for f in app.rglob("con*"):
    f.unlink()

start, runs, dropped = time.monotonic(), 0, 0


def phases():
    while time.monotonic() - start < total:
        state["phase"] = PHASES[int((time.monotonic() - start) // 20) % len(PHASES)]
        time.sleep(0.5)
    state["phase"] = "accept"


threading.Thread(target=phases, daemon=True).start()
while time.monotonic() - start < total:
    dropped += dropped_in(run_once())
    runs += 1
# a last run while accepting replays what waits on disk
state["phase"] = "accept"
time.sleep(1)
dropped += dropped_in(run_once())
runs += 1
time.sleep(5)
pending = records_in("con*.log")
set_aside = records_in("con*.dead")
print(f"runs {runs}, events per run {per_run}")
print(f"events sent {runs * per_run}  received {state['received']}  refused answers {state['refused']}"
      f" ({state['refused_5xx']} 5xx, {state['refused_401']} 401)")
print(f"requests still in failover files {pending}  set aside {set_aside}  dropped {dropped}")
EOF
