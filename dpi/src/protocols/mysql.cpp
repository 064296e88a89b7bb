// MySQL/MariaDB: the server speaks first with its handshake packet (sequence 0, protocol 10, a
// NUL-terminated version text) or an error packet. The client's login (sequence 1) waits for it.
#include <dpi/ids/protocols.hpp>
#include <dpi/protocol.hpp>

namespace dpi::mysql {

namespace {

constexpr uint32_t kMaxGreeting = 1024;

ProbeVerdict server(const Packet& p) {
    Reader r = p.reader();
    int sequence0 = r.peek(3);
    uint32_t length = r.u8() | uint32_t{r.u8()} << 8 | uint32_t{r.u8()} << 16;
    uint8_t sequence = r.u8(), kind = r.u8();
    if (!r.ok()) {
        bool fine =
            (p.size < 3 || (length >= 4 && length <= kMaxGreeting)) && (sequence0 < 0 || sequence0 == 0);
        return fine ? ProbeVerdict::more : ProbeVerdict::no;
    }
    if (length < 4 || length > kMaxGreeting || sequence != 0) return ProbeVerdict::no;
    if (kind == 0xff) {  // refused at once ("Host ... is not allowed to connect"): error code 1xxx
        uint16_t code = static_cast<uint16_t>(r.u8() | r.u8() << 8);
        if (!r.ok()) return ProbeVerdict::more;
        return code >= 1000 && code < 2000 ? ProbeVerdict::yes : ProbeVerdict::no;
    }
    if (kind != 10) return ProbeVerdict::no;
    // Version text: printable, NUL-terminated, within the packet.
    for (uint32_t i = 0; i + 1 < length; ++i) {
        uint8_t c = r.u8();
        if (!r.ok()) return ProbeVerdict::more;
        if (c == 0) return i > 0 ? ProbeVerdict::yes : ProbeVerdict::no;
        if (c < 0x20 || c > 0x7e) return ProbeVerdict::no;
    }
    return ProbeVerdict::no;
}

ProbeVerdict client(const Packet& p) {
    Reader r = p.reader();
    uint32_t length = r.u8();
    length |= uint32_t{r.u8()} << 8;
    length |= uint32_t{r.u8()} << 16;
    uint8_t sequence = r.u8();
    if (!r.ok()) return ProbeVerdict::more;
    return sequence == 1 && length >= 4 && length <= 0x10000 ? ProbeVerdict::more : ProbeVerdict::no;
}

ProbeVerdict probe(const Packet& p) { return p.fromClient ? client(p) : server(p); }

}  // namespace

ProtocolDef definition() {
    return {.id = ids::kMysql, .name = "mysql", .transports = kTcp, .ports = {3306}, .probe = probe};
}

}  // namespace dpi::mysql
