#!/usr/bin/env python3
"""A small scripted TDS 7.4 server for the capture tests (a stand-in for SQL Server, which
Debian does not ship). It answers PRELOGIN without encryption, accepts the login of user "mf"
with password "secret" (any other is refused with error 18456), and answers each SQL batch:
a batch naming "missing_table" gets error 208; a SELECT gets a result set of two columns and
three rows, and a statement after it in the same batch (an UPDATE) gets a second DONE with its
own row count; anything else gets an empty DONE. Usage: tds_server.py ADDRESS PORT CONNECTIONS
"""
import socket
import struct
import sys

TABULAR = 4
DONE_MORE, DONE_ERROR, DONE_COUNT = 0x01, 0x02, 0x10


def read_message(conn):
    """One client message (its packets joined up to the end-of-message bit): type, payload."""
    payload = b""
    while True:
        header = recv_exact(conn, 8)
        if header is None:
            return None, None
        kind, status, length = header[0], header[1], struct.unpack(">H", header[2:4])[0]
        body = recv_exact(conn, length - 8)
        if body is None:
            return None, None
        payload += body
        if status & 1:
            return kind, payload


def recv_exact(conn, n):
    data = b""
    while len(data) < n:
        chunk = conn.recv(n - len(data))
        if not chunk:
            return None
        data += chunk
    return data


def send_message(conn, payload, size=4096):
    """Sends a server message in packets of at most `size` bytes."""
    packet_id = 1
    while True:
        chunk, payload = payload[: size - 8], payload[size - 8 :]
        status = 0 if payload else 1
        conn.sendall(struct.pack(">BBHHBB", TABULAR, status, len(chunk) + 8, 0, packet_id & 0xFF, 0) + chunk)
        packet_id += 1
        if not payload:
            return


def b_varchar(text):
    data = text.encode("utf-16-le")
    return struct.pack("<B", len(text)) + data


def us_varchar(text):
    data = text.encode("utf-16-le")
    return struct.pack("<H", len(text)) + data


def prelogin_answer():
    # VERSION (6 bytes), ENCRYPTION: not supported, INSTOPT, THREADID, MARS; then the terminator.
    options = [(0, struct.pack(">IH", 0x10000000, 0)), (1, b"\x02"), (2, b"\x00"), (3, b""), (4, b"\x00")]
    table_size = 5 * len(options) + 1
    table, data = b"", b""
    for token, value in options:
        table += struct.pack(">BHH", token, table_size + len(data), len(value))
        data += value
    return table + b"\xff" + data


def token(kind, body):
    return struct.pack("<BH", kind, len(body)) + body


def env_change(kind, new, old):
    return token(0xE3, struct.pack("<B", kind) + b_varchar(new) + b_varchar(old))


def done(status, count, kind=0xFD):
    return struct.pack("<BHHQ", kind, status, 0xC1, count)


def error(number, state, severity, message, line=1):
    body = struct.pack("<iBB", number, state, severity) + us_varchar(message) + b_varchar("mfsql")
    body += b_varchar("") + struct.pack("<i", line)
    return token(0xAA, body)


def info(number, message):
    body = struct.pack("<iBB", number, 1, 0) + us_varchar(message) + b_varchar("mfsql") + b_varchar("")
    return token(0xAB, body + struct.pack("<i", 1))


def login_fields(payload):
    """User, password (its obfuscation undone) and database of a LOGIN7 message."""

    def field(i, password=False):
        offset, length = struct.unpack("<HH", payload[36 + 4 * i : 40 + 4 * i])
        data = bytearray(payload[offset : offset + 2 * length])
        if password:
            for k, b in enumerate(data):
                b ^= 0xA5
                data[k] = ((b << 4) | (b >> 4)) & 0xFF
        return bytes(data).decode("utf-16-le")

    return field(1), field(2, True), field(8)


def login_answer(user, password, database):
    if (user, password) != ("mf", "secret"):
        return error(18456, 1, 14, "Login failed for user '%s'." % user) + done(DONE_ERROR, 0)
    out = env_change(1, database or "master", "master") + info(5701, "Changed database context.")
    out += token(0xAD, struct.pack("<B", 1) + bytes([0x74, 0, 0, 4]) + b_varchar("mfsql") + bytes([16, 0, 0, 1]))
    out += env_change(4, "4096", "4096")
    return out + done(0, 0)


def result_set(rows):
    # COLMETADATA: id INT NOT NULL, name NVARCHAR(40) NULL with a Latin1 collation.
    columns = struct.pack("<IHB", 0, 0x0008, 0x38) + b_varchar("id")
    columns += struct.pack("<IHBH", 0, 0x0009, 0xE7, 80) + bytes([0x09, 0x04, 0xD0, 0x00, 0x34]) + b_varchar("name")
    out = struct.pack("<BH", 0x81, 2) + columns
    for ident, name in rows:
        data = name.encode("utf-16-le")
        out += b"\xd1" + struct.pack("<iH", ident, len(data)) + data
    return out


ITEMS = [(1, "apple"), (2, "pear"), (3, "café")]


def batch_answer(text):
    lowered = text.lower()
    if "missing_table" in lowered:
        return error(208, 1, 16, "Invalid object name 'missing_table'.") + done(DONE_ERROR, 0)
    if lowered.lstrip().startswith("select"):
        out = result_set(ITEMS)
        if "update" in lowered:  # the batch's second statement: two DONE tokens, counts 3 and 2
            return out + done(DONE_MORE | DONE_COUNT, len(ITEMS)) + done(DONE_COUNT, 2)
        return out + done(DONE_COUNT, len(ITEMS))
    return done(0, 0)


def batch_text(payload):
    total = struct.unpack("<I", payload[:4])[0] if len(payload) >= 4 else 0
    if 4 <= total <= len(payload):
        payload = payload[total:]
    return payload.decode("utf-16-le", "replace")


def serve(conn):
    kind, payload = read_message(conn)
    if kind == 0x12:
        send_message(conn, prelogin_answer())
        kind, payload = read_message(conn)
    if kind != 0x10:
        return
    user, password, database = login_fields(payload)
    answer = login_answer(user, password, database)
    send_message(conn, answer)
    if (user, password) != ("mf", "secret"):
        return
    while True:
        kind, payload = read_message(conn)
        if kind is None:
            return
        if kind == 0x01:
            send_message(conn, batch_answer(batch_text(payload)))
        elif kind == 0x06:  # attention: acknowledged
            send_message(conn, done(0x20, 0))
        else:
            send_message(conn, done(0, 0))


def main():
    address, port, connections = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    with socket.create_server((address, port)) as server:
        for _ in range(connections):
            conn, _ = server.accept()
            with conn:
                serve(conn)


if __name__ == "__main__":
    main()
