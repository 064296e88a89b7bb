#!/usr/bin/env python3
"""A small scripted TDS 7.4 server for the capture tests (a stand-in for SQL Server, which
Debian does not ship). It answers PRELOGIN without encryption (or, given a certificate and key,
with TLS for the login only when the client asks for encryption), accepts the login of user
"mf" with password "secret" (any other is refused with error 18456), and answers each SQL
batch: a batch naming "missing_table" gets error 208; a SELECT gets a result set of two columns
and three rows, and a statement after it in the same batch (an UPDATE) gets a second DONE with
its own row count; anything else gets an empty DONE.
Usage: tds_server.py ADDRESS PORT CONNECTIONS [CERT KEY]
"""
import socket
import ssl
import struct
import sys

TABULAR = 4
DONE_MORE, DONE_ERROR, DONE_COUNT = 0x01, 0x02, 0x10


def read_message(conn, tls=None):
    """One client message (its packets joined up to the end-of-message bit): type, payload.
    With `tls` (the login sent inside TLS), the packets come out of its records."""
    payload = b""
    while True:
        header = tls_recv(conn, tls, 8) if tls else recv_exact(conn, 8)
        if header is None:
            return None, None
        kind, status, length = header[0], header[1], struct.unpack(">H", header[2:4])[0]
        body = tls_recv(conn, tls, length - 8) if tls else recv_exact(conn, length - 8)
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


def tls_recv(conn, tls, n):
    """n bytes of what the client sent inside TLS (bare records on the stream)."""
    obj, incoming, data = tls
    while len(data[0]) < n:
        try:
            data[0] += obj.read(65536)
            continue
        except ssl.SSLWantReadError:
            pass
        header = recv_exact(conn, 5)
        if header is None:
            return None
        incoming.write(header + recv_exact(conn, struct.unpack(">H", header[3:5])[0]))
    out, data[0] = data[0][:n], data[0][n:]
    return out


def tls_handshake(conn, cert, key):
    """The TLS handshake, its records carried in PRELOGIN packets; returns the session."""
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    context.maximum_version = ssl.TLSVersion.TLSv1_2  # as SQL Server, the login in one record
    incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
    obj = context.wrap_bio(incoming, outgoing, server_side=True)
    while True:
        try:
            obj.do_handshake()
            done = True
        except ssl.SSLWantReadError:
            done = False
        pending = outgoing.read()
        if pending:
            send_message(conn, pending, kind=0x12)
        if done:
            return obj, incoming, [b""]
        # The client's records come in PRELOGIN packets until it has sent its last handshake
        # message in them; from there on they are bare on the stream.
        first = conn.recv(1, socket.MSG_PEEK)
        if not first:
            raise RuntimeError("no TLS handshake")
        if first[0] == 0x12:
            incoming.write(read_message(conn)[1])
        else:
            header = recv_exact(conn, 5)
            incoming.write(header + recv_exact(conn, struct.unpack(">H", header[3:5])[0]))


def send_message(conn, payload, size=4096, kind=TABULAR):
    """Sends a server message in packets of at most `size` bytes."""
    packet_id = 1
    while True:
        chunk, payload = payload[: size - 8], payload[size - 8 :]
        status = 0 if payload else 1
        conn.sendall(struct.pack(">BBHHBB", kind, status, len(chunk) + 8, 0, packet_id & 0xFF, 0) + chunk)
        packet_id += 1
        if not payload:
            return


def b_varchar(text):
    data = text.encode("utf-16-le")
    return struct.pack("<B", len(text)) + data


def us_varchar(text):
    data = text.encode("utf-16-le")
    return struct.pack("<H", len(text)) + data


def prelogin_encryption(payload):
    """The ENCRYPTION option of a PRELOGIN message."""
    for at in range(0, len(payload), 5):
        token = payload[at]
        if token == 0xFF:
            break
        offset, length = struct.unpack(">HH", payload[at + 1 : at + 5])
        if token == 1 and length:
            return payload[offset]
    return 2


def prelogin_answer(encryption):
    # VERSION (6 bytes), ENCRYPTION, INSTOPT, THREADID, MARS; then the terminator.
    options = [(0, struct.pack(">IH", 0x10000000, 0)), (1, bytes([encryption])), (2, b"\x00"), (3, b""), (4, b"\x00")]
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


def serve(conn, cert=None, key=None):
    kind, payload = read_message(conn)
    tls = None
    if kind == 0x12:
        # Encryption "off" on both sides when the client asks and a certificate is there: only
        # the login goes inside TLS.
        asked = prelogin_encryption(payload) != 2
        send_message(conn, prelogin_answer(0 if asked and cert else 2))
        if asked and cert:
            tls = tls_handshake(conn, cert, key)
        kind, payload = read_message(conn, tls)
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
    cert, key = (sys.argv[4], sys.argv[5]) if len(sys.argv) > 5 else (None, None)
    with socket.create_server((address, port)) as server:
        for _ in range(connections):
            conn, _ = server.accept()
            with conn:
                serve(conn, cert, key)


if __name__ == "__main__":
    main()
