#include "media_table.hpp"

#include <atomic>
#include <cstring>
#include <mutex>

namespace dpi::media {

namespace {

struct Entry {
    uint8_t addr[16];
    uint16_t port;
    bool v6;
    Kind kind;  // none: a free slot
    int64_t learntUs;
    PayloadMap maps[kMaxMaps];
    uint8_t mapCount;
};

struct Table {
    std::mutex mutex;
    std::atomic<bool> any{false};  // lets flows skip the lock while no call announced anything
    Entry sets[kSets][kWays] = {};
    Counters counters;
};

Table& table() {
    static Table t;
    return t;
}

unsigned setOf(const uint8_t* addr, bool v6, uint16_t port) {
    uint32_t h = 2166136261u;  // FNV-1a over the address and the port
    for (int i = 0; i < (v6 ? 16 : 4); ++i) h = (h ^ addr[i]) * 16777619u;
    h = (h ^ (port & 0xff)) * 16777619u;
    h = (h ^ (port >> 8)) * 16777619u;
    return h % kSets;
}

bool same(const Entry& e, const uint8_t* addr, bool v6, uint16_t port) {
    return e.kind != Kind::none && e.port == port && e.v6 == v6 &&
           std::memcmp(e.addr, addr, v6 ? 16 : 4) == 0;
}

bool live(const Entry& e, int64_t nowUs) {
    int64_t age = nowUs - e.learntUs;
    return e.kind != Kind::none && age <= kLifetimeUs && age >= -kLifetimeUs;
}

const Entry* find(Table& t, const uint8_t* addr, bool v6, uint16_t port, int64_t nowUs) {
    for (const Entry& e : t.sets[setOf(addr, v6, port)])
        if (same(e, addr, v6, port) && live(e, nowUs)) return &e;
    return nullptr;
}

Kind kindAt(Table& t, const uint8_t* addr, bool v6, uint16_t port, int64_t nowUs) {
    const Entry* e = find(t, addr, v6, port, nowUs);
    return e ? e->kind : Kind::none;
}

int64_t micros(const timeval& t) { return int64_t{t.tv_sec} * 1000000 + t.tv_usec; }

}  // namespace

bool learn(const uint8_t* addr, bool v6, uint16_t port, Kind kind, int64_t nowUs, const PayloadMap* maps,
           unsigned count) {
    if (!addr || port == 0 || kind == Kind::none) return false;
    Table& t = table();
    std::lock_guard<std::mutex> lock(t.mutex);
    Entry* set = t.sets[setOf(addr, v6, port)];
    Entry* slot = nullptr;
    bool replaced = false;
    for (unsigned w = 0; w < kWays && !slot; ++w)
        if (same(set[w], addr, v6, port)) slot = &set[w];
    for (unsigned w = 0; w < kWays && !slot; ++w)
        if (!live(set[w], nowUs)) slot = &set[w];
    if (!slot) {
        slot = &set[0];
        for (unsigned w = 1; w < kWays; ++w)
            if (set[w].learntUs < slot->learntUs) slot = &set[w];
        ++t.counters.replaced;
        replaced = true;
    }
    std::memset(slot->addr, 0, sizeof slot->addr);
    std::memcpy(slot->addr, addr, v6 ? 16 : 4);
    slot->port = port;
    slot->v6 = v6;
    slot->kind = kind;
    slot->learntUs = nowUs;
    slot->mapCount = static_cast<uint8_t>(count < kMaxMaps ? count : kMaxMaps);
    for (unsigned i = 0; i < slot->mapCount; ++i) slot->maps[i] = maps[i];
    ++t.counters.learnt;
    t.any.store(true, std::memory_order_release);
    return replaced;
}

bool announced(const Packet& p, Kind kind) {
    Table& t = table();
    if (!p.clientAddr || !p.serverAddr || !t.any.load(std::memory_order_acquire)) return false;
    int64_t now = micros(p.time);
    std::lock_guard<std::mutex> lock(t.mutex);
    bool found = kindAt(t, p.serverAddr, p.ip6, p.serverPort, now) == kind ||
                 kindAt(t, p.clientAddr, p.ip6, p.clientPort, now) == kind;
    if (found) ++t.counters.matched;
    return found;
}

bool payloadMap(const Packet& p, uint8_t type, PayloadMap& out) {
    Table& t = table();
    if (!p.clientAddr || !p.serverAddr || !t.any.load(std::memory_order_acquire)) return false;
    int64_t now = micros(p.time);
    std::lock_guard<std::mutex> lock(t.mutex);
    for (const Entry* e :
         {find(t, p.serverAddr, p.ip6, p.serverPort, now), find(t, p.clientAddr, p.ip6, p.clientPort, now)}) {
        if (!e || e->kind != Kind::rtp) continue;
        for (unsigned i = 0; i < e->mapCount; ++i)
            if (e->maps[i].type == type) {
                out = e->maps[i];
                return true;
            }
    }
    return false;
}

Counters counters() {
    Table& t = table();
    std::lock_guard<std::mutex> lock(t.mutex);
    return t.counters;
}

void clear() {
    Table& t = table();
    std::lock_guard<std::mutex> lock(t.mutex);
    for (auto& set : t.sets)
        for (Entry& e : set) e = Entry{};
    t.any.store(false, std::memory_order_release);
}

}  // namespace dpi::media
