// SSL/TLS: classified from the first handshake record (TLS) or an SSL 2.0 client hello; no
// dissector yet (the session library decrypts, and the decrypted stream is classified anew).
#include <dpi/ids/protocols.hpp>
#include <dpi/protocol.hpp>

namespace dpi::tls {

namespace {

ProbeVerdict probe(const Packet& p) {
    Reader r = p.reader();
    int major0 = r.peek(1), minor0 = r.peek(2);
    uint8_t first = r.u8();
    if (first == 0x16) {  // handshake record: version 3.x, a length, then client or server hello
        uint8_t major = r.u8(), minor = r.u8();
        uint16_t length = r.be16();
        uint8_t type = r.u8();
        if (!r.ok()) {
            bool plausible = (major0 < 0 || major0 == 3) && (minor0 < 0 || minor0 <= 4);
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

}  // namespace

ProtocolDef definition() {
    return {
        .id = ids::kSsl, .name = "ssl", .transports = kTcp, .ports = {443, 993, 995, 465}, .probe = probe};
}

}  // namespace dpi::tls
