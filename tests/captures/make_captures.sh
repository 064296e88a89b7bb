#!/usr/bin/env bash
# Makes the capture fixtures of the capture path's tests with real clients and
# servers, captured by tcpdump into tests/captures/ (run as root). The client
# runs in namespace mfcc-a (10.77.0.1), the servers in mfcc-b (10.77.0.2),
# joined by a veth pair with a 1500-byte MTU; tcpdump listens on the client's
# end, so every file is Ethernet. Every process started here is stopped by its
# process id; the host's interfaces are never touched.
#
#   http.pcap(ng)      curl against nginx: two keep-alive requests and a 20 KB download
#   tls.pcap(ng)       curl against nginx over TLS 1.2 with RSA key exchange
#                      (AES128-GCM-SHA256); tls.key decrypts it
#   dns.pcap(ng)       dig against dnsmasq: A, MX and TXT over UDP, A over TCP
#   ping.pcap(ng)      three ICMP echoes
#   frag.pcap(ng)      two pings of 4000 bytes: each request and reply in 3 IPv4 fragments
#   frag_vlan.pcap     the same over a link whose frames carry 802.1Q tag 5
#   demo.pcap          HTTP, DNS, TLS and ICMP merged in time order; demo-tls.key decrypts its TLS
set -euo pipefail
HERE=$(cd "$(dirname "$0")" && pwd)
OUT=${1:-$HERE}
mkdir -p "$OUT"
NS=(mfcc-a mfcc-b)
# shellcheck source=../support/capture_netns.sh
source "$HERE/../support/capture_netns.sh"

# Two namespaces joined by veth va (10.77.0.1) <-> vb (10.77.0.2), one
# segment per frame so that downloads cross the link the way they would on a wire.
fresh_link() {
    for ns in "${NS[@]}"; do ip netns del "$ns" 2>/dev/null || true; done
    for ns in "${NS[@]}"; do
        ip netns add "$ns"
        in_ns "$ns" sysctl -q -w net.ipv6.conf.all.disable_ipv6=1 net.ipv6.conf.default.disable_ipv6=1
        ip -n "$ns" link set lo up
    done
    ip link add va netns mfcc-a type veth peer name vb netns mfcc-b
    ip -n mfcc-a link set va mtu 1500 gso_max_segs 1 up
    ip -n mfcc-b link set vb mtu 1500 gso_max_segs 1 up
    in_ns mfcc-a ethtool -K va tso off gso off gro off > /dev/null 2>&1 || true
    in_ns mfcc-b ethtool -K vb tso off gso off gro off > /dev/null 2>&1 || true
    ip -n mfcc-a addr add 10.77.0.1/24 dev va
    ip -n mfcc-b addr add 10.77.0.2/24 dev vb
    # Resolve each other once before any capture, so no ARP enters the files.
    in_ns mfcc-a ping -c 1 -W 2 10.77.0.2 > /dev/null
}

# Each capture also in pcapng, as tcpdump writes it (--pcapng needs tcpdump 4.99).
both() {  # both NAME: NAME.pcap becomes NAME.pcapng too
    editcap -F pcapng "$OUT/$1.pcap" "$OUT/$1.pcapng"
}

# --- test key and certificate (committed; made once) -------------------------
if [ ! -f "$HERE/tls.key" ]; then
    openssl req -x509 -newkey rsa:2048 -nodes -days 36500 -subj "/CN=www.marrowfin.test" \
        -addext "subjectAltName=DNS:www.marrowfin.test" \
        -keyout "$HERE/tls.key" -out "$HERE/tls.crt" 2> /dev/null
fi
[ "$OUT" = "$HERE" ] || cp "$HERE/tls.key" "$HERE/tls.crt" "$OUT/"

# --- nginx: HTTP on 80, TLS 1.2 with RSA key exchange on 443 -----------------
mkdir -p "$WORK/www" "$WORK/nginx"
printf 'hello from nginx\n' > "$WORK/www/index.html"
printf '{"name":"marrowfin","kind":"test"}\n' > "$WORK/www/data.json"
head -c 15000 /dev/urandom | base64 -w 76 > "$WORK/www/large.txt"
cat > "$WORK/nginx/nginx.conf" <<EOF
user root;
worker_processes 1;
pid $WORK/nginx/nginx.pid;
error_log $WORK/nginx/error.log;
events { worker_connections 64; }
http {
    access_log off;
    client_body_temp_path $WORK/nginx;
    proxy_temp_path $WORK/nginx;
    fastcgi_temp_path $WORK/nginx;
    uwsgi_temp_path $WORK/nginx;
    scgi_temp_path $WORK/nginx;
    types { text/html html; application/json json; text/plain txt; }
    server {
        listen 10.77.0.2:80;
        root $WORK/www;
    }
    server {
        listen 10.77.0.2:443 ssl;
        server_name www.marrowfin.test;
        root $WORK/www;
        ssl_certificate $OUT/tls.crt;
        ssl_certificate_key $OUT/tls.key;
        ssl_protocols TLSv1.2;
        ssl_ciphers AES128-GCM-SHA256;
        ssl_session_tickets off;
    }
}
EOF

fresh_link
start mfcc-b nginx -c "$WORK/nginx/nginx.conf" -g "daemon off;"
NGINX=$LAST
wait_port mfcc-a 10.77.0.2 80
wait_port mfcc-a 10.77.0.2 443

# --- http --------------------------------------------------------------------
capture_start mfcc-a va "$OUT/http.pcap" "tcp port 80"
in_ns mfcc-a curl -s -o /dev/null -o /dev/null http://10.77.0.2/index.html http://10.77.0.2/data.json
in_ns mfcc-a curl -s -o /dev/null http://10.77.0.2/large.txt
capture_stop
both http

# --- tls ---------------------------------------------------------------------
capture_start mfcc-a va "$OUT/tls.pcap" "tcp port 443"
in_ns mfcc-a curl -s -o /dev/null --cacert "$OUT/tls.crt" --resolve www.marrowfin.test:443:10.77.0.2 \
    --tls-max 1.2 --ciphers AES128-GCM-SHA256 https://www.marrowfin.test/data.json
capture_stop
both tls
stop "$NGINX"

# --- dns ---------------------------------------------------------------------
start mfcc-b dnsmasq --no-daemon --no-resolv --no-hosts --bind-interfaces --listen-address=10.77.0.2 \
    --port=53 --local=/marrowfin.test/ --log-facility=/dev/null --pid-file= \
    --host-record=www.marrowfin.test,10.77.0.2 \
    --mx-host=marrowfin.test,mail.marrowfin.test,10 \
    --txt-record=marrowfin.test,"v=spf1 -all"
DNS=$LAST
sleep 1
capture_start mfcc-a va "$OUT/dns.pcap" "port 53"
q() { in_ns mfcc-a dig +tries=1 +time=2 @10.77.0.2 "$@" > /dev/null; }
q www.marrowfin.test A
q marrowfin.test MX
q marrowfin.test TXT
q +tcp www.marrowfin.test A
capture_stop
both dns
stop "$DNS"

# --- ping and 4000-byte pings (IPv4 fragments) --------------------------------
capture_start mfcc-a va "$OUT/ping.pcap" "icmp"
in_ns mfcc-a ping -c 3 -i 0.2 10.77.0.2 > /dev/null
capture_stop
both ping

capture_start mfcc-a va "$OUT/frag.pcap" "icmp or (ip[6:2] & 0x1fff != 0)"
in_ns mfcc-a ping -c 2 -i 0.2 -s 4000 10.77.0.2 > /dev/null
capture_stop
both frag

# --- fragments over a VLAN-tagged link ---------------------------------------
# tc BPF programs tag every frame leaving either end and untag every arriving
# one (the session library's tool: no 8021q module needed).
clang -O2 -target bpf -I"/usr/include/$(gcc -print-multiarch)" -c "$HERE/../dssl/tools/vlan_tag.c" \
    -o "$WORK/vlan_tag.o"
fresh_link
for pair in mfcc-a:va mfcc-b:vb; do
    ns=${pair%%:*} dev=${pair##*:}
    in_ns "$ns" tc qdisc add dev "$dev" clsact
    in_ns "$ns" tc filter add dev "$dev" egress bpf da obj "$WORK/vlan_tag.o" sec egress
    in_ns "$ns" tc filter add dev "$dev" ingress bpf da obj "$WORK/vlan_tag.o" sec ingress
done
in_ns mfcc-a ping -c 1 -W 2 10.77.0.2 > /dev/null
capture_start mfcc-a va "$OUT/frag_vlan.pcap" "vlan 5 and (icmp or (ip[6:2] & 0x1fff != 0))"
in_ns mfcc-a ping -c 1 -s 4000 10.77.0.2 > /dev/null
capture_stop

# --- the demo: one small file of everything ------------------------------------
# Spaced in time: each capture's start is moved to a second of its own.
base=$(capinfos -a -S -T -r "$OUT/http.pcap" | awk '{print int($2)}')
i=0
parts=()
for name in http dns tls ping frag; do
    first=$(capinfos -a -S -T -r "$OUT/$name.pcap" | awk '{print int($2)}')
    editcap -t $((base + i - first)) "$OUT/$name.pcap" "$WORK/demo.$name.pcap"
    parts+=("$WORK/demo.$name.pcap")
    i=$((i + 2))
done
mergecap -F pcap -w "$OUT/demo.pcap" "${parts[@]}"
cp "$OUT/tls.key" "$OUT/demo-tls.key"

ls -l "$OUT"/*.pcap "$OUT"/*.pcapng
