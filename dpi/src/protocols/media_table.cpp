#include "media_table.hpp"

#include "../endpoint_table.hpp"

#include <atomic>

namespace dpi::media {

namespace {

struct Media {
    Kind kind = Kind::none;
    uint8_t mapCount = 0;
    PayloadMap maps[kMaxMaps] = {};
};

using Table = EndpointTable<Media, kSets, kWays>;

// Process-wide and never destroyed before the threads that use it: engines come and go, the
// endpoints a call announced stay with the call's traffic.
Table& table() {
    static Table t(kLifetimeUs);
    return t;
}

std::atomic<uint64_t> g_matched{0};

// Either end of the flow of `p`, its server's first.
template <class F>
bool atEitherEnd(const Packet& p, F&& f) {
    if (!p.clientAddr || !p.serverAddr) return false;
    return table().lookUp({{p.serverAddr, p.ip6, p.serverPort}, {p.clientAddr, p.ip6, p.clientPort}},
                          packetMicros(p.time), f);
}

}  // namespace

bool learn(const uint8_t* addr, bool v6, uint16_t port, Kind kind, int64_t nowUs, const PayloadMap* maps,
           unsigned count) {
    if (!addr || port == 0 || kind == Kind::none) return false;
    Media m;
    m.kind = kind;
    m.mapCount = static_cast<uint8_t>(count < kMaxMaps ? count : kMaxMaps);
    for (unsigned i = 0; i < m.mapCount; ++i) m.maps[i] = maps[i];
    return table().add({addr, v6, port}, m, nowUs);
}

bool announced(const Packet& p, Kind kind) {
    const bool found = atEitherEnd(p, [kind](const Media& m) { return m.kind == kind; });
    if (found) g_matched.fetch_add(1, std::memory_order_relaxed);
    return found;
}

bool payloadMap(const Packet& p, uint8_t type, PayloadMap& out) {
    return atEitherEnd(p, [type, &out](const Media& m) {
        if (m.kind != Kind::rtp) return false;
        for (unsigned i = 0; i < m.mapCount; ++i)
            if (m.maps[i].type == type) {
                out = m.maps[i];
                return true;
            }
        return false;
    });
}

Counters counters() {
    const Table::Counters c = table().counters();
    Counters out;
    out.learnt = c.added;
    out.replaced = c.replaced;
    out.matched = g_matched.load(std::memory_order_relaxed);
    return out;
}

void clear() { table().clear(); }

}  // namespace dpi::media
