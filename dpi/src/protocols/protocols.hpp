// Entry points of the protocol files, named in the registration table (registry.cpp).
#pragma once

#include <dpi/protocol.hpp>

namespace dpi::dns {
ProbeVerdict probe(const Packet& p);
extern const size_t stateSize;
void init(void* state);
DissectStatus dissect(void* state, const Packet& p, AttrSink& sink);
void release(void* state);
}  // namespace dpi::dns

// Protocols that are only classified: a probe each.
#define MF_DPI_PROBE(NS)                 \
    namespace dpi::NS {                  \
    ProbeVerdict probe(const Packet& p); \
    }
MF_DPI_PROBE(amqp)
MF_DPI_PROBE(dhcp)
MF_DPI_PROBE(diameter)
MF_DPI_PROBE(ftp)
MF_DPI_PROBE(http)
MF_DPI_PROBE(imap)
MF_DPI_PROBE(irc)
MF_DPI_PROBE(jabber)
MF_DPI_PROBE(ldap)
MF_DPI_PROBE(mapi)
MF_DPI_PROBE(modbus)
MF_DPI_PROBE(mount)
MF_DPI_PROBE(mysql)
MF_DPI_PROBE(nfs)
MF_DPI_PROBE(pop3)
MF_DPI_PROBE(postgres)
MF_DPI_PROBE(radius)
MF_DPI_PROBE(rpc)
MF_DPI_PROBE(rtcp)
MF_DPI_PROBE(rtp)
MF_DPI_PROBE(sip)
MF_DPI_PROBE(smb)
MF_DPI_PROBE(smpp)
MF_DPI_PROBE(smtp)
MF_DPI_PROBE(snmp)
MF_DPI_PROBE(ssh)
MF_DPI_PROBE(tds)
MF_DPI_PROBE(tds7)
MF_DPI_PROBE(tls)
MF_DPI_PROBE(tns)
#undef MF_DPI_PROBE
