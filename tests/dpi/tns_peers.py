#!/usr/bin/env python3
"""A scripted Oracle TNS client and server talking over real TCP (for the DPI captures).

Debian has no Oracle database nor client, so both peers are written here from the public
descriptions of the protocol: the 8-byte packet header; CONNECT with its connect descriptor and
ACCEPT; DATA packets carrying the protocol negotiation (client platform, server banner), the
two authentication calls (user name, then the session keys; the password is sent encrypted), the
version call and its answer (banner and version number), and per statement an execute call with
the SQL text, answered by a return status (current row number, error number and text).

Two connections: the first assigns bind variables and uses them in later statements, the
second uses a variable the first assigned (a variable belongs to its flow).

Usage: tns_peers.py HOST PORT
"""
import socket
import struct
import sys
import threading

DESCRIPTOR = (
    "(DESCRIPTION=(CONNECT_DATA=(SERVICE_NAME=ORCLPDB1)"
    "(CID=(PROGRAM=/opt/oracle/bin/sqlplus)(HOST=client-host)(USER=oracle)))"
    "(ADDRESS=(PROTOCOL=TCP)(HOST=db.example.test)(PORT=1521)))"
)
CLIENT_PLATFORM = b"Linux x86_64"
SERVER_BANNER = b"x86_64/Linux 2.4.xx"
VERSION_BANNER = b"Oracle Database 19c Enterprise Edition Release 19.0.0.0.0 - Production"
VERSION_NUMBER = 0x13000000
LOGIN = b"SCOTT"

# Per connection: (statement, error number, current row number).
LONG = "SELECT " + ", ".join("col%03d" % i for i in range(60)) + " FROM wide WHERE k = :x"
FIRST = [
    ("BEGIN :x := 5; END;", 0, 1),
    ("SELECT * FROM t WHERE a = :X", 0, 2),
    ("BEGIN :y := 1; UPDATE t SET a = :y WHERE b = ':y'; END;", 0, 1),
    ("SELECT a INTO :v FROM t WHERE b = 1;", 0, 1),
    ("SELECT c FROM u WHERE d IN :v", 0, 3),
    ("BEGIN FETCH c INTO :v; END;", 0, 0),
    ("SELECT :x:x FROM dual", 0, 1),
    (LONG, 0, 1),
    ("SELECT * FROM missing_table", 942, 0),
]
# Longer than the session data unit: sent in several DATA packets.
HUGE = "SELECT " + ", ".join("column_%04d" % i for i in range(800)) + " FROM huge WHERE k = :z"
SECOND = [
    ("SELECT * FROM t WHERE a = :X", 0, 2),
    ("BEGIN :z := 7; END;", 0, 1),
    (HUGE, 0, 1),
]
SDU = 4096


def ub(n):
    """A compressed unsigned number: its byte count, then its bytes, big-endian."""
    if n == 0:
        return b"\x00"
    raw = n.to_bytes((n.bit_length() + 7) // 8, "big")
    return bytes([len(raw)]) + raw


def clr(data):
    """Bytes with their length: one length byte, or 0xfe then chunks ending with a zero length."""
    if len(data) <= 252:
        return bytes([len(data)]) + data
    out = b"\xfe"
    for at in range(0, len(data), 64):
        chunk = data[at : at + 64]
        out += ub(len(chunk)) + chunk
    return out + b"\x00"


def packet(kind, body):
    return struct.pack(">HHBBH", 8 + len(body), 0, kind, 0, 0) + body


def data(payload):
    """DATA packets of at most the session data unit."""
    room = SDU - 10
    return b"".join(packet(6, b"\x00\x00" + payload[at : at + room]) for at in range(0, max(len(payload), 1), room))


def connect():
    cd = DESCRIPTOR.encode()
    offset = 58
    body = struct.pack(
        ">HHHHHHHHHHIBBIIQ",
        314,  # version
        300,  # oldest version accepted
        0x0C41,  # service options
        8192,  # session data unit
        32767,  # maximum transmission data unit
        0x7F08,  # NT protocol characteristics
        0,  # line turnaround
        1,  # value of 1 in hardware
        len(cd),
        offset,
        2048,  # maximum receivable connect data
        0x41,
        0x41,
        0,
        0,
        0,
    )
    body += b"\x00" * (offset - 8 - len(body))
    return packet(1, body + cd)


def accept():
    body = struct.pack(">HHHHHHHBB", 314, 0x0C41, SDU, 32767, 1, 0, 32, 0x41, 0x41)
    body += b"\x00" * (32 - 8 - len(body))
    return packet(2, body)


def kv(key, value, flag=0):
    return ub(len(key)) + clr(key) + ub(len(value)) + (clr(value) if value else b"") + ub(flag)


def auth_call(function, seq, user, pairs):
    body = bytes([3, function, seq]) + b"\x01" + ub(len(user)) + ub(1) + b"\x01" + ub(len(pairs)) + b"\x01\x01"
    body += clr(user)
    for key, value in pairs:
        body += kv(key, value)
    return data(body)


def params(pairs):
    body = b"\x08" + ub(len(pairs))
    for key, value in pairs:
        body += kv(key, value)
    return data(body)


def execute(seq, sql):
    text = sql.encode()
    body = bytes([3, 0x5E, seq]) + ub(0x8061) + ub(0)  # options, cursor
    body += b"\x01" + ub(len(text))  # pointer to the text, its length
    body += b"\x01" + ub(13) + b"\x00\x00" + ub(0) + ub(1) + ub(0x7FFFFFFF)
    body += b"\x00" + ub(0) + b"\x00\x00\x00\x00\x00\x00\x00"  # no binds, other pointers
    body += clr(text)
    body += b"".join(ub(v) for v in (1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0))
    return data(body)


def status(seq, error, rows):
    body = b"\x04" + ub(0) + ub(seq) + ub(rows) + ub(error) + ub(0) * 6 + b"\x00" * 6
    if error:
        body += clr(b"ORA-%05d: table or view does not exist\n" % error)
    return data(body)


def read_packet(sock):
    head = b""
    while len(head) < 8:
        more = sock.recv(8 - len(head))
        if not more:
            return None
        head += more
    length = struct.unpack(">H", head[:2])[0]
    body = b""
    while len(body) < length - 8:
        more = sock.recv(length - 8 - len(body))
        if not more:
            return None
        body += more
    return head + body


def serve(listener, scripts):
    for script in scripts:
        conn, _ = listener.accept()
        read_packet(conn)  # CONNECT
        conn.sendall(accept())
        read_packet(conn)  # protocol negotiation
        conn.sendall(data(b"\x01\x06\x00" + SERVER_BANNER + b"\x00" + b"\x69\x03\x01\x0a\x00"))
        read_packet(conn)  # first authentication call
        conn.sendall(params([(b"AUTH_SESSKEY", b"0" * 64), (b"AUTH_VFR_DATA", b"1A2B3C4D")]))
        read_packet(conn)  # second authentication call
        conn.sendall(params([(b"AUTH_VERSION_STRING", b"- Production"), (b"AUTH_SESSION_ID", b"42")]))
        read_packet(conn)  # version call
        conn.sendall(data(b"\x08" + clr(VERSION_BANNER) + struct.pack(">I", VERSION_NUMBER)))
        for seq, (_, error, rows) in enumerate(script, start=3):
            while len(read_packet(conn)) == SDU:  # a call goes on while its packets are full
                pass
            conn.sendall(status(seq, error, rows))
        conn.close()


def client(host, port, script):
    sock = socket.create_connection((host, port))
    sock.sendall(connect())
    read_packet(sock)
    sock.sendall(data(b"\x01\x06\x05\x04\x03\x02\x01\x00" + CLIENT_PLATFORM + b"\x00"))
    read_packet(sock)
    sock.sendall(
        auth_call(
            0x76,
            1,
            LOGIN,
            [(b"AUTH_TERMINAL", b"pts/0"), (b"AUTH_PROGRAM_NM", b"sqlplus"), (b"AUTH_MACHINE", b"client-host")],
        )
    )
    read_packet(sock)
    sock.sendall(auth_call(0x73, 2, LOGIN, [(b"AUTH_SESSKEY", b"F" * 64), (b"AUTH_PASSWORD", b"E" * 64)]))
    read_packet(sock)
    sock.sendall(data(bytes([3, 0x3B, 3]) + b"\x01" + ub(256) + b"\x01\x01\x01"))
    read_packet(sock)
    for seq, (sql, _, _) in enumerate(script, start=4):
        sock.sendall(execute(seq, sql))
        read_packet(sock)
    sock.close()


def main():
    host, port = sys.argv[1], int(sys.argv[2])
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind((host, port))
    listener.listen(2)
    server = threading.Thread(target=serve, args=(listener, [FIRST, SECOND]))
    server.start()
    client(host, port, FIRST)
    client(host, port, SECOND)
    server.join()
    listener.close()


if __name__ == "__main__":
    main()
