# Shared by the scripts that make capture fixtures with real clients and
# servers in network namespaces (source it after setting NS to the namespace
# names). Every process started here is stopped by its process id and the
# namespaces go at exit, so the host's interfaces are never touched.
[ "$(id -u)" = 0 ] || { echo "run as root" >&2; exit 1; }
WORK=$(mktemp -d)
chmod 755 "$WORK"
PIDS=()

cleanup() {
    for pid in "${PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done
    for pid in "${PIDS[@]}"; do wait "$pid" 2>/dev/null || true; done
    for ns in "${NS[@]}"; do ip netns del "$ns" 2>/dev/null || true; done
    rm -rf "$WORK"
}
trap cleanup EXIT

in_ns() { local ns=$1; shift; ip netns exec "$ns" "$@"; }

start() {  # start NS CMD...: runs in the background, remembers the pid
    local ns=$1; shift
    ip netns exec "$ns" "$@" > "$WORK/bg.$RANDOM.log" 2>&1 &
    PIDS+=($!)
    LAST=$!
}

stop() {  # stop PID
    kill "$1" 2>/dev/null || true
    wait "$1" 2>/dev/null || true
}

capture_start() {  # capture_start NS IFACE FILE FILTER
    start "$1" tcpdump -i "$2" -s 0 -U -w "$3" "$4"
    CAP=$LAST
    sleep 1
}

capture_stop() {
    sleep 1
    kill -INT "$CAP" 2>/dev/null || true
    wait "$CAP" 2>/dev/null || true
}

wait_port() {  # wait_port NS ADDR PORT
    for _ in $(seq 50); do
        in_ns "$1" bash -c "exec 3<>/dev/tcp/$2/$3" 2>/dev/null && return 0
        sleep 0.1
    done
    echo "server on $2:$3 did not start" >&2
    return 1
}
