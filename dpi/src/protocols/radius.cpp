// RADIUS: code, identifier, length and a 16-byte authenticator, then attributes (type, length)
// that fill the announced length exactly. The bytes after it are padding.
#include "protocols.hpp"

#include <dpi/reader.hpp>

namespace dpi::radius {

ProbeVerdict probe(const Packet& p) {
    Reader r(p.data, p.size);
    uint8_t code = r.u8();
    r.u8();
    uint16_t length = r.be16();
    bool known = (code >= 1 && code <= 5) || (code >= 11 && code <= 13) || (code >= 40 && code <= 45);
    if (!r.ok() || !known || length < 20 || length > 4096 || length > p.size) return ProbeVerdict::no;
    r.skip(16);
    size_t pos = 20;
    while (pos < length) {
        if (length - pos < 2) return ProbeVerdict::no;
        uint8_t type = p.data[pos], size = p.data[pos + 1];
        if (type == 0 || size < 2 || size > length - pos) return ProbeVerdict::no;
        pos += size;
    }
    return ProbeVerdict::yes;
}

}  // namespace dpi::radius
