// SSL/TLS: classified from the first handshake record (TLS) or an SSL 2.0 client hello; no
// dissector yet (the session library decrypts, and the decrypted stream is classified anew).
#include "protocols.hpp"

#include <dpi/reader.hpp>

namespace dpi::tls {

ProbeVerdict probe(const Packet& p) {
    Reader r(p.data, p.size);
    uint8_t first = r.u8();
    if (first == 0x16) {  // handshake record: version 3.x, a length, then client or server hello
        uint8_t major = r.u8(), minor = r.u8();
        uint16_t length = r.be16();
        uint8_t type = r.u8();
        if (!r.ok()) {
            bool plausible = (p.size < 2 || p.data[1] == 3) && (p.size < 3 || p.data[2] <= 4);
            return plausible ? ProbeVerdict::more : ProbeVerdict::no;
        }
        bool hello = type == 1 || type == 2;
        return major == 3 && minor <= 4 && length >= 4 && hello ? ProbeVerdict::yes : ProbeVerdict::no;
    }
    if (first & 0x80) {  // SSL 2.0 record with a 2-byte header: client hello, version 2 or 3.x
        r.u8();
        uint8_t type = r.u8(), major = r.u8();
        if (!r.ok()) return ProbeVerdict::more;
        return type == 1 && (major == 0 || major == 2 || major == 3) ? ProbeVerdict::yes : ProbeVerdict::no;
    }
    return ProbeVerdict::no;
}

}  // namespace dpi::tls
