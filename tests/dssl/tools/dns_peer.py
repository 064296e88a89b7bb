#!/usr/bin/env python3
"""Tiny DNS responder and client for making captures (UDP and TCP).

server ADDR PORT: answers every A query with 192.0.2.1, on UDP and TCP, until killed.
client ADDR PORT NAME...: one UDP query per name, then one TCP query for the first name.
"""
import socket
import struct
import sys
import threading


def query(name, qid):
    q = b"".join(bytes([len(p)]) + p.encode() for p in name.split(".")) + b"\0"
    return struct.pack("!HHHHHH", qid, 0x0100, 1, 0, 0, 0) + q + struct.pack("!HH", 1, 1)


def answer(msg):
    qid = struct.unpack("!H", msg[:2])[0]
    question = msg[12:]
    rr = b"\xc0\x0c" + struct.pack("!HHIH", 1, 1, 60, 4) + bytes([192, 0, 2, 1])
    return struct.pack("!HHHHHH", qid, 0x8180, 1, 1, 0, 0) + question + rr


def serve_tcp(sock):
    while True:
        conn, _ = sock.accept()
        with conn:
            data = b""
            while len(data) < 2 or len(data) < 2 + struct.unpack("!H", data[:2])[0]:
                chunk = conn.recv(4096)
                if not chunk:
                    break
                data += chunk
            if len(data) >= 2:
                reply = answer(data[2:])
                conn.sendall(struct.pack("!H", len(reply)) + reply)


def server(addr, port):
    udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    udp.bind((addr, port))
    tcp = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    tcp.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    tcp.bind((addr, port))
    tcp.listen(4)
    threading.Thread(target=serve_tcp, args=(tcp,), daemon=True).start()
    while True:
        msg, peer = udp.recvfrom(4096)
        udp.sendto(answer(msg), peer)


def client(addr, port, names):
    for i, name in enumerate(names):
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.settimeout(2)
        s.sendto(query(name, 0x1000 + i), (addr, port))
        s.recvfrom(4096)
        s.close()
    t = socket.create_connection((addr, port), timeout=2)
    q = query(names[0], 0x2000)
    t.sendall(struct.pack("!H", len(q)) + q)
    need, data = None, b""
    while need is None or len(data) < need:
        chunk = t.recv(4096)
        if not chunk:
            break
        data += chunk
        if need is None and len(data) >= 2:
            need = 2 + struct.unpack("!H", data[:2])[0]
    t.close()


if __name__ == "__main__":
    if sys.argv[1] == "server":
        server(sys.argv[2], int(sys.argv[3]))
    else:
        client(sys.argv[2], int(sys.argv[3]), sys.argv[4:])
