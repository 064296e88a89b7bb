// LDAP: an LDAPMessage is a SEQUENCE of the message id (INTEGER) and an operation, which is an
// APPLICATION tag of 0 to 25 (constructed, but for unbind, delete and abandon).
#include "ber.hpp"

#include <dpi/ids/protocols.hpp>
#include <dpi/protocol.hpp>

namespace dpi::ldap {

namespace {

ProbeVerdict probe(const Packet& p) {
    Reader r = p.reader();
    uint8_t tag = 0;
    uint32_t length = 0;
    if (r.peek() >= 0 && r.peek() != 0x30) return ProbeVerdict::no;
    if (!ber::header(r, tag, length)) return r.needed() ? ProbeVerdict::more : ProbeVerdict::no;
    if (length < 5 || (!p.tcp && length > r.remaining())) return ProbeVerdict::no;
    uint32_t idLength = 0;
    if (!ber::header(r, tag, idLength)) return r.needed() ? ProbeVerdict::more : ProbeVerdict::no;
    if (tag != 0x02 || idLength == 0 || idLength > 4 || !r.skip(idLength))
        return r.needed() ? ProbeVerdict::more : ProbeVerdict::no;
    uint8_t op = r.u8();
    if (!r.ok()) return ProbeVerdict::more;
    unsigned number = op & 0x1f;
    bool primitive = number == 2 || number == 10 || number == 16;
    if ((op & 0xc0) != 0x40 || number > 25) return ProbeVerdict::no;
    return ((op & 0x20) != 0) != primitive ? ProbeVerdict::yes : ProbeVerdict::no;
}

}  // namespace

ProtocolDef definition() {
    return {
        .id = ids::kLdap, .name = "ldap", .transports = kTcp | kUdp, .ports = {389, 3268}, .probe = probe};
}

}  // namespace dpi::ldap
