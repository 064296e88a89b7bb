# shellcheck shell=bash
# Shared by the benchmark scripts that run the installed Release agent (source
# it after setting ROOT, WORK and BUILD, which may be empty): the build and
# install, and the local collector that discards what the agent posts.

# install_agent: builds the Release agent (build-rel/ or build-release/, made
# when neither exists) and installs it into $WORK/addon, the add-on layout of
# an indexer. Sets BUILD, EXE (the program) and APP (its folder, with local/).
install_agent() {
    if [ -z "$BUILD" ]; then
        for d in build-rel build-release; do
            [ -x "$ROOT/$d/src/marrowfin" ] && { BUILD=$ROOT/$d; break; }
        done
    fi
    if [ -z "$BUILD" ]; then
        BUILD=$ROOT/build-rel
        bash "$ROOT/scripts/build-release.sh" --pgo "$BUILD" > /dev/null
    fi
    cmake --build "$BUILD" --target marrowfin marrowfin-rhel6 > /dev/null  # the install takes both
    local home=$WORK/addon
    rm -rf "$home"
    cmake --install "$BUILD" --prefix "$home/etc/apps/marrowfin_ta" --component addon > /dev/null
    APP=$home/etc/apps/marrowfin_ta
    EXE=$(find "$APP" -path '*/bin/marrowfin' -type f | head -1)
    [ -x "$EXE" ] || { echo "no marrowfin installed under $APP" >&2; exit 1; }
    mkdir -p "$APP/local"
}

free_port() { python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }

# The collector: gives out one stream per flow event type (and the HTTP and
# DNS streams when asked for), reads and discards every posted batch, and when
# its standard input closes prints "<batches> <events> <kinds>".
SINK_PY='import collections, json, selectors, socket, sys
streams = [{"id": t, "streamType": "event", "extras": {"eventType": t, "max": 1000, "interval": 1},
            "fields": [{"name": f.replace(".", "_"), "term": f} for f in
                       ("flow.c-ip", "flow.s-ip", "flow.c-port", "flow.s-port", "flow.cs-bytes", "flow.sc-bytes",
                        "flow.cs-packets", "flow.sc-packets", "flow.hostname", "flow.protocol-stack")]}
           for t in ("flow.tcp-event", "flow.udp-event", "flow.ip-event")]
families = sys.argv[2].split(",")
if "flow" not in families:
    streams = []
if "http" in families:
    streams.append({"id": "http.event", "streamType": "event", "extras": {"eventType": "http.event", "max": 1000,
                    "interval": 1}, "fields": [{"name": f.replace(".", "_"), "term": f} for f in
                    ("flow.c-ip", "flow.s-ip", "flow.c-port", "flow.s-port", "http.method", "http.uri", "http.host",
                     "http.status", "http.content-type", "http.useragent", "http.referer", "flow.hostname")]})
if "dns" in families:
    streams.append({"id": "dns.event", "streamType": "event", "extras": {"eventType": "dns.event", "max": 1000,
                    "interval": 1}, "fields": [{"name": f.replace(".", "_"), "term": f} for f in
                    ("flow.c-ip", "flow.s-ip", "dns.query", "dns.query-type", "dns.reply-code", "dns.host-addr",
                     "flow.hostname")]})
posted = [0, 0]
kinds = collections.Counter()
# One thread, non-blocking sockets and the counts made on the bytes as they
# came: the agent posts on ten connections at once, and a collector that
# answers slower than the agent posts (http.server took about a millisecond a
# batch, its threads sharing one interpreter) sets the pace of the run.
def answer(method, path):
    text = ""
    if path == b"/ping" and method != b"POST":
        text = json.dumps({"dateLastUpdated": "1", "protocol": 2})
    elif path == b"/streams" and method != b"POST":
        text = json.dumps(streams)
    data = text.encode()
    return (b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " + str(len(data)).encode() +
            b"\r\n\r\n" + data)
def count(body):
    posted[0] += 1
    posted[1] += body.count(b"\n") + (0 if body.endswith(b"\n") or not body else 1)
    for kind in (b"http_method", b"dns_query"):
        kinds[kind.decode()] += body.count(b"\"" + kind + b"\"")
class Conn:
    def __init__(self, sock):
        self.sock, self.buf, self.head, self.need = sock, bytearray(), None, 0
    def feed(self, data):
        self.buf += data
        while True:
            if self.head is None:
                at = self.buf.find(b"\r\n\r\n")
                if at < 0:
                    return
                lines = bytes(self.buf[:at]).split(b"\r\n")
                del self.buf[:at + 4]
                parts = lines[0].split(b" ")
                method, path = parts[0], parts[1].split(b"?", 1)[0] if len(parts) > 1 else b""
                self.need = 0
                for line in lines[1:]:
                    name, _, value = line.partition(b":")
                    if name.strip().lower() == b"content-length":
                        self.need = int(value.strip() or b"0")
                self.head = (method, path)
            if len(self.buf) < self.need:
                return
            body = self.buf[:self.need]
            del self.buf[:self.need]
            method, path = self.head
            self.head = None
            self.sock.setblocking(True)  # answers are small: sent whole
            self.sock.sendall(answer(method, path))
            self.sock.setblocking(False)
            if method == b"POST":
                count(body)  # once the agent has its answer
listener = socket.socket()
listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
listener.bind(("127.0.0.1", int(sys.argv[1])))
# The agent opens its connections at once: with a backlog of 5 a seventh one
# waits a second for its SYN to be sent again.
listener.listen(128)
listener.setblocking(False)
room = bytearray(1 << 20)  # each read lands here, not in a fresh buffer of its own
room_view = memoryview(room)
selector = selectors.DefaultSelector()
selector.register(listener, selectors.EVENT_READ, None)
selector.register(sys.stdin, selectors.EVENT_READ, "stdin")  # runs until the script closes its end
while True:
    for key, _ in selector.select():
        if key.data is None:
            try:
                sock, _ = listener.accept()
            except BlockingIOError:
                continue
            sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            sock.setblocking(False)
            selector.register(sock, selectors.EVENT_READ, Conn(sock))
        elif key.data == "stdin":
            if not sys.stdin.buffer.read1(65536):
                print(f"{posted[0]} {posted[1]} " + ",".join(f"{k}={v}" for k, v in sorted(kinds.items())),
                      flush=True)
                sys.exit(0)
        else:
            conn = key.data
            try:
                got = conn.sock.recv_into(room)
            except BlockingIOError:
                continue
            except OSError:  # an agent that stops may leave in the middle of a batch
                got = 0
            if not got:
                selector.unregister(conn.sock)
                conn.sock.close()
                continue
            try:
                conn.feed(room_view[:got])
            except OSError:
                selector.unregister(conn.sock)
                conn.sock.close()'

# sink_start PORT EVENTS [PREFIX...]: a fresh collector on 127.0.0.1:PORT for
# the event families EVENTS, run under PREFIX (e.g. ip netns exec NS), its
# report going to $WORK/sink.out; returns once it listens.
sink_start() {
    local port=$1 events=$2; shift 2
    rm -f "$WORK/sink.out"
    # shellcheck disable=SC2034  # SINK is the coprocess's pipes, closed by sink_stop
    coproc SINK { "$@" python3 -c "$SINK_PY" "$port" "$events" > "$WORK/sink.out"; }
    SINK_PROC=$SINK_PID
    for _ in $(seq 50); do
        "$@" bash -c "exec 3<>/dev/tcp/127.0.0.1/$port" 2> /dev/null && return 0
        sleep 0.1
    done
    echo "the collector on port $port did not start" >&2
    return 1
}

# sink_stop: ends the collector and prints what it received.
sink_stop() {
    local posts events kinds
    # shellcheck disable=SC1083  # closes the coprocess's input
    exec {SINK[1]}>&-
    wait "$SINK_PROC" 2> /dev/null || true
    read -r posts events kinds < "$WORK/sink.out" || true
    echo "    collector: ${posts:-0} batches, ${events:-0} events (documents with ${kinds:-})"
}
