#!/usr/bin/python3
"""Asks a POP3 and an IMAP server that offers no TLS for it anyway (STLS, STARTTLS), then goes on
in the clear: the sessions of the refused upgrade in the mail STARTTLS capture (curl sends no STLS
to a server that does not offer it).

Usage: mail_refused_tls.py HOST"""
import socket
import sys


def session(host, port, lines, done):
    s = socket.create_connection((host, port))
    f = s.makefile("rb")
    f.readline()
    for line in lines:
        s.sendall(line.encode() + b"\r\n")
        while True:
            answer = f.readline().decode()
            if not answer or done(line, answer):
                break
    s.close()


def main():
    host = sys.argv[1]
    session(host, 110, ["STLS", "USER alice", "PASS secret", "STAT", "QUIT"],
            lambda line, answer: answer[:1] in "+-")
    session(host, 143, ["a1 STARTTLS", "a2 LOGIN alice secret", "a3 LOGOUT"],
            lambda line, answer: answer.startswith(line.split()[0] + " "))


if __name__ == "__main__":
    main()
