// Diameter: version 1, a 3-byte length (a multiple of 4), flags with the reserved bits clear, a
// command code, application id and two identifiers; the first AVP's length fits the message.
#include <dpi/ids/protocols.hpp>
#include <dpi/protocol.hpp>

namespace dpi::diameter {

namespace {

ProbeVerdict probe(const Packet& p) {
    Reader r = p.reader();
    int version = r.peek(0), flags = r.peek(4);
    uint32_t first = r.be32();
    uint32_t flagsAndCommand = r.be32();
    if (version >= 0 && version != 1) return ProbeVerdict::no;
    uint32_t length = first & 0xffffff;
    if (p.size >= 4 && (length < 20 || length % 4 || length > 0x100000)) return ProbeVerdict::no;
    if (flags >= 0 && (flags & 0x0f)) return ProbeVerdict::no;
    r.skip(12);
    if (!r.ok()) return ProbeVerdict::more;
    if ((flagsAndCommand & 0xffffff) == 0) return ProbeVerdict::no;
    if (length == 20) return ProbeVerdict::yes;
    r.be32();
    uint32_t avp = r.be32();
    if (!r.ok()) return ProbeVerdict::more;
    uint32_t avpLength = avp & 0xffffff;
    bool fits = (avp >> 24 & 0x1f) == 0 && avpLength >= 8 && avpLength <= length - 20;
    return fits ? ProbeVerdict::yes : ProbeVerdict::no;
}

}  // namespace

ProtocolDef definition() {
    return {.id = ids::kDiameter, .name = "diameter", .transports = kTcp, .ports = {3868}, .probe = probe};
}

}  // namespace dpi::diameter
