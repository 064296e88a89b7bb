// SMB over NetBIOS session service (or the same framing on port 445): session messages (0x81
// request, 0x82 positive answer, 0x85 keep-alive) are stepped over, then a session message (0)
// must carry "\xffSMB", "\xfeSMB" (SMB2/3) or "\xfdSMB" (SMB3 transform).
#include <dpi/ids/protocols.hpp>
#include <dpi/protocol.hpp>

namespace dpi::smb {

namespace {

ProbeVerdict probe(const Packet& p) {
    Reader r = p.reader();
    for (int messages = 0; messages < 4; ++messages) {
        uint8_t type = r.u8(), flags = r.u8();
        uint32_t length = r.be16() | uint32_t{flags & 1u} << 16;
        if (!r.ok()) return r.needed() ? ProbeVerdict::more : ProbeVerdict::no;
        if (flags & 0xfe) return ProbeVerdict::no;
        if (type == 0x81 || type == 0x82 || type == 0x85) {
            if (type == 0x81 && length != 68) return ProbeVerdict::no;  // two encoded NetBIOS names
            if (type != 0x81 && length != 0) return ProbeVerdict::no;
            if (!r.skip(length)) return ProbeVerdict::more;
            if (!r.remaining()) return ProbeVerdict::more;
            continue;
        }
        if (type != 0 || length < 4) return ProbeVerdict::no;
        static constexpr uint8_t kMagic[4] = {0, 'S', 'M', 'B'};
        for (uint8_t want : kMagic) {
            uint8_t c = r.u8();
            if (!r.ok()) return ProbeVerdict::more;
            bool ok = want ? c == want : c == 0xff || c == 0xfe || c == 0xfd;
            if (!ok) return ProbeVerdict::no;
        }
        return ProbeVerdict::yes;
    }
    return ProbeVerdict::no;
}

}  // namespace

ProtocolDef definition() {
    return {.id = ids::kSmb, .name = "smb", .transports = kTcp, .ports = {445, 139}, .probe = probe};
}

}  // namespace dpi::smb
