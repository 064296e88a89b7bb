#!/bin/sh
# Re-makes the reset captures from real peers on loopback (root, tcpdump, python3):
#   rst-refused.pcap  a connection to a closed port: the server side answers the SYN with a RST
#   rst-client.pcap   an HTTP exchange the client aborts with a RST (SO_LINGER 0) before the server ends
set -eu
OUT=$(cd "$(dirname "$0")" && pwd)/captures
mkdir -p "$OUT"

capture() {  # file filter command...
    file=$1; filter=$2; shift 2
    tcpdump -i lo -U -w "$file" "$filter" 2>/dev/null &
    pid=$!
    sleep 1
    "$@"
    sleep 1
    kill "$pid"; wait "$pid" 2>/dev/null || true
}

capture "$OUT/rst-refused.pcap" "tcp port 9091" python3 -c '
import socket
s = socket.socket()
try:
    s.connect(("127.0.0.1", 9091))
except ConnectionRefusedError:
    pass
'

capture "$OUT/rst-client.pcap" "tcp port 9092" python3 -c '
import socket, struct, threading, time
srv = socket.socket(); srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
srv.bind(("127.0.0.1", 9092)); srv.listen(1)
def serve():
    c, _ = srv.accept()
    c.recv(4096)
    c.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello")
    time.sleep(0.5)
    c.close()
t = threading.Thread(target=serve); t.start()
cl = socket.create_connection(("127.0.0.1", 9092))
cl.sendall(b"GET / HTTP/1.1\r\nHost: x\r\n\r\n")
cl.recv(4096)
cl.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
cl.close()
t.join()
'
