#!/usr/bin/python3
"""SMTP client of the CHUNKING capture (smtplib and swaks have no BDAT): over one session, a
multipart/mixed message with the CSV attachment in three BDAT chunks cut inside lines, then a short
message in a single LAST chunk. Each chunk goes in its own write after its command's (tshark reads
a BDAT command only in a segment of its own).

Usage: bdat_client.py HOST PORT ATTACHMENT"""
import socket
import sys
import time
from email.message import EmailMessage


def reply(f):
    lines = []
    while True:
        line = f.readline().decode()
        lines.append(line)
        if len(line) < 4 or line[3] != "-":
            return lines


def command(s, f, line, payload=b""):
    s.sendall(line.encode() + b"\r\n")
    if payload:
        time.sleep(0.05)
        s.sendall(payload)
    return reply(f)


def main():
    host, port, attachment = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    s = socket.create_connection((host, port))
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    f = s.makefile("rb")
    reply(f)
    assert any("CHUNKING" in l for l in command(s, f, "EHLO client.example.test"))

    m = EmailMessage()
    m["From"] = "alice@example.test"
    m["To"] = "bob@example.test"
    m["Subject"] = "chunked report"
    m["Message-Id"] = "<bdat.1@example.test>"
    m["Date"] = "Sun, 27 Dec 2026 12:00:00 +0000"
    m.set_content("the figures are attached, in chunks")
    with open(attachment, "rb") as a:
        m.add_attachment(a.read(), maintype="text", subtype="csv", filename="figures.csv")
    message = m.as_bytes().replace(b"\r\n", b"\n").replace(b"\n", b"\r\n")
    cuts = [0, 301, len(message) * 2 // 3, len(message)]

    command(s, f, "MAIL FROM:<alice@example.test>")
    command(s, f, "RCPT TO:<bob@example.test>")
    for i in range(3):
        chunk = message[cuts[i]:cuts[i + 1]]
        last = " LAST" if i == 2 else ""
        assert command(s, f, f"BDAT {len(chunk)}{last}", chunk)[-1].startswith("250")

    short = (b"From: alice@example.test\r\nTo: carol@example.org\r\nSubject: one chunk\r\n"
             b"Message-Id: <bdat.2@example.test>\r\n\r\n.a line starting with a dot\r\nno final line end")
    command(s, f, "MAIL FROM:<alice@example.test>")
    command(s, f, "RCPT TO:<carol@example.org>")
    assert command(s, f, f"BDAT {len(short)} LAST", short)[-1].startswith("250")
    command(s, f, "QUIT")
    s.close()


if __name__ == "__main__":
    main()
