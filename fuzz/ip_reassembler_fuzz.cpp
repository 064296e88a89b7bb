// IPv4 fragment reassembly of outside input. Input: a sequence of records,
// each a 2-byte big-endian length, one byte of options, then a frame; every
// frame goes through the frame decoder and, when it is a fragment, into one
// reassembler (small bounds, so eviction and refusal paths run too).
#include <sniffer/IPReassembler.hpp>

#include <dssl/DsslPktBuilder.hpp>

#include "quiet_logger.hpp"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const log4cplus::Logger logger = quietFuzzLogger();
    static DsslPktBuilder builder(logger);
    ferrowind::IPReassembler reassembler(60, true, logger, 8, 256 * 1024);

    static const uint8_t links[4] = {1, 113, 0, 1};
    static const int linkLengths[4] = {14, 16, 4, 14};
    long second = 1700000000;
    while (size >= 3) {
        size_t len = (static_cast<size_t>(data[0]) << 8) | data[1];
        uint8_t opts = data[2];
        data += 3;
        size -= 3;
        if (len > size) len = size;
        // An exactly sized copy, so reading past the frame is caught.
        std::unique_ptr<uint8_t[]> frame(new uint8_t[len ? len : 1]);
        if (len) std::memcpy(frame.get(), data, len);
        data += len;
        size -= len;
        second += (opts >> 2) * 7;  // sometimes far enough on for the purge

        DSSL_Pkt pkt{};
        pkt.capture_time.tv_sec = second;
        pkt.captured_length = pkt.wire_length = static_cast<uint32_t>(len);
        const int k = opts & 3;
        if (builder.decodeEthPacket(&pkt, links[k], frame.get(), static_cast<uint32_t>(len))) continue;
        if (!pkt.ip_hdr || !ferrowind::IPReassembler::isFragmented(pkt)) continue;
        const u_char* out = reassembler.reassembleDatagram(pkt, linkLengths[k]);
        if (!out) continue;
        // A whole datagram: its bytes are all readable and it decodes in place.
        if (pkt.frame != out || pkt.captured_length > ferrowind::IPReassembler::MAX_DATAGRAM) std::abort();
        volatile uint8_t sink = 0;
        for (uint32_t i = 0; i < pkt.captured_length; ++i) sink = sink ^ out[i];
        (void)sink;
        DSSL_Pkt whole = pkt;
        builder.decodeIPPacket(&whole, whole.frame + linkLengths[k], whole.captured_length - linkLengths[k]);
        if (opts & 0x80) reassembler.eraseBuffer(ferrowind::IPReassembler::getFragmentHashCode(pkt));
    }
    if (reassembler.getPendingDatagrams() > 8 || reassembler.getPendingBytes() > 256 * 1024) std::abort();
    return 0;
}
