#!/usr/bin/python3
# Two python3-slixmpp clients through an XMPP server without TLS: SCRAM-SHA-1, bind, roster,
# presence, chat messages both ways, a version and a ping IQ.
# Usage: xmpp_clients.py HOST PORT
import asyncio
import sys

import slixmpp

host, port = sys.argv[1], int(sys.argv[2])


class Client(slixmpp.ClientXMPP):
    def __init__(self, jid):
        super().__init__(jid, "secret", sasl_mech="SCRAM-SHA-1")
        self.register_plugin("xep_0092")
        self.register_plugin("xep_0199")
        self.started = asyncio.Event()
        self.add_event_handler("session_start", lambda _: self.started.set())


async def main():
    alice, bob = Client("alice@example.test/chat"), Client("bob@example.test/chat")
    for c in (alice, bob):
        c.connect((host, port), disable_starttls=True)
    await asyncio.wait_for(asyncio.gather(alice.started.wait(), bob.started.wait()), 20)
    for c in (alice, bob):
        await c.get_roster()
        c.send_presence()
    await asyncio.sleep(0.5)
    alice.send_message(mto="bob@example.test/chat", mbody="hi bob", mtype="chat")
    await asyncio.sleep(0.3)
    bob.send_message(mto="alice@example.test/chat", mbody="hello alice <3 & more", mtype="chat")
    await asyncio.sleep(0.3)
    await alice["xep_0092"].get_version("bob@example.test/chat")
    await bob["xep_0199"].ping("alice@example.test/chat")
    await asyncio.sleep(0.3)
    for c in (alice, bob):
        c.disconnect()
    await asyncio.sleep(1)


asyncio.run(main())
