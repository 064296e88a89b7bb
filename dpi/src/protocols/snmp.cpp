// SNMP: a SEQUENCE of the version (INTEGER 0, 1 or 3), then the community (OCTET STRING) and a
// PDU (context tags 0 to 8) for v1 and v2c, or the header SEQUENCE of v3.
#include "ber.hpp"

#include <dpi/ids/protocols.hpp>
#include <dpi/protocol.hpp>

namespace dpi::snmp {

namespace {

ProbeVerdict probe(const Packet& p) {
    Reader r = p.reader();
    uint8_t tag = 0;
    uint32_t length = 0;
    if (!ber::header(r, tag, length) || tag != 0x30 || length > r.remaining()) return ProbeVerdict::no;
    if (!ber::header(r, tag, length) || tag != 0x02 || length != 1) return ProbeVerdict::no;
    uint8_t version = r.u8();
    if (!ber::header(r, tag, length) || length > r.remaining()) return ProbeVerdict::no;
    if (version == 3) return tag == 0x30 ? ProbeVerdict::yes : ProbeVerdict::no;
    if (version > 1 || tag != 0x04 || !r.skip(length)) return ProbeVerdict::no;
    uint8_t pdu = r.u8();
    return r.ok() && pdu >= 0xa0 && pdu <= 0xa8 ? ProbeVerdict::yes : ProbeVerdict::no;
}

}  // namespace

ProtocolDef definition() {
    return {.id = ids::kSnmp, .name = "snmp", .transports = kUdp, .ports = {161, 162}, .probe = probe};
}

}  // namespace dpi::snmp
