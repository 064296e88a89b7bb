// The registration table: one line per protocol, in probing order. Each protocol's file defines
// its whole `ProtocolDef definition()`; a protocol this list does not name is not in the engine.
//
// Order: probes that check a structure (lengths that must add up, magic numbers) before those that
// match a few bytes of text, and the weak ones (DNS headers, RTP) last; a probe whose port hint
// matches is asked first, which only matters when two of them would say yes.
#include <dpi/protocol.hpp>

#include <cstdint>
#include <iterator>

// X(namespace of the protocol's file)
#define MF_DPI_PROTOCOLS(X) \
    X(ssh)                  \
    X(dhcp)                 \
    X(radius)               \
    X(diameter)             \
    X(snmp)                 \
    X(ldap)                 \
    X(nfs)                  \
    X(mount)                \
    X(rpc)                  \
    X(smb)                  \
    X(mapi)                 \
    X(tds7)                 \
    X(tds)                  \
    X(tns)                  \
    X(postgres)             \
    X(mysql)                \
    X(amqp)                 \
    X(jabber)               \
    X(sip)                  \
    X(http)                 \
    X(tls)                  \
    X(smtp)                 \
    X(ftp)                  \
    X(pop3)                 \
    X(imap)                 \
    X(irc)                  \
    X(smpp)                 \
    X(modbus)               \
    X(dns)                  \
    X(rtcp)                 \
    X(rtp)

namespace dpi {

#define MF_DPI_DECLARE(NS)    \
    namespace NS {            \
    ProtocolDef definition(); \
    }
MF_DPI_PROTOCOLS(MF_DPI_DECLARE)
#undef MF_DPI_DECLARE

#define MF_DPI_ENTRY(NS) NS::definition(),
std::span<const ProtocolDef> registeredProtocols() {
    static const ProtocolDef kRegistered[] = {MF_DPI_PROTOCOLS(MF_DPI_ENTRY)};
    // A flow keeps one bit per protocol whose probe ruled it out.
    static_assert(std::size(kRegistered) <= 64, "the ruled-out mask of a flow has 64 bits");
    return kRegistered;
}
#undef MF_DPI_ENTRY

const ProtocolDef* findRegistered(int id) {
    for (const auto& d : registeredProtocols())
        if (d.id == id) return &d;
    return nullptr;
}

}  // namespace dpi
