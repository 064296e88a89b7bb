// Oracle TNS: an 8-byte header (length, packet checksum, type, flags, header checksum); the
// client opens with CONNECT (1), whose body starts with its version and the oldest version it
// accepts, the server answers ACCEPT (2), REFUSE (4) or REDIRECT (5).
#include <dpi/ids/protocols.hpp>
#include <dpi/protocol.hpp>

namespace dpi::tns {

namespace {

ProbeVerdict probe(const Packet& p) {
    Reader r = p.reader();
    uint16_t length = r.be16();
    r.be16();
    uint8_t type = r.u8(), flags = r.u8();
    uint16_t headerSum = r.be16();
    uint16_t version = r.be16(), oldest = r.be16();
    if (p.size >= 2 && length < 8) return ProbeVerdict::no;
    if (p.size >= 5 && !(p.fromClient ? type == 1 : type == 2 || type == 4 || type == 5))
        return ProbeVerdict::no;
    if (!r.ok()) return ProbeVerdict::more;
    if (flags != 0 && flags != 4) return ProbeVerdict::no;
    if (headerSum != 0) return ProbeVerdict::no;
    if (type == 4 || type == 5) return ProbeVerdict::more;  // the client's CONNECT tells
    if (type == 2) return version >= 300 && version <= 400 ? ProbeVerdict::yes : ProbeVerdict::no;
    return version >= 300 && version <= 400 && oldest >= 200 && oldest <= version && length >= 34
               ? ProbeVerdict::yes
               : ProbeVerdict::no;
}

}  // namespace

ProtocolDef definition() {
    return {.id = ids::kTns, .name = "tns", .transports = kTcp, .ports = {1521, 1526}, .probe = probe};
}

}  // namespace dpi::tns
