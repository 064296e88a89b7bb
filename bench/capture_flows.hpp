// Benchmarks' input: the transport payloads of each flow of a capture, in capture order (the
// committed captures arrive in order and without losses).
#pragma once

#include <pcap/pcap.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

namespace bench_flows {

struct Piece {
    bool fromClient;
    std::string data;
};
struct CapturedFlow {
    bool tcp;
    uint16_t clientPort, serverPort;
    std::vector<Piece> pieces;
};

// Transport payloads per flow, in capture order (loopback captures arrive in order).
inline void readFlows(const std::string& file, std::vector<CapturedFlow>& out) {
    char err[PCAP_ERRBUF_SIZE];
    std::unique_ptr<pcap_t, void (*)(pcap_t*)> p(pcap_open_offline(file.c_str(), err), pcap_close);
    if (!p) throw std::runtime_error(err);
    size_t link = pcap_datalink(p.get()) == DLT_LINUX_SLL ? 16 : 14;
    std::map<std::tuple<bool, uint16_t, uint16_t>, size_t> index;  // (tcp, low port, high port)
    std::map<size_t, uint16_t> firstSource;
    pcap_pkthdr* h;
    const u_char* d;
    while (pcap_next_ex(p.get(), &h, &d) == 1) {
        std::string f(reinterpret_cast<const char*>(d), h->caplen);
        if (f.size() < link + 20 || (f[link] >> 4) != 4) continue;
        size_t l4 = link + static_cast<size_t>(f[link] & 0xf) * 4;
        uint8_t proto = static_cast<uint8_t>(f[link + 9]);
        if ((proto != 6 && proto != 17) || f.size() < l4 + 8) continue;
        auto port = [&](size_t at) {
            return static_cast<uint16_t>(uint8_t(f[at]) << 8 | uint8_t(f[at + 1]));
        };
        uint16_t sport = port(l4), dport = port(l4 + 2);
        size_t payload = proto == 17 ? l4 + 8 : l4 + static_cast<size_t>(uint8_t(f[l4 + 12]) >> 4) * 4;
        // The client is the SYN's sender when the capture has it (servers that greet speak first).
        const bool syn = proto == 6 && f.size() > l4 + 13 && (uint8_t(f[l4 + 13]) & 0x12) == 0x02;
        if (payload >= f.size() && !syn) continue;
        auto key = std::make_tuple(proto == 6, std::min(sport, dport), std::max(sport, dport));
        auto it = index.find(key);
        if (it == index.end()) {
            it = index.emplace(key, out.size()).first;
            out.push_back({proto == 6, sport, dport, {}});
        }
        if (payload >= f.size()) continue;
        CapturedFlow& flow = out[it->second];
        flow.pieces.push_back({sport == flow.clientPort, f.substr(payload)});
    }
}

}  // namespace bench_flows
