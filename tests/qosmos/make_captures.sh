#!/usr/bin/env bash
# Makes the capture fixtures of the layer-3 plugin tests into
# tests/qosmos/captures/ (run as root). Two network namespaces joined by a
# veth pair; tcpdump records on one end. Every process started here is
# stopped by its process id.
#
#   icmp.pcap   ping and ping -6 with several payload sizes, 4000 bytes among
#               them (fragmented); the kernel's own MLD and neighbour
#               discovery messages come along
#   arp.pcap    arping requests and replies, unsolicited (gratuitous) ARP
#               requests and replies
#   igmp.pcap   a socket joins and leaves two groups under IGMPv2, then under
#               IGMPv3 (force_igmp_version), and one group with a source filter
#
# The TCP and UDP flows of the IP plugin's tests are tests/dssl/captures/
# http.pcap (curl) and dns.pcap (DNS queries over UDP and TCP).
set -euo pipefail
[ "$(id -u)" = 0 ] || { echo "run as root" >&2; exit 1; }
HERE=$(cd "$(dirname "$0")" && pwd)
OUT=${1:-$HERE/captures}
mkdir -p "$OUT"
NS=(mfl3-a mfl3-b)
PIDS=()

cleanup() {
    for pid in "${PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done
    for pid in "${PIDS[@]}"; do wait "$pid" 2>/dev/null || true; done
    for ns in "${NS[@]}"; do ip netns del "$ns" 2>/dev/null || true; done
}
trap cleanup EXIT

setup() {
    for ns in "${NS[@]}"; do ip netns del "$ns" 2>/dev/null || true; ip netns add "$ns"; done
    ip link add va netns mfl3-a type veth peer name vb netns mfl3-b
    ip -n mfl3-a link set va address 02:00:00:00:0a:01
    ip -n mfl3-b link set vb address 02:00:00:00:0a:02
    for ns in "${NS[@]}"; do
        ip netns exec "$ns" sysctl -q -w net.ipv6.conf.all.accept_dad=0 net.ipv6.conf.default.accept_dad=0
        ip -n "$ns" link set lo up
    done
    ip -n mfl3-a link set va up
    ip -n mfl3-b link set vb up
    ip -n mfl3-a addr add 10.78.0.1/24 dev va
    ip -n mfl3-b addr add 10.78.0.2/24 dev vb
    ip -n mfl3-a addr add fd00:78::1/64 dev va nodad
    ip -n mfl3-b addr add fd00:78::2/64 dev vb nodad
    sleep 1
}

capture() {  # file; then the commands run while tcpdump records on va
    local file=$1
    ip netns exec mfl3-a tcpdump -i va -U -s 0 -w "$OUT/$file" "${CAPTURE_FILTER:-}" 2>/dev/null &
    local pid=$!
    PIDS+=("$pid")
    sleep 1
    shift
    "$@"
    sleep 1
    kill "$pid"
    wait "$pid" 2>/dev/null || true
}

pings() {
    for size in 56 1000 4000; do ip netns exec mfl3-a ping -c 2 -i 0.3 -s "$size" 10.78.0.2 >/dev/null; done
    for size in 56 4000; do ip netns exec mfl3-a ping -6 -c 2 -i 0.3 -s "$size" fd00:78::2 >/dev/null; done
}

arps() {
    ip -n mfl3-a neigh flush dev va
    ip netns exec mfl3-a arping -c 2 -w 3 -I va 10.78.0.2 >/dev/null
    ip netns exec mfl3-a arping -c 1 -U -I va 10.78.0.1 >/dev/null || true
    ip netns exec mfl3-b arping -c 1 -A -I vb 10.78.0.2 >/dev/null || true
}

igmp() {
    for version in 2 3; do
        ip netns exec mfl3-a sysctl -q -w net.ipv4.conf.va.force_igmp_version=$version
        ip netns exec mfl3-a python3 - <<'PY'
import socket, struct, time
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
for group in ("239.1.2.3", "239.4.5.6"):
    s.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP,
                 socket.inet_aton(group) + socket.inet_aton("10.78.0.1"))
    time.sleep(0.3)
# A source-specific join (IP_ADD_SOURCE_MEMBERSHIP: multiaddr, interface, source).
g = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
g.setsockopt(socket.IPPROTO_IP, 39, socket.inet_aton("232.1.1.1") + socket.inet_aton("10.78.0.1")
             + socket.inet_aton("10.78.0.2"))
time.sleep(0.3)
for group in ("239.1.2.3", "239.4.5.6"):
    s.setsockopt(socket.IPPROTO_IP, socket.IP_DROP_MEMBERSHIP,
                 socket.inet_aton(group) + socket.inet_aton("10.78.0.1"))
    time.sleep(0.3)
g.close()
time.sleep(0.5)
PY
    done
}

setup
capture icmp.pcap pings
CAPTURE_FILTER=arp capture arp.pcap arps
CAPTURE_FILTER=igmp capture igmp.pcap igmp
ls -l "$OUT"
