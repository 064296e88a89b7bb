#!/usr/bin/python3
"""SMTP server for the mail captures: aiosmtpd that takes every message and refuses recipients
whose local part starts with "nobody" (550). With CERT and KEY it offers STARTTLS."""
import asyncio
import ssl
import sys

from aiosmtpd.controller import Controller


class Handler:
    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        if address.startswith("nobody"):
            return "550 5.1.1 no such user"
        envelope.rcpt_tos.append(address)
        return "250 OK"

    async def handle_DATA(self, server, session, envelope):
        return "250 Message accepted for delivery"


def main():
    host, port = sys.argv[1], int(sys.argv[2])
    kwargs = {}
    if len(sys.argv) > 4:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(sys.argv[3], sys.argv[4])
        kwargs["tls_context"] = context
    controller = Controller(Handler(), hostname=host, port=port, server_hostname="mail.example.test",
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
