// DHCP: a BOOTP message (op 1 or 2, hardware address length up to 16) with the DHCP magic cookie
// after the 236-byte fixed part.
#include <dpi/ids/protocols.hpp>
#include <dpi/protocol.hpp>

namespace dpi::dhcp {

namespace {

ProbeVerdict probe(const Packet& p) {
    Reader r = p.reader();
    uint8_t op = r.u8();
    r.u8();
    uint8_t hlen = r.u8();
    r.skip(236 - 3);
    uint32_t cookie = r.be32();
    if (!r.ok() || (op != 1 && op != 2) || hlen > 16) return ProbeVerdict::no;
    return cookie == 0x63825363 ? ProbeVerdict::yes : ProbeVerdict::no;
}

}  // namespace

ProtocolDef definition() {
    return {.id = ids::kDhcp, .name = "dhcp", .transports = kUdp, .ports = {67, 68}, .probe = probe};
}

}  // namespace dpi::dhcp
