#!/usr/bin/env bash
# Makes the capture fixtures of the session-library tests with real clients and
# servers, captured by tcpdump, into tests/dssl/captures/ (run as root).
# Every peer runs in its own network namespace, so the host's interfaces are
# never touched; every process started here is stopped by its process id.
#
#   http.pcap    curl against Python's http.server (HTTP/1.1): three keep-alive requests
#                on one connection and a 150 KB download (many 1460-byte segments)
#   nc.pcap      netcat, data in both directions
#   late_synack.pcap  netcat, the server speaks first; the capture is then
#                edited so that the SYN+ACK comes after the server's first data
#                (as a capture that reorders the two shows it)
#   dns.pcap     DNS over UDP (three queries) and over TCP (one query)
#   ping.pcap    ICMP echo
#   arp.pcap     ARP request and reply across a veth pair, then ICMP
#   vlan.pcap    HTTP and ICMP over a veth pair whose frames carry 802.1Q tag 5
#                (tagged and untagged by tc BPF programs: no 8021q module needed)
#   vxlan.pcap   HTTP over VXLAN (VNI 42, UDP 4789), captured on the underlay
#
# The edge-case captures (reordered, duplicated, overlapping, missing
# segments, sequence numbers across 2^32) are written by make_edge_captures.py.
set -euo pipefail
HERE=$(cd "$(dirname "$0")" && pwd)
OUT=${1:-$HERE/captures}
mkdir -p "$OUT"
NS=(mfcap-a mfcap-b)
# shellcheck source=../support/capture_netns.sh
source "$HERE/../support/capture_netns.sh"

# Loopback of one namespace, MTU 1500 and one segment per frame so that a
# download crosses many segments the way it would on a real link.
fresh_ns() {
    for ns in "${NS[@]}"; do ip netns del "$ns" 2>/dev/null || true; done
    for ns in "$@"; do
        ip netns add "$ns"
        ip netns exec "$ns" sysctl -q -w net.ipv6.conf.all.disable_ipv6=1 net.ipv6.conf.default.disable_ipv6=1
        ip -n "$ns" link set lo mtu 1500 gso_max_segs 1 up
    done
}

# veth pair a<->b between the two namespaces, one segment per frame.
veth_pair() {
    ip link add va netns mfcap-a type veth peer name vb netns mfcap-b
    ip -n mfcap-a link set va gso_max_segs 1 up
    ip -n mfcap-b link set vb gso_max_segs 1 up
    ip -n mfcap-a addr add 10.77.0.1/24 dev va
    ip -n mfcap-b addr add 10.77.0.2/24 dev vb
}

# HTTP/1.1 file server (keeps connections alive): httpd ADDR DIR
HTTPD_PY='import functools, http.server as h, sys
h.SimpleHTTPRequestHandler.protocol_version = "HTTP/1.1"
handler = functools.partial(h.SimpleHTTPRequestHandler, directory=sys.argv[2])
h.ThreadingHTTPServer((sys.argv[1], 8080), handler).serve_forever()'

web_root() {
    mkdir -p "$WORK/www"
    for i in 1 2 3; do head -c $((300 * i)) /dev/urandom | base64 > "$WORK/www/small$i.txt"; done
    head -c 150000 /dev/urandom > "$WORK/www/large.bin"
}

# --- http.pcap -------------------------------------------------------------
fresh_ns mfcap-a
web_root
start mfcap-a python3 -c "$HTTPD_PY" 127.0.0.1 "$WORK/www"
HTTPD=$LAST
wait_port mfcap-a 127.0.0.1 8080
capture_start mfcap-a lo "$OUT/http.pcap" "tcp port 8080"
in_ns mfcap-a curl -s -o /dev/null -o /dev/null -o /dev/null \
    http://127.0.0.1:8080/small1.txt http://127.0.0.1:8080/small2.txt http://127.0.0.1:8080/small3.txt
in_ns mfcap-a curl -s -o /dev/null http://127.0.0.1:8080/large.bin
capture_stop
stop "$HTTPD"

# --- nc.pcap ---------------------------------------------------------------
head -c 5000 /dev/urandom | base64 > "$WORK/to_server"
head -c 7000 /dev/urandom | base64 > "$WORK/to_client"
capture_start mfcap-a lo "$OUT/nc.pcap" "tcp port 9000"
start mfcap-a bash -c "nc -l 127.0.0.1 9000 < '$WORK/to_client' > '$WORK/got_server'"
NCS=$LAST
sleep 0.5
in_ns mfcap-a bash -c "nc -N 127.0.0.1 9000 < '$WORK/to_server' > '$WORK/got_client'"
wait "$NCS" 2>/dev/null || true
capture_stop

# --- late_synack.pcap ------------------------------------------------------
printf 'hello from the server, it speaks first\n' > "$WORK/banner"
printf 'and the client answers\n' > "$WORK/answer"
capture_start mfcap-a lo "$WORK/banner.pcap" "tcp port 9001"
start mfcap-a bash -c "nc -l 127.0.0.1 9001 < '$WORK/banner' > /dev/null"
NCS=$LAST
sleep 0.5
in_ns mfcap-a bash -c "(sleep 0.3; cat '$WORK/answer') | nc -N 127.0.0.1 9001 > /dev/null"
wait "$NCS" 2>/dev/null || true
capture_stop
python3 "$HERE/make_edge_captures.py" --late-synack "$WORK/banner.pcap" "$OUT/late_synack.pcap"

# --- dns.pcap --------------------------------------------------------------
start mfcap-a python3 "$HERE/tools/dns_peer.py" server 127.0.0.1 5353
DNS=$LAST
wait_port mfcap-a 127.0.0.1 5353
capture_start mfcap-a lo "$OUT/dns.pcap" "port 5353"
in_ns mfcap-a python3 "$HERE/tools/dns_peer.py" client 127.0.0.1 5353 example.org marrowfin.test a.b.c.example
capture_stop
stop "$DNS"

# --- ping.pcap -------------------------------------------------------------
capture_start mfcap-a lo "$OUT/ping.pcap" "icmp"
in_ns mfcap-a ping -c 3 -i 0.2 127.0.0.1 > /dev/null
capture_stop

# --- arp.pcap --------------------------------------------------------------
fresh_ns mfcap-a mfcap-b
veth_pair
capture_start mfcap-a va "$OUT/arp.pcap" "arp or icmp"
in_ns mfcap-a ping -c 2 -i 0.2 10.77.0.2 > /dev/null
capture_stop

# --- vlan.pcap -------------------------------------------------------------
fresh_ns mfcap-a mfcap-b
veth_pair
clang -O2 -target bpf -I"/usr/include/$(gcc -print-multiarch)" -c "$HERE/tools/vlan_tag.c" -o "$WORK/vlan_tag.o"
for pair in mfcap-a:va mfcap-b:vb; do
    ns=${pair%%:*} dev=${pair##*:}
    in_ns "$ns" tc qdisc add dev "$dev" clsact
    in_ns "$ns" tc filter add dev "$dev" egress bpf da obj "$WORK/vlan_tag.o" sec egress
    in_ns "$ns" tc filter add dev "$dev" ingress bpf da obj "$WORK/vlan_tag.o" sec ingress
done
start mfcap-b python3 -c "$HTTPD_PY" 10.77.0.2 "$WORK/www"
HTTPD=$LAST
wait_port mfcap-a 10.77.0.2 8080
capture_start mfcap-a va "$OUT/vlan.pcap" "vlan 5"
in_ns mfcap-a curl -s -o /dev/null http://10.77.0.2:8080/small2.txt
in_ns mfcap-a ping -c 2 -i 0.2 10.77.0.2 > /dev/null
capture_stop
stop "$HTTPD"

# --- vxlan.pcap ------------------------------------------------------------
fresh_ns mfcap-a mfcap-b
veth_pair
ip -n mfcap-a link add vx0 type vxlan id 42 remote 10.77.0.2 local 10.77.0.1 dstport 4789 dev va
ip -n mfcap-b link add vx0 type vxlan id 42 remote 10.77.0.1 local 10.77.0.2 dstport 4789 dev vb
ip -n mfcap-a addr add 10.88.0.1/24 dev vx0
ip -n mfcap-b addr add 10.88.0.2/24 dev vx0
ip -n mfcap-a link set vx0 gso_max_segs 1 up
ip -n mfcap-b link set vx0 gso_max_segs 1 up
start mfcap-b python3 -c "$HTTPD_PY" 10.88.0.2 "$WORK/www"
HTTPD=$LAST
wait_port mfcap-a 10.88.0.2 8080
capture_start mfcap-a va "$OUT/vxlan.pcap" "udp port 4789"
in_ns mfcap-a curl -s -o /dev/null http://10.88.0.2:8080/small3.txt
capture_stop
stop "$HTTPD"

python3 "$HERE/make_edge_captures.py" "$OUT"
ls -l "$OUT"
