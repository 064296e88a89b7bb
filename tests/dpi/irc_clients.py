#!/usr/bin/python3
# Two python3-irc clients talk through an IRC server: registration, a channel with a topic,
# messages to the channel and to a user, a notice, WHOIS, PART and QUIT.
# Usage: irc_clients.py HOST PORT
import sys
import time

import irc.client

host, port = sys.argv[1], int(sys.argv[2])
reactor = irc.client.IRC()
alice = reactor.server().connect(host, port, "alice", username="alice", ircname="Alice A")
bob = reactor.server().connect(host, port, "bob", username="bob", ircname="Bob B")


def pump(seconds):
    end = time.time() + seconds
    while time.time() < end:
        reactor.process_once(0.05)


pump(1.5)
alice.join("#chat")
pump(0.5)
bob.join("#chat")
pump(0.5)
alice.topic("#chat", "plans for today")
pump(0.3)
alice.privmsg("#chat", "hello channel")
pump(0.3)
bob.privmsg("alice", "hi alice, privately")
pump(0.3)
alice.notice("bob", "noted")
pump(0.3)
bob.whois(["alice"])
pump(0.5)
# this library version sends a PART reason without its colon
bob.send_raw("PART #chat :off to lunch")
pump(0.3)
alice.quit("bye")
bob.quit("see you")
pump(1)
