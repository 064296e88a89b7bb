#!/usr/bin/env bash
# Makes the HTTP capture fixtures of the HTTP parser and decoders with real
# peers (run as root): curl in namespace mfht-a (10.78.0.1, fd78::1) against
# nginx and a small Python http.server in mfht-b (10.78.0.2, fd78::2), joined
# by a veth pair, captured by tcpdump on the client's end. The served and
# uploaded files are generated from a fixed seed; their sums are written to
# files.md5 and files.sha512. See README.md for what each capture holds.
#
#   http_nginx.pcap   curl against nginx (query and cookies, X-Forwarded-For, 404,
#                     keep-alive with a 301 and a 150 KB binary, gzip + chunked,
#                     HEAD, Basic auth 401 then 200, conditional GET 304)
#   http_python.pcap  curl against http.server (urlencoded POST, JSON POST,
#                     multipart upload of two files, chunked with extensions and trailer)
#   http_ipv6.pcap    one GET over IPv6
#   http_lossy.pcap   downloads whose capture lost about 4 % of the segments
#   https_nginx.pcap  TLS 1.2 with RSA key exchange (AES128-SHA256); https.key decrypts it
set -euo pipefail
HERE=$(cd "$(dirname "$0")" && pwd)
OUT=${1:-$HERE}
mkdir -p "$OUT"
NS=(mfht-a mfht-b mfht-m)
# shellcheck source=../support/capture_netns.sh
source "$HERE/../support/capture_netns.sh"
PY=/usr/bin/python3
HOST=www.marrowfin.test

# --- test key and certificate (committed; made once) ---------------------------
if [ ! -f "$HERE/https.key" ]; then
    openssl req -x509 -newkey rsa:2048 -nodes -days 36500 -subj "/CN=$HOST" \
        -addext "subjectAltName=DNS:$HOST" -keyout "$HERE/https.key" -out "$HERE/https.crt" 2> /dev/null
fi

# --- deterministic files ---------------------------------------------------------
WWW=$WORK/www
mkdir -p "$WWW/dir" "$WWW/private" "$WORK/upload"
$PY - "$WWW" "$WORK/upload" <<'EOF'
import json, random, sys
www, up = sys.argv[1], sys.argv[2]
rng = random.Random(20240601)
open(f"{www}/index.html", "w").write("<html><body>hello from nginx</body></html>\n")
open(f"{www}/dir/index.html", "w").write("<html><body>a directory</body></html>\n")
open(f"{www}/private/secret.txt", "w").write("only for authenticated users\n")
open(f"{www}/data.json", "w").write(json.dumps({"name": "marrowfin", "kind": "test"}) + "\n")
open(f"{www}/blob.bin", "wb").write(rng.randbytes(150 * 1024))
words = ["packet", "flow", "stream", "event", "term", "capture", "parser", "header"]
open(f"{www}/large.txt", "w").write(
    "".join(" ".join(rng.choice(words) for _ in range(12)) + "\n" for _ in range(600)))
open(f"{up}/first.txt", "w").write("first uploaded file\n" * 20)
open(f"{up}/second.bin", "wb").write(rng.randbytes(3000))
EOF
touch -d '2024-01-02 03:04:05 UTC' "$WWW"/*.* "$WWW"/dir/* "$WWW"/private/*
(cd "$WORK" && md5sum www/blob.bin www/large.txt www/data.json upload/first.txt upload/second.bin) > "$OUT/files.md5"
(cd "$WORK" && sha512sum www/blob.bin www/large.txt www/data.json upload/first.txt upload/second.bin) > "$OUT/files.sha512"
printf 'user:%s\n' "$(openssl passwd -apr1 -salt mfsalt secret)" > "$WORK/htpasswd"

# --- the Python server: form and JSON posts, uploads, a chunked answer -------------
cat > "$WORK/server.py" <<'EOF'
import http.server, json, sys

class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "mfht/1.0"
    sys_version = ""

    def log_message(self, *args):
        pass

    def reply(self, code, ctype, body):
        self.send_response(code)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_POST(self):
        n = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(n)
        answer = json.dumps({"path": self.path, "received": len(body)}).encode()
        self.reply(201 if self.path == "/api" else 200, "application/json", answer)

    def do_GET(self):
        if self.path != "/chunked":
            self.reply(404, "text/plain", b"not here\n")
            return
        self.send_response(200)
        self.send_header("Content-Type", "text/plain; charset=utf-8")
        self.send_header("Transfer-Encoding", "chunked")
        self.send_header("Trailer", "X-Checksum")
        self.end_headers()
        for i, part in enumerate([b"first chunk\n", b"second, longer chunk of text\n", b"third\n"]):
            self.wfile.write(b"%x;part=%d\r\n%s\r\n" % (len(part), i, part))
        self.wfile.write(b"0\r\nX-Checksum: done\r\n\r\n")

http.server.ThreadingHTTPServer((sys.argv[1], int(sys.argv[2])), Handler).serve_forever()
EOF

# --- nginx ---------------------------------------------------------------------------
cat > "$WORK/nginx.conf" <<EOF
user root;
worker_processes 1;
pid $WORK/nginx.pid;
error_log $WORK/error.log;
events { worker_connections 64; }
http {
    access_log off;
    client_body_temp_path $WORK;
    proxy_temp_path $WORK;
    fastcgi_temp_path $WORK;
    uwsgi_temp_path $WORK;
    scgi_temp_path $WORK;
    types { text/html html; application/json json; text/plain txt; application/octet-stream bin; }
    etag off;
    gzip on;
    gzip_types text/plain;
    gzip_min_length 1000;
    server {
        listen 10.78.0.2:80;
        listen [fd78::2]:80;
        server_name $HOST;
        root $WWW;
        location /private/ {
            auth_basic "marrowfin";
            auth_basic_user_file $WORK/htpasswd;
        }
    }
    server {
        listen 10.78.0.2:443 ssl;
        server_name $HOST;
        root $WWW;
        ssl_certificate $HERE/https.crt;
        ssl_certificate_key $HERE/https.key;
        ssl_protocols TLSv1.2;
        ssl_ciphers AES128-SHA256;
        ssl_session_tickets off;
    }
}
EOF

# Namespaces: client a and server b over veth va/vb, one segment per frame;
# m holds the end of the monitor link the lossy capture is taken on.
for ns in "${NS[@]}"; do ip netns del "$ns" 2> /dev/null || true; done
for ns in "${NS[@]}"; do
    ip netns add "$ns"
    ip -n "$ns" link set lo up
done
ip link add va netns mfht-a type veth peer name vb netns mfht-b
for pair in mfht-a:va:1 mfht-b:vb:2; do
    ns=${pair%%:*} rest=${pair#*:} dev=${rest%%:*} n=${rest##*:}
    in_ns "$ns" sysctl -q -w net.ipv6.conf.all.disable_ipv6=0 net.ipv6.conf."$dev".accept_dad=0
    ip -n "$ns" link set "$dev" mtu 1500 gso_max_segs 1 up
    in_ns "$ns" ethtool -K "$dev" tso off gso off gro off > /dev/null 2>&1 || true
    ip -n "$ns" addr add "10.78.0.$n/24" dev "$dev"
    ip -n "$ns" addr add "fd78::$n/64" dev "$dev" nodad
done
in_ns mfht-a ping -c 1 -W 2 10.78.0.2 > /dev/null
in_ns mfht-a ping -6 -c 1 -W 2 fd78::2 > /dev/null

start mfht-b nginx -c "$WORK/nginx.conf" -g "daemon off;"
NGINX=$LAST
start mfht-b $PY "$WORK/server.py" 10.78.0.2 8080
PYSRV=$LAST
wait_port mfht-a 10.78.0.2 80
wait_port mfht-a 10.78.0.2 443
wait_port mfht-a 10.78.0.2 8080

c() { in_ns mfht-a curl -s -o /dev/null --resolve "$HOST:80:10.78.0.2" --resolve "$HOST:8080:10.78.0.2" "$@"; }
U=http://$HOST

# --- nginx over IPv4 -------------------------------------------------------------------
capture_start mfht-a va "$OUT/http_nginx.pcap" "tcp port 80"
c -A "marrowfin-test/1.0" -e "$U/start.html" -b "session=abc123; theme=dark" "$U/index.html?q=flow%20events&lang=en"
c -H "X-Forwarded-For: 10.0.0.5, 203.0.113.9" "$U/data.json"
c "$U/missing.html"
c -o /dev/null -o /dev/null -o /dev/null "$U/index.html" "$U/dir" "$U/blob.bin" "$U/data.json"
c --compressed "$U/large.txt"
c -I "$U/index.html"
c --anyauth -u user:secret "$U/private/secret.txt"
c -H "If-Modified-Since: Tue, 02 Jan 2024 03:04:05 GMT" "$U/index.html"
capture_stop

# --- the Python server -------------------------------------------------------------------
P=http://$HOST:8080
capture_start mfht-a va "$OUT/http_python.pcap" "tcp port 8080"
c -d "name=Ada+Lovelace&lang=en&note=a%26b" "$P/form"
c -H "Content-Type: application/json" -d '{"event":"flow","bytes":1234}' "$P/api"
c -F "first=@$WORK/upload/first.txt;type=text/plain" -F "second=@$WORK/upload/second.bin" -F "note=two files" \
    "$P/upload"
c "$P/chunked"
capture_stop

# --- IPv6 ------------------------------------------------------------------------------------
capture_start mfht-a va "$OUT/http_ipv6.pcap" "tcp port 80"
in_ns mfht-a curl -s -o /dev/null -g "http://[fd78::2]/data.json"
capture_stop

# --- a capture that lost segments -----------------------------------------------------------
# The peers get every segment; what the capture sees is a copy of each frame
# on va that nftables makes to the monitor link, leaving out about 4 % (the
# seed of the kernel's generator is not ours: every run loses others).
ip link add mon netns mfht-a type veth peer name monm netns mfht-m
ip -n mfht-a link set mon up
ip -n mfht-m link set monm up
in_ns mfht-a nft -f - <<'EOF'
table netdev lossy {
    chain in { type filter hook ingress device "va" priority 0; numgen random mod 100 >= 4 dup to "mon"; }
    chain out { type filter hook egress device "va" priority 0; numgen random mod 100 >= 4 dup to "mon"; }
}
EOF
capture_start mfht-m monm "$OUT/http_lossy.pcap" "tcp port 80"
c -o /dev/null -o /dev/null -o /dev/null "$U/blob.bin" "$U/index.html" "$U/large.txt" "$U/data.json"
c --compressed -o /dev/null "$U/large.txt" "$U/blob.bin"
capture_stop
in_ns mfht-a nft delete table netdev lossy

# --- HTTPS: TLS 1.2, RSA key exchange --------------------------------------------------------
capture_start mfht-a va "$OUT/https_nginx.pcap" "tcp port 443"
in_ns mfht-a curl -s -o /dev/null --cacert "$HERE/https.crt" --resolve "$HOST:443:10.78.0.2" \
    --tls-max 1.2 --ciphers AES128-SHA256 -b "session=tls1" "https://$HOST/data.json?over=tls"
capture_stop
stop "$PYSRV"
stop "$NGINX"

ls -l "$OUT"/*.pcap
