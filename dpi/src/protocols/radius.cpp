// RADIUS: code, identifier, length and a 16-byte authenticator, then attributes (type, length)
// that fill the announced length exactly. The bytes after it are padding.
#include <dpi/ids/protocols.hpp>
#include <dpi/protocol.hpp>

namespace dpi::radius {

namespace {

ProbeVerdict probe(const Packet& p) {
    Reader r = p.reader();
    uint8_t code = r.u8();
    r.u8();
    uint16_t length = r.be16();
    bool known = (code >= 1 && code <= 5) || (code >= 11 && code <= 13) || (code >= 40 && code <= 45);
    if (!r.ok() || !known || length < 20 || length > 4096 || length > p.size) return ProbeVerdict::no;
    r.skip(16);
    Reader attrs = r.window(length - 20u);
    while (attrs.remaining()) {
        if (attrs.remaining() < 2) return ProbeVerdict::no;
        uint8_t type = attrs.u8(), size = attrs.u8();
        if (type == 0 || size < 2 || size - 2u > attrs.remaining()) return ProbeVerdict::no;
        attrs.skip(size - 2u);
    }
    return ProbeVerdict::yes;
}

}  // namespace

ProtocolDef definition() {
    return {.id = ids::kRadius,
            .name = "radius",
            .transports = kUdp,
            .ports = {1812, 1813, 1645, 1646},
            .probe = probe};
}

}  // namespace dpi::radius
