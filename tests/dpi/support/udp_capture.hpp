// The UDP datagrams of a capture fed to the engine flow by flow, as a capture would be.
#pragma once

#include "dpi/support/dpi_engine.hpp"

#include <pcap/pcap.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace dpitest {

// The UDP datagrams of a capture (Ethernet, IPv4) with their ends and times.
struct UdpDatagram {
    uint8_t src[4], dst[4];
    uint16_t sport, dport;
    timeval time;
    std::string payload;
};
inline std::vector<UdpDatagram> udpDatagrams(const std::string& file) {
    char err[PCAP_ERRBUF_SIZE];
    std::unique_ptr<pcap_t, void (*)(pcap_t*)> p(pcap_open_offline(file.c_str(), err), pcap_close);
    if (!p) throw std::runtime_error(err);
    std::vector<UdpDatagram> out;
    pcap_pkthdr* h;
    const u_char* d;
    while (pcap_next_ex(p.get(), &h, &d) == 1) {
        std::string f(reinterpret_cast<const char*>(d), h->caplen);
        if (f.size() < 14 + 28 || f[14 + 9] != 17) continue;
        size_t udp = 14 + static_cast<size_t>(f[14] & 0xf) * 4;
        auto port = [&](size_t at) {
            return static_cast<uint16_t>(uint8_t(f[at]) << 8 | uint8_t(f[at + 1]));
        };
        UdpDatagram g{{}, {}, port(udp), port(udp + 2), h->ts, f.substr(udp + 8)};
        std::memcpy(g.src, f.data() + 26, 4);
        std::memcpy(g.dst, f.data() + 30, 4);
        out.push_back(std::move(g));
    }
    return out;
}

// Flows keyed by their two ends; the first datagram's sender is the client.
class Flows {
public:
    explicit Flows(Engine& e) : e_(e) {}
    ~Flows() {
        for (auto& [key, f] : flows_) e_.destroy(f.flow);
    }
    Fed feed(const UdpDatagram& d) {
        uint64_t a = uint64_t{d.sport} << 32 | d.src[3], b = uint64_t{d.dport} << 32 | d.dst[3];
        auto it = flows_.find({std::min(a, b), std::max(a, b)});
        if (it == flows_.end()) {
            qmdpi_flow* f =
                qmdpi_flow_create(e_.worker, QMDPI_PROTO_IP, QMDPI_PROTO_UDP, d.src, d.sport, d.dst, d.dport);
            it = flows_.emplace(std::make_pair(std::min(a, b), std::max(a, b)), Known{f, d.sport, d.src[3]})
                     .first;
        }
        bool fromClient = it->second.clientPort == d.sport && it->second.clientHost == d.src[3];
        Fed r = e_.feed(it->second.flow, fromClient, d.payload, d.time);
        ++it->second.datagrams;
        if (r.protocol() != QMDPI_PROTO_UNKNOWN && it->second.protocol == QMDPI_PROTO_UNKNOWN)
            it->second.classifiedAt = it->second.datagrams;
        if (r.protocol() != QMDPI_PROTO_UNKNOWN) it->second.protocol = r.protocol();
        return r;
    }
    // Every flow's end, with the protocol it was classified as.
    std::vector<std::pair<int, Fed>> close() {
        std::vector<std::pair<int, Fed>> out;
        for (auto& [key, f] : flows_) out.emplace_back(f.protocol, e_.destroy(f.flow));
        flows_.clear();
        return out;
    }
    // Per flow, sorted: its protocol and the datagram (from 1) that classified it (0: none did).
    std::vector<std::pair<int, unsigned>> classified() const {
        std::vector<std::pair<int, unsigned>> out;
        for (const auto& [key, f] : flows_) out.emplace_back(f.protocol, f.classifiedAt);
        std::sort(out.begin(), out.end());
        return out;
    }
    std::vector<int> protocols() const {
        std::vector<int> out;
        for (const auto& [key, f] : flows_) out.push_back(f.protocol);
        std::sort(out.begin(), out.end());
        return out;
    }

private:
    struct Known {
        qmdpi_flow* flow;
        uint16_t clientPort;
        uint8_t clientHost;
        int protocol = QMDPI_PROTO_UNKNOWN;
        unsigned datagrams = 0, classifiedAt = 0;
    };
    Engine& e_;
    std::map<std::pair<uint64_t, uint64_t>, Known> flows_;
};

}  // namespace dpitest
