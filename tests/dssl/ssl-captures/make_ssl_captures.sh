#!/usr/bin/env bash
# Makes the SSL/TLS capture fixtures with real peers (openssl s_server and
# s_client, nginx and curl), captured by tcpdump on the loopback of a network
# namespace of our own (MTU 1500, one segment per frame, so records cross
# segment boundaries as they do on a real link). Run as root.
#
#   server.key/.crt   RSA 2048 key and self-signed certificate of every server
#   other.key         an unrelated RSA 2048 key (wrong-key and key-probing cases)
#   ec.crt            a P-256 certificate (certificate-details test only)
#   tls10-*.pcap, tls11-*.pcap, tls12-*.pcap
#                     one connection per capture, RSA key exchange, one suite
#                     each; the client sends three lines and the server
#                     (s_server -rev) answers each line reversed
#   noetm-*.pcap      the same with encrypt-then-MAC switched off
#   sessid.pcap       two connections, the second resumes the first by
#                     session id (server without tickets); sessid-2nd.pcap
#                     holds only the second connection
#   ticket.pcap       the same with a session ticket; ticket-2nd.pcap
#   reconnect.pcap    s_client -reconnect: one full and five resumed handshakes
#   reneg.pcap        TLS 1.2 renegotiation in the middle of the data
#   ecdhe.pcap        default peers, TLS 1.2 ECDHE: not decryptable
#   ccm.pcap          AES128-CCM, an RSA suite the decoder does not know
#   tls13.pcap        TLS 1.3 (TLS_AES_256_GCM_SHA384), s_client -no_middlebox:
#                     no legacy session id, no ChangeCipherSpec; not decryptable
#   tls13-compat.pcap the same in middlebox-compatible form: the client's
#                     32-byte session id echoed by the server, ChangeCipherSpec
#   nginx-*.pcap      nginx and curl: GET of a 40 KB file and a small one,
#                     each on its own connection, the second resumed
#   resume-spread.pcap
#                     two GETs of the small file from four client addresses at once, to an
#                     nginx with tickets (port 4464) and one with the session
#                     cache only (4465): resumptions of many address pairs
#   *.txt             what each client sent (the server side is its reverse)
#
# ONLY="tls13 ..." remakes just the named groups (suites, tls13, reneg,
# resumption, nginx, spread) and leaves the other fixtures as they are.
set -euo pipefail
[ "$(id -u)" = 0 ] || { echo "run as root" >&2; exit 1; }
HERE=$(cd "$(dirname "$0")" && pwd)
OUT=${1:-$HERE}
mkdir -p "$OUT"
WORK=$(mktemp -d)
NS=mfssl
PIDS=()

cleanup() {
    for pid in "${PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done
    for pid in "${PIDS[@]}"; do wait "$pid" 2>/dev/null || true; done
    ip netns del "$NS" 2>/dev/null || true
    rm -rf "$WORK"
}
trap cleanup EXIT

ip netns del "$NS" 2>/dev/null || true
ip netns add "$NS"
ip -n "$NS" link set lo mtu 1500 gso_max_segs 1 up
in_ns() { ip netns exec "$NS" "$@"; }
want() { [ -z "${ONLY:-}" ] || [[ " $ONLY " == *" $1 "* ]]; }

if [ ! -f "$OUT/server.key" ]; then
    openssl req -x509 -newkey rsa:2048 -nodes -keyout "$OUT/server.key" -out "$OUT/server.crt" \
        -days 3650 -subj "/C=DE/O=Marrowfin Test/CN=server.test" -set_serial 1234567890123456789 2>/dev/null
    openssl genrsa -out "$OUT/other.key" 2048 2>/dev/null
    openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$WORK/ec.key" \
        -out "$OUT/ec.crt" -days 3650 -subj "/CN=ec.test" 2>/dev/null
fi
KEY=$OUT/server.key
CRT=$OUT/server.crt

# Starts tcpdump on the namespace's loopback for one port into $1.
start_dump() {
    local file=$1 port=$2 err
    err=$(mktemp -p "$WORK")
    ip netns exec "$NS" tcpdump -i lo -B 65536 -U -s 0 -w "$file" "tcp port $port" 2>"$err" &
    DUMP=$!
    PIDS+=("$DUMP")
    for _ in $(seq 50); do grep -q listening "$err" && break; sleep 0.1; done
}
stop_dump() {
    sleep 1.5  # the last packets may still sit in the capture ring
    kill -INT "$DUMP"
    wait "$DUMP" 2>/dev/null || true
}
wait_port() {
    for _ in $(seq 50); do in_ns ss -ltnH "sport = :$1" | grep -q . && return; sleep 0.1; done
}

# Client input: three lines, sent apart so that each is its own record.
client_lines() {
    printf 'first line from the client\n'; sleep 0.2
    printf 'the second line, a little longer: %s\n' "$(printf 'x%.0s' $(seq 1 200))"; sleep 0.2
    printf 'third and last\n'; sleep 0.5
}
client_lines_text() {
    printf 'first line from the client\n'
    printf 'the second line, a little longer: %s\n' "$(printf 'x%.0s' $(seq 1 200))"
    printf 'third and last\n'
}

PORT=4430
# one_case NAME "server options" "client options"
one_case() {
    local name=$1 sopts=$2 copts=$3
    PORT=$((PORT + 1))
    start_dump "$OUT/$name.pcap" "$PORT"
    # shellcheck disable=SC2086
    ip netns exec "$NS" openssl s_server -accept "$PORT" -key "$KEY" -cert "$CRT" -rev -naccept 1 -quiet $sopts \
        >/dev/null 2>&1 &
    local srv=$!
    PIDS+=("$srv")
    wait_port "$PORT"
    # shellcheck disable=SC2086
    client_lines | in_ns openssl s_client -connect "127.0.0.1:$PORT" $copts >/dev/null 2>&1 || true
    wait "$srv" 2>/dev/null || true
    stop_dump
    client_lines_text > "$OUT/$name.txt"
}

LEGACY='@SECLEVEL=0'
if want suites; then
for v in 10:-tls1 11:-tls1_1; do
    tag=${v%%:*} flag=${v#*:}
    for c in AES128-SHA AES256-SHA CAMELLIA128-SHA CAMELLIA256-SHA NULL-MD5 NULL-SHA; do
        one_case "tls$tag-$c" "-cipher $c:$LEGACY" "$flag -cipher $c:$LEGACY"
    done
done
for c in AES128-SHA AES256-SHA AES128-SHA256 AES256-SHA256 CAMELLIA128-SHA CAMELLIA256-SHA \
         AES128-GCM-SHA256 AES256-GCM-SHA384 NULL-MD5 NULL-SHA; do
    one_case "tls12-$c" "-cipher $c:$LEGACY" "-tls1_2 -cipher $c:$LEGACY"
done
one_case noetm-tls12-AES128-SHA "-cipher AES128-SHA -no_etm" "-tls1_2 -cipher AES128-SHA -no_etm"
one_case noetm-tls10-AES256-SHA "-cipher AES256-SHA:$LEGACY -no_etm" "-tls1 -cipher AES256-SHA:$LEGACY -no_etm"
one_case ecdhe "" "-tls1_2"
one_case ccm "-cipher AES128-CCM" "-tls1_2 -cipher AES128-CCM"
one_case reconnect "-cipher AES128-SHA256 -no_ticket -naccept 6" "-tls1_2 -cipher AES128-SHA256 -reconnect"
fi

# TLS 1.3: recognised, never decrypted. Each group starts from a port of its
# own, so remaking one group alone gives the ports a full run gives.
PORT=4470
if want tls13; then
one_case tls13 "" "-tls1_3 -no_middlebox"
one_case tls13-compat "" "-tls1_3"
fi

# Renegotiation: the line "R" makes s_client renegotiate.
PORT=4457
if want reneg; then
PORT=$((PORT + 1))
start_dump "$OUT/reneg.pcap" "$PORT"
ip netns exec "$NS" openssl s_server -accept "$PORT" -key "$KEY" -cert "$CRT" -rev -naccept 1 -quiet -cipher AES256-SHA256 -client_renegotiation \
    >/dev/null 2>&1 &
srv=$!; PIDS+=("$srv")
wait_port "$PORT"
(printf 'before renegotiation\n'; sleep 0.3; printf 'R\n'; sleep 0.5; printf 'after renegotiation\n'; sleep 0.5) |
    in_ns openssl s_client -connect "127.0.0.1:$PORT" -tls1_2 -cipher AES256-SHA256 >/dev/null 2>&1 || true
wait "$srv" 2>/dev/null || true
stop_dump
printf 'before renegotiation\nafter renegotiation\n' > "$OUT/reneg.txt"
fi

# Resumption across two client runs: session id (server without tickets) and
# ticket. The second run is also captured on its own.
PORT=4458
if want resumption; then
for kind in sessid ticket; do
    PORT=$((PORT + 1))
    sopt=""; [ "$kind" = sessid ] && sopt="-no_ticket"
    # shellcheck disable=SC2086
    ip netns exec "$NS" openssl s_server -accept "$PORT" -key "$KEY" -cert "$CRT" -rev -naccept 2 -quiet \
        -cipher AES256-GCM-SHA384 $sopt >/dev/null 2>&1 &
    srv=$!; PIDS+=("$srv")
    wait_port "$PORT"
    start_dump "$OUT/$kind.pcap" "$PORT"
    client_lines | in_ns openssl s_client -connect "127.0.0.1:$PORT" -tls1_2 -cipher AES256-GCM-SHA384 \
        -sess_out "$WORK/$kind.sess" >/dev/null 2>&1 || true
    sleep 0.3
    dump_all=$DUMP
    start_dump "$OUT/$kind-2nd.pcap" "$PORT"
    client_lines | in_ns openssl s_client -connect "127.0.0.1:$PORT" -tls1_2 -cipher AES256-GCM-SHA384 \
        -sess_in "$WORK/$kind.sess" >/dev/null 2>&1 || true
    wait "$srv" 2>/dev/null || true
    stop_dump
    DUMP=$dump_all stop_dump
    client_lines_text > "$OUT/$kind.txt"
done
fi

# nginx and curl: two GETs on two connections of one curl run (the second
# resumes the first), with tickets and with the shared session cache only.
head -c 40000 /dev/urandom | base64 > "$WORK/big.txt"
printf 'small file\n' > "$WORK/small.txt"
mkdir -p "$WORK/www" && cp "$WORK/big.txt" "$WORK/small.txt" "$WORK/www/"
PORT=4460
if want nginx; then
for variant in tickets:on:AES128-SHA256 cache:off:AES256-GCM-SHA384 tls10:on:AES256-SHA; do
    name=${variant%%:*}; rest=${variant#*:}; tickets=${rest%%:*}; cipher=${rest#*:}
    PORT=$((PORT + 1))
    mkdir -p "$WORK/nginx-$name/logs"
    cat > "$WORK/nginx-$name/nginx.conf" <<CONF
daemon off;
master_process off;
worker_processes 1;
error_log $WORK/nginx-$name/logs/error.log;
pid $WORK/nginx-$name/nginx.pid;
events { worker_connections 64; }
http {
    access_log off;
    client_body_temp_path $WORK/nginx-$name/body;
    proxy_temp_path $WORK/nginx-$name/proxy;
    fastcgi_temp_path $WORK/nginx-$name/fastcgi;
    uwsgi_temp_path $WORK/nginx-$name/uwsgi;
    scgi_temp_path $WORK/nginx-$name/scgi;
    server {
        listen 127.0.0.1:$PORT ssl;
        ssl_certificate $CRT;
        ssl_certificate_key $KEY;
        ssl_protocols TLSv1 TLSv1.1 TLSv1.2;
        ssl_ciphers '$cipher:@SECLEVEL=0';
        ssl_session_cache shared:SSL:1m;
        ssl_session_tickets $tickets;
        root $WORK/www;
    }
}
CONF
    ip netns exec "$NS" nginx -p "$WORK/nginx-$name" -c "$WORK/nginx-$name/nginx.conf" >/dev/null 2>&1 &
    ngx=$!; PIDS+=("$ngx")
    wait_port "$PORT"
    start_dump "$OUT/nginx-$name.pcap" "$PORT"
    tls=--tlsv1.2; [ "$name" = tls10 ] && tls=--tlsv1.0
    in_ns curl -sk "$tls" --tls-max 1.2 --ciphers "$cipher:@SECLEVEL=0" -H 'Connection: close' \
        "https://127.0.0.1:$PORT/big.txt" "https://127.0.0.1:$PORT/small.txt" -o /dev/null -o /dev/null || true
    stop_dump
    kill "$ngx"; wait "$ngx" 2>/dev/null || true
done
cp "$WORK/big.txt" "$OUT/nginx-big.txt"
fi

if want spread; then
ngxs=()
for variant in 4464:on 4465:off; do
    port=${variant%%:*}; tickets=${variant#*:}
    dir=$WORK/nginx-spread-$port
    mkdir -p "$dir/logs"
    cat > "$dir/nginx.conf" <<CONF
daemon off;
master_process off;
worker_processes 1;
error_log $dir/logs/error.log;
pid $dir/nginx.pid;
events { worker_connections 64; }
http {
    access_log off;
    client_body_temp_path $dir/body;
    proxy_temp_path $dir/proxy;
    fastcgi_temp_path $dir/fastcgi;
    uwsgi_temp_path $dir/uwsgi;
    scgi_temp_path $dir/scgi;
    server {
        listen 127.0.0.1:$port ssl;
        ssl_certificate $CRT;
        ssl_certificate_key $KEY;
        ssl_protocols TLSv1.2;
        ssl_ciphers 'AES128-SHA256';
        ssl_session_cache shared:SSL:1m;
        ssl_session_tickets $tickets;
        root $WORK/www;
    }
}
CONF
    ip netns exec "$NS" nginx -p "$dir" -c "$dir/nginx.conf" >/dev/null 2>&1 &
    ngxs+=($!); PIDS+=($!)
    wait_port "$port"
done
start_dump "$OUT/resume-spread.pcap" "4464 or tcp port 4465"
clients=()
for c in 1 2 3 4; do
    for port in 4464 4465; do
        in_ns curl -sk --interface "127.0.1.$c" --tlsv1.2 --tls-max 1.2 --ciphers AES128-SHA256 \
            -H 'Connection: close' "https://127.0.0.1:$port/small.txt" "https://127.0.0.1:$port/small.txt?$c" \
            -o /dev/null -o /dev/null &
        clients+=($!)
    done
done
for pid in "${clients[@]}"; do wait "$pid" || true; done
stop_dump
for pid in "${ngxs[@]}"; do kill "$pid"; wait "$pid" 2>/dev/null || true; done
fi
echo "captures written to $OUT"
