// The IP-event plugin on the packets of one flow, every header from the
// input: byte 0 picks IPv4 or IPv6 framing; then each packet is a direction
// bit and a 15-bit length, then that many bytes of IP packet.
#include "l3_fuzz.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const auto proxy = l3fuzz::configuredProxy();
    if (size < 1) return 0;
    const std::uint16_t ether_type = (data[0] & 1) ? 0x86DD : 0x0800;
    auto flow = proxy->clone();
    ferrowind::EventContainer events;
    TcpSession session{};
    session.type = SESSION_TYPE_IP;
    auto t = boost::posix_time::ptime(boost::gregorian::date(2026, 1, 1));
    std::size_t at = 1;
    for (int packets = 0; at + 2 <= size && packets < 64; ++packets) {
        const bool client = data[at] & 0x80;
        const std::size_t want = ((data[at] & 0x7F) << 8) | data[at + 1];
        at += 2;
        const std::size_t n = std::min(want, size - at);
        std::vector<std::uint8_t> frame(12, 0x02);
        frame.push_back(static_cast<std::uint8_t>(ether_type >> 8));
        frame.push_back(static_cast<std::uint8_t>(ether_type));
        frame.insert(frame.end(), data + at, data + at + n);
        at += n;
        DSSL_Pkt pkt{};
        DsslPktBuilder builder;
        if (!builder.decodeEthPacket(&pkt, 1, frame.data(), static_cast<std::uint32_t>(frame.size())))
            continue;
        if (!pkt.ip_hdr || pkt.tcp_hdr || pkt.udp_hdr) continue;  // TCP and UDP have flows of their own
        pkt.owner_session = &session;
        boost::system::error_code ec;
        t += boost::posix_time::milliseconds(1);
        flow->readNext(client, reinterpret_cast<const char*>(PKT_IP_PAYLOAD(&pkt)), pkt.payload_length, &pkt,
                       t, t, events, ec);
    }
    flow->getProtocolStack();
    flow->close(events, false, false);
    return 0;
}
