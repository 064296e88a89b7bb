#!/usr/bin/env bash
# Two more fixtures of the standalone HTTP decoder (run as root):
#
#   http09_nc.pcap     an HTTP/0.9 request ("GET /hello.txt", no version, no
#                      header) sent with nc to Python's http.server on
#                      loopback, answered with the bare body up to the close
#   http_nginx_cut.pcap  http_nginx.pcap from the middle of the 150 KB download
#                      of its keep-alive connection on: the capture starts
#                      inside an exchange, two exchanges of that connection follow
set -euo pipefail
HERE=$(cd "$(dirname "$0")" && pwd)
OUT=${1:-$HERE}
WORK=$(mktemp -d)
PORT=18089
cleanup() {
    [ -n "${SERVER:-}" ] && kill "$SERVER" 2> /dev/null || true
    [ -n "${DUMP:-}" ] && kill "$DUMP" 2> /dev/null || true
    rm -rf "$WORK"
}
trap cleanup EXIT

printf 'hello over HTTP/0.9\n' > "$WORK/hello.txt"
(cd "$WORK" && exec /usr/bin/python3 -m http.server "$PORT" --bind 127.0.0.1 > /dev/null 2>&1) &
SERVER=$!
tcpdump -q -i lo -U -w "$OUT/http09_nc.pcap" "tcp port $PORT" 2> /dev/null &
DUMP=$!
sleep 1.5
printf 'GET /hello.txt\r\n' | nc -q 3 127.0.0.1 "$PORT" > /dev/null
sleep 1
kill "$DUMP"
wait "$DUMP" 2> /dev/null || true
DUMP=

# The keep-alive connection's blob.bin response: start a few segments into it.
first=$(tshark -r "$HERE/http_nginx.pcap" -Y 'http.request.uri == "/blob.bin"' -T fields -e frame.number | head -1)
total=$(tshark -r "$HERE/http_nginx.pcap" -T fields -e frame.number | tail -1)
editcap -r "$HERE/http_nginx.pcap" "$OUT/http_nginx_cut.pcap" "$((first + 6))-$total"
