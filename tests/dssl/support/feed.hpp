// Test support: what every capture replay into a session environment does
// the same way, kept in one place so the replays differ only in what they
// collect.
#pragma once

#include <dssl/capenv.h>
#include <dssl/DsslPktBuilder.hpp>

#include <openssl/pem.h>
#include <pcap/pcap.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace dssltest {

using PcapHandle = std::unique_ptr<pcap_t, decltype(&pcap_close)>;

// Throws with libpcap's message when the file cannot be opened.
inline PcapHandle openCapture(const std::string& path) {
    char err[PCAP_ERRBUF_SIZE];
    pcap_t* pcap = pcap_open_offline(path.c_str(), err);
    if (!pcap) throw std::runtime_error("cannot read " + path + ": " + err);
    return PcapHandle(pcap, &pcap_close);
}

// An environment of 4096 sessions with the server keys of the PEM files
// given; throws (and frees what it made) when one cannot be loaded.
inline CapEnv* createReplayEnv(const std::vector<std::string>& ssl_keys = {}) {
    CapEnv* env = nullptr;
    if (CapEnvCreate(nullptr, 4096, 0, 0, 0, 0, 0, nullptr, nullptr, &env) != 0)
        throw std::runtime_error("CapEnvCreate failed");
    for (const std::string& key_path : ssl_keys) {
        FILE* f = std::fopen(key_path.c_str(), "r");
        EVP_PKEY* key = f ? PEM_read_PrivateKey(f, nullptr, nullptr, nullptr) : nullptr;
        if (f) std::fclose(f);
        if (!key || CapEnvAddSSLKey(env, key) != 0) {
            EVP_PKEY_free(key);
            CapEnvDestroy(env);
            throw std::runtime_error("cannot load SSL key " + key_path);
        }
    }
    return env;
}

inline void setVxlanPorts(DsslPktBuilder& builder, const std::vector<uint16_t>& ports) {
    if (ports.empty()) return;
    std::string list;
    for (uint16_t p : ports) list += std::to_string(p) + ",";
    builder.setVxlanPorts(list);
}

// Hands every frame of the capture that decodes to an IP packet to the
// environment, in file order.
inline void feedCapture(pcap_t* pcap, CapEnv* env, DsslPktBuilder& builder,
                        const char* source_name = nullptr) {
    const int link = pcap_datalink(pcap);
    pcap_pkthdr* hdr;
    const u_char* bytes;
    std::vector<u_char> frame;  // the builder may rewrite the frame
    while (pcap_next_ex(pcap, &hdr, &bytes) == 1) {
        DSSL_Pkt pkt{};
        frame.assign(bytes, bytes + hdr->caplen);
        pkt.capture_time = hdr->ts;
        pkt.wire_length = hdr->len;
        pkt.source_name = source_name;
        if (builder.decodeEthPacket(&pkt, static_cast<uint8_t>(link), frame.data(), hdr->caplen))
            CapEnvProcessPacket(env, &pkt);
    }
}

}  // namespace dssltest
