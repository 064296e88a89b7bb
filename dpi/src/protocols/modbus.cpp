// Modbus/TCP: the MBAP header (transaction id, protocol id 0, length, unit id) and a known
// function code (with the exception bit in answers); a request for coils or registers has the
// fixed length of its function.
#include <dpi/ids/protocols.hpp>
#include <dpi/protocol.hpp>

namespace dpi::modbus {

namespace {

bool knownFunction(uint8_t f) {
    return (f >= 1 && f <= 8) || f == 11 || f == 12 || (f >= 15 && f <= 17) || (f >= 20 && f <= 24) ||
           f == 43;
}

ProbeVerdict probe(const Packet& p) {
    Reader r = p.reader();
    int protocolHigh = r.peek(2);
    r.be16();
    uint16_t protocol = r.be16(), length = r.be16();
    r.u8();
    uint8_t function = r.u8();
    if (protocolHigh > 0) return ProbeVerdict::no;
    if (p.size >= 4 && protocol != 0) return ProbeVerdict::no;
    if (p.size >= 6 && (length < 2 || length > 254)) return ProbeVerdict::no;
    if (!r.ok()) return ProbeVerdict::more;
    bool exception = function & 0x80;
    if (!knownFunction(function & 0x7f) || (exception && p.fromClient)) return ProbeVerdict::no;
    if (exception) return length == 3 ? ProbeVerdict::yes : ProbeVerdict::no;
    if (p.fromClient && function <= 6) return length == 6 ? ProbeVerdict::yes : ProbeVerdict::no;
    return ProbeVerdict::yes;
}

}  // namespace

ProtocolDef definition() {
    return {.id = ids::kModbus, .name = "modbus", .transports = kTcp, .ports = {502}, .probe = probe};
}

}  // namespace dpi::modbus
