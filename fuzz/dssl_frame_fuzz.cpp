// Frame decoding of outside input: the frame decoder and the session
// library's own link-layer handlers. Input: one byte of options, then the frame.
#include <dssl/capenv.h>
#include <dssl/DsslPktBuilder.hpp>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include "quiet_logger.hpp"

namespace {

struct Handlers {
    pcap_t* pcap[3];
    CapEnv* env[3];
    Handlers() {
        int dlt[3] = {DLT_EN10MB, DLT_LINUX_SLL, DLT_NULL};
        for (int i = 0; i < 3; ++i) {
            pcap[i] = pcap_open_dead(dlt[i], 65535);
            CapEnvCreate(pcap[i], 256, 0, 0, 0, 0, 0, nullptr, nullptr, &env[i]);
        }
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Handlers handlers;
    static const log4cplus::Logger logger = quietFuzzLogger();
    static DsslPktBuilder plain(logger);
    static DsslPktBuilder extra = [] {
        DsslPktBuilder b(logger);
        b.setMunge(true);
        b.setVxlanPorts("8472,53");
        return b;
    }();
    if (size < 1) return 0;
    uint8_t opts = data[0];
    ++data;
    --size;
    static const uint8_t links[4] = {1, 113, 0, 1};
    uint8_t link = links[opts & 3];

    // Exactly sized copies, so reading past the frame is caught.
    std::unique_ptr<uint8_t[]> frame(new uint8_t[size ? size : 1]);
    if (size) std::memcpy(frame.get(), data, size);
    DSSL_Pkt pkt{};
    const DsslPktBuilder& b = (opts & 4) ? extra : plain;
    if (b.decodeEthPacket(&pkt, link, frame.get(), static_cast<uint32_t>(size))) {
        // Whatever the decoder accepts lies within the frame.
        const uint8_t* end = pkt.frame + pkt.captured_length;
        if (pkt.tcp_hdr && PKT_TCP_PAYLOAD(&pkt) + pkt.payload_length > end) std::abort();
        if (pkt.udp_hdr && PKT_UDP_PAYLOAD(&pkt) + pkt.payload_length > end) std::abort();
        if (pkt.arp_hdr && pkt.arp_hdr + 28 > end) std::abort();
        (void)DSSLPktSessionHash(&pkt);
    }

    int which = (opts >> 3) % 3;
    CapEnv* env = handlers.env[which];
    pcap_pkthdr hdr{};
    hdr.ts.tv_sec = 1700000000 + (opts >> 5);
    hdr.caplen = hdr.len = static_cast<bpf_u_int32>(size);
    std::unique_ptr<uint8_t[]> copy(new uint8_t[size ? size : 1]);
    if (size) std::memcpy(copy.get(), data, size);
    env->link_handler(reinterpret_cast<u_char*>(env), &hdr, copy.get());
    if (env->session_table->session_count > 200) SessionTableRemoveAll(env->session_table);
    return 0;
}
