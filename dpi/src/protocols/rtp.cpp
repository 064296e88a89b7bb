// RTP and RTCP over UDP, version 2. RTCP is the stronger of the two: a compound packet opens with
// a sender or receiver report, and the lengths of its packets add up to the datagram. RTP has
// only its first two bytes to show, so it is probed last, takes the static and dynamic payload
// types only, and flows on well-known ports (below 1024) are never RTP.
#include <dpi/ids/protocols.hpp>
#include <dpi/protocol.hpp>

namespace dpi {

namespace {

ProbeVerdict rtcpProbe(const Packet& p) {
    Reader r = p.reader();
    for (int packets = 0; r.remaining(); ++packets) {
        if (packets == 16 || r.remaining() < 4) return ProbeVerdict::no;
        uint8_t first = r.u8(), type = r.u8();
        size_t words = r.be16();
        if ((first >> 6) != 2) return ProbeVerdict::no;
        bool ok = packets == 0 ? type == 200 || type == 201 : type >= 192 && type <= 213;
        if (!ok || words * 4 > r.remaining()) return ProbeVerdict::no;
        r.skip(words * 4);
    }
    return p.size ? ProbeVerdict::yes : ProbeVerdict::no;
}

ProbeVerdict rtpProbe(const Packet& p) {
    if (p.clientPort < 1024 || p.serverPort < 1024) return ProbeVerdict::no;
    Reader r = p.reader();
    uint8_t first = r.u8(), second = r.u8();
    r.skip(10);
    if (!r.ok() || (first >> 6) != 2) return ProbeVerdict::no;
    unsigned type = second & 0x7f;
    bool known = type <= 34 || type >= 96;
    if (!known) return ProbeVerdict::no;
    if (!r.skip(size_t{first & 0x0fu} * 4)) return ProbeVerdict::no;
    if (first & 0x10) {  // header extension: profile word, then a length in words
        r.be16();
        uint16_t words = r.be16();
        if (!r.skip(size_t{words} * 4)) return ProbeVerdict::no;
    }
    size_t payload = r.remaining();
    if (first & 0x20) {  // padding: its count is the last byte and includes itself
        int pad = p.reader().peek(p.size - 1);
        if (pad <= 0 || static_cast<size_t>(pad) > payload) return ProbeVerdict::no;
        payload -= pad;
    }
    return payload ? ProbeVerdict::yes : ProbeVerdict::no;
}

}  // namespace

namespace rtcp {
ProtocolDef definition() {
    return {.id = ids::kRtcp, .name = "rtcp", .transports = kUdp, .probe = rtcpProbe};
}
}  // namespace rtcp

namespace rtp {
ProtocolDef definition() { return {.id = ids::kRtp, .name = "rtp", .transports = kUdp, .probe = rtpProbe}; }
}  // namespace rtp

}  // namespace dpi
