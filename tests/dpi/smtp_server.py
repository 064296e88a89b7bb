#!/usr/bin/python3
"""SMTP server for the mail captures: aiosmtpd that takes every message and refuses recipients
whose local part starts with "nobody" (550). With CERT and KEY it offers STARTTLS, TLS 1.2 with RSA
key exchange only, so that the server's key decrypts the session; with "refuse" after them it
offers STARTTLS and answers it 454. With "chunking" as the only argument after the port it offers
CHUNKING (RFC 3030): BDAT chunks are taken as they are, joined, and the LAST one delivers them."""
import asyncio
import ssl
import sys

from aiosmtpd.controller import Controller
from aiosmtpd.smtp import SMTP


class RefusingSMTP(SMTP):
    async def smtp_STARTTLS(self, arg):
        await self.push("454 4.7.0 TLS not available now")


class RefusingController(Controller):
    def factory(self):
        return RefusingSMTP(self.handler, **self.SMTP_kwargs)


class ChunkingSMTP(SMTP):
    async def smtp_BDAT(self, arg):
        words = arg.split() if arg else []
        if not words or not words[0].isdigit() or len(words) > 2 or (
                len(words) == 2 and words[1].upper() != "LAST"):
            await self.push("501 Syntax: BDAT size [LAST]")
            return
        chunk = await self._reader.readexactly(int(words[0]))
        if not self.envelope.rcpt_tos:
            await self.push("503 5.5.1 need RCPT command")
            return
        self.envelope.content = (self.envelope.content or b"") + chunk
        if len(words) == 1:
            await self.push(f"250 2.0.0 {len(chunk)} octets received")
            return
        self.envelope.original_content = self.envelope.content
        status = await self._call_handler_hook("DATA")
        self._set_post_data_state()
        await self.push(status)


class ChunkingController(Controller):
    def factory(self):
        return ChunkingSMTP(self.handler, **self.SMTP_kwargs)


class Handler:
    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        if address.startswith("nobody"):
            return "550 5.1.1 no such user"
        envelope.rcpt_tos.append(address)
        return "250 OK"

    async def handle_EHLO(self, server, session, envelope, hostname, responses):
        session.host_name = hostname
        if isinstance(server, ChunkingSMTP):
            responses.insert(-1, "250-CHUNKING")
        return responses

    async def handle_DATA(self, server, session, envelope):
        return "250 Message accepted for delivery"


def main():
    host, port = sys.argv[1], int(sys.argv[2])
    kwargs = {}
    if sys.argv[3:] == ["chunking"]:
        kind = ChunkingController
    elif len(sys.argv) > 4:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(sys.argv[3], sys.argv[4])
        context.maximum_version = ssl.TLSVersion.TLSv1_2
        context.set_ciphers("AES128-SHA256")
        kwargs["tls_context"] = context
        kind = RefusingController if len(sys.argv) > 5 and sys.argv[5] == "refuse" else Controller
    else:
        kind = Controller
    controller = kind(Handler(), hostname=host, port=port, server_hostname="mail.example.test",
                            **kwargs)
    controller.start()
    try:
        asyncio.get_event_loop().run_forever()
    except KeyboardInterrupt:
        pass
    finally:
        controller.stop()


if __name__ == "__main__":
    main()
