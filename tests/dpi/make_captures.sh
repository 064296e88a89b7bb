#!/usr/bin/env bash
# Makes the DNS capture of the DPI engine's tests with real peers (run as root): dig against
# dnsmasq in a network namespace of its own, captured by tcpdump into tests/dpi/captures/.
#
#   dns_dnsmasq.pcap  A, AAAA, MX, TXT, CNAME, SRV, PTR and NXDOMAIN over UDP; an A query over
#                     TCP; an AAAA query over IPv6; a TXT answer of about 2 KB over UDP, which
#                     crosses the 1500-byte MTU in IP fragments
#   dns_tcp_keepopen.pcap  24 queries on one TCP connection (dig +tcp +keepopen): A answers and
#                     TXT answers of about 2 KB, which the 1500-byte MTU splits over segments
#   dns_tcp_lossy.pcap  the same between two namespaces over a veth pair, captured from a copy of
#                     the server's packets that nftables makes of 96 in 100 only: segments the
#                     peers received but the capture lost (the committed one lost two)
#
# Needs dnsmasq, dig, tcpdump, tshark, iproute2 (veth) and nftables (netdev dup).
# Every process started here is stopped by its process id.
set -euo pipefail
[ "$(id -u)" = 0 ] || { echo "run as root" >&2; exit 1; }
HERE=$(cd "$(dirname "$0")" && pwd)
OUT=${1:-$HERE/captures}
mkdir -p "$OUT"
NS=mfdpi-dns
CLI=mfdpi-lossy-c
SRV=mfdpi-lossy-s
PIDS=()
cleanup() {
    for pid in "${PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done
    for pid in "${PIDS[@]}"; do wait "$pid" 2>/dev/null || true; done
    for ns in "$NS" "$CLI" "$SRV"; do ip netns del "$ns" 2>/dev/null || true; done
}
trap cleanup EXIT

ip netns del "$NS" 2>/dev/null || true
ip netns add "$NS"
ip netns exec "$NS" sysctl -q -w net.ipv6.conf.lo.disable_ipv6=0
ip -n "$NS" link set lo mtu 1500 gso_max_segs 1 up
sleep 1

chunk=$(printf 'x%.0s' $(seq 1 250))
big=""
for i in 1 2 3 4 5 6 7 8; do big="$big,\"$i$chunk\""; done

ip netns exec "$NS" dnsmasq --no-daemon --no-resolv --no-hosts --bind-interfaces \
    --listen-address=127.0.0.1,::1 --port=53 --edns-packet-max=4096 --local=/example.test/ --log-facility=/dev/null \
    --host-record=www.example.test,10.0.0.5,fd00::5 \
    --mx-host=example.test,mail.example.test,10 \
    --txt-record=example.test,"v=spf1 -all","second string" \
    --cname=alias.example.test,www.example.test \
    --srv-host=_ldap._tcp.example.test,ldap.example.test,389,0,100 \
    --ptr-record=5.0.0.10.in-addr.arpa,www.example.test \
    --txt-record=big.example.test"$big" &
PIDS+=($!)
sleep 1

ip netns exec "$NS" tcpdump -i lo -s 0 -U -w "$OUT/dns_dnsmasq.pcap" "port 53 or (ip[6:2] & 0x1fff != 0)" 2>/dev/null &
CAP=$!
PIDS+=($CAP)
sleep 1

q() { ip netns exec "$NS" dig +tries=1 +time=2 "$@" > /dev/null; }
q @127.0.0.1 www.example.test A
q @127.0.0.1 www.example.test AAAA
q @127.0.0.1 example.test MX
q @127.0.0.1 example.test TXT
q @127.0.0.1 alias.example.test CNAME
q @127.0.0.1 _ldap._tcp.example.test SRV
q @127.0.0.1 -x 10.0.0.5
q @127.0.0.1 nothing.example.test A
q @127.0.0.1 +tcp www.example.test A
q @::1 www.example.test AAAA
q @127.0.0.1 +bufsize=4096 +ignore big.example.test TXT
sleep 1
kill "$CAP"; wait "$CAP" 2>/dev/null || true
echo "written: $OUT/dns_dnsmasq.pcap"

ip netns exec "$NS" tcpdump -i lo -s 0 -U -w "$OUT/dns_tcp_keepopen.pcap" "tcp port 53" 2>/dev/null &
CAP=$!
PIDS+=($CAP)
sleep 1
names=()
for i in $(seq 1 12); do names+=(big.example.test TXT www.example.test A); done
q @127.0.0.1 +tcp +keepopen "${names[@]}"
sleep 1
kill "$CAP"; wait "$CAP" 2>/dev/null || true
echo "written: $OUT/dns_tcp_keepopen.pcap"

for ns in "$CLI" "$SRV"; do ip netns del "$ns" 2>/dev/null || true; ip netns add "$ns"; done
ip -n "$SRV" link add mfsrv type veth peer name mfcli
ip -n "$SRV" link set mfcli netns "$CLI"
ip -n "$SRV" link add mfmon type veth peer name mftap
ip -n "$SRV" addr add 10.99.0.2/24 dev mfsrv
ip -n "$CLI" addr add 10.99.0.1/24 dev mfcli
for l in lo mfsrv mfmon mftap; do ip -n "$SRV" link set "$l" up; done
for l in lo mfcli; do ip -n "$CLI" link set "$l" up; done
ip -n "$SRV" link set mfsrv gso_max_segs 1
ip -n "$CLI" link set mfcli gso_max_segs 1
ip netns exec "$SRV" dnsmasq --no-daemon --no-resolv --no-hosts --bind-interfaces \
    --listen-address=10.99.0.2 --port=53 --local=/example.test/ --log-facility=/dev/null \
    --host-record=www.example.test,10.0.0.5 --txt-record=big.example.test"$big" &
PIDS+=($!)
sleep 1
ip netns exec "$SRV" tcpdump -i mftap -s 0 -U -w "$OUT/dns_tcp_lossy.pcap" "tcp port 53" 2>/dev/null &
CAP=$!
PIDS+=($CAP)
sleep 1
ip netns exec "$SRV" nft -f - <<NFT
table netdev mfcopy {
    chain in { type filter hook ingress device mfsrv priority 0; numgen random mod 100 >= 4 dup to mfmon; }
    chain out { type filter hook egress device mfsrv priority 0; numgen random mod 100 >= 4 dup to mfmon; }
}
NFT
ip netns exec "$CLI" dig +tries=1 +time=5 +tcp +keepopen @10.99.0.2 "${names[@]}" > /dev/null || true
sleep 1
kill "$CAP"; wait "$CAP" 2>/dev/null || true
echo "written: $OUT/dns_tcp_lossy.pcap (lost segments: $(tshark -r "$OUT/dns_tcp_lossy.pcap" \
    -Y tcp.analysis.lost_segment 2>/dev/null | wc -l); run again for another draw)"
