// A table of connection endpoints (address family, address, port) that one flow announces for
// flows yet to come: FTP data connections, the media of a call. The announcing flow and the
// announced ones are spread over processing threads by their ports, so the table is locked.
//
// Set-associative (Sets x Ways slots): an endpoint hashes to one set, so adding, taking and looking
// up cost Ways comparisons whatever the table holds, and the memory is fixed when it is made. A
// FIFO would need a scan of every entry (or a second index) per look-up, which the media probes do
// for every new UDP flow. The price is that the bound is per set: a full set gives up its oldest
// endpoint, counted, even when other sets have room.
//
// Expiry is by packet time, so replayed captures behave as live ones: an endpoint lives
// `lifetimeUs` after it was last announced; one stamped further than that from now either way (the
// clock went back past it) is dead too. A dead endpoint's slot is reused by the next add to its set.
#pragma once

#include <sys/time.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <mutex>
#include <utility>

namespace dpi {

// An endpoint as a flow sees it: `addr` has 4 bytes, or 16 when `v6`.
struct Endpoint {
    const uint8_t* addr = nullptr;
    bool v6 = false;
    uint16_t port = 0;
};

template <class Value, unsigned Sets, unsigned Ways>
class EndpointTable {
    static_assert(Sets > 0 && Ways > 0);

public:
    static constexpr size_t kCapacity = size_t{Sets} * Ways;

    struct Counters {
        uint64_t added = 0;     // announcements (new endpoints or refreshed ones)
        uint64_t replaced = 0;  // live endpoints pushed out by newer ones: past the bound
    };

    explicit EndpointTable(int64_t lifetimeUs) : m_lifetimeUs(lifetimeUs) {}
    EndpointTable(const EndpointTable&) = delete;
    EndpointTable& operator=(const EndpointTable&) = delete;

    int64_t lifetimeUs() const { return m_lifetimeUs; }

    // Announces `e` with `value` at `nowUs`; an endpoint announced again gets the new value and
    // time. True when a live endpoint had to give its place.
    bool add(const Endpoint& e, Value value, int64_t nowUs) {
        std::lock_guard<std::mutex> lock(m_mutex);
        Slot* set = &m_slots[setOf(e) * Ways];
        Slot* slot = nullptr;
        for (unsigned w = 0; w < Ways && !slot; ++w)
            if (set[w].used && set[w].matches(e)) slot = &set[w];
        for (unsigned w = 0; w < Ways && !slot; ++w)
            if (!live(set[w], nowUs)) slot = &set[w];
        bool replaced = false;
        if (!slot) {
            slot = &set[0];
            for (unsigned w = 1; w < Ways; ++w)
                if (set[w].atUs < slot->atUs) slot = &set[w];
            ++m_counters.replaced;
            replaced = true;
        }
        if (!slot->used) m_used.fetch_add(1, std::memory_order_relaxed);
        std::memset(slot->addr, 0, sizeof slot->addr);
        std::memcpy(slot->addr, e.addr, e.v6 ? 16 : 4);
        slot->v6 = e.v6;
        slot->port = e.port;
        slot->used = true;
        slot->atUs = nowUs;
        slot->value = std::move(value);
        ++m_counters.added;
        return replaced;
    }

    // Takes (removes) the live announcement of `e`: true, with its value in `out`.
    bool take(const Endpoint& e, int64_t nowUs, Value& out) {
        if (empty()) return false;
        std::lock_guard<std::mutex> lock(m_mutex);
        Slot* slot = find(e, nowUs);
        if (!slot) return false;
        out = std::move(slot->value);
        release(*slot);
        return true;
    }

    // Calls `f(const Value&)` for the live announcement of each endpoint of `ends` in turn, all
    // under one lock, until it returns true; returns whether it did.
    template <class F>
    bool lookUp(std::initializer_list<Endpoint> ends, int64_t nowUs, F&& f) {
        if (empty()) return false;
        std::lock_guard<std::mutex> lock(m_mutex);
        for (const Endpoint& e : ends)
            if (const Slot* slot = find(e, nowUs); slot && f(std::as_const(slot->value))) return true;
        return false;
    }

    // Slots in use, dead ones not yet reused included.
    size_t size() const { return m_used.load(std::memory_order_relaxed); }

    Counters counters() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_counters;
    }

    // Forgets every endpoint; the counters stay.
    void clear() {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (Slot& s : m_slots)
            if (s.used) release(s);
    }

private:
    struct Slot {
        uint8_t addr[16] = {};
        bool v6 = false;
        bool used = false;
        uint16_t port = 0;
        int64_t atUs = 0;
        Value value{};
        bool matches(const Endpoint& e) const {
            return port == e.port && v6 == e.v6 && std::memcmp(addr, e.addr, e.v6 ? 16 : 4) == 0;
        }
    };

    static unsigned setOf(const Endpoint& e) {
        uint32_t h = 2166136261u;  // FNV-1a over the address and the port
        for (int i = 0; i < (e.v6 ? 16 : 4); ++i) h = (h ^ e.addr[i]) * 16777619u;
        h = (h ^ (e.port & 0xff)) * 16777619u;
        h = (h ^ (e.port >> 8)) * 16777619u;
        return h % Sets;
    }

    bool live(const Slot& s, int64_t nowUs) const {
        const int64_t age = nowUs - s.atUs;
        return s.used && age <= m_lifetimeUs && age >= -m_lifetimeUs;
    }

    // Lets flows skip the lock while nothing is announced, which is most of the time.
    bool empty() const { return m_used.load(std::memory_order_relaxed) == 0; }

    void release(Slot& s) {
        s.used = false;
        s.value = Value{};  // what the value holds (a note) goes now, not at the slot's next use
        m_used.fetch_sub(1, std::memory_order_relaxed);
    }

    // The live slot of `e`; a dead one found on the way is released.
    Slot* find(const Endpoint& e, int64_t nowUs) {
        Slot* set = &m_slots[setOf(e) * Ways];
        for (unsigned w = 0; w < Ways; ++w) {
            Slot& s = set[w];
            if (!s.used || !s.matches(e)) continue;
            if (live(s, nowUs)) return &s;
            release(s);
            return nullptr;
        }
        return nullptr;
    }

    const int64_t m_lifetimeUs;
    mutable std::mutex m_mutex;
    std::array<Slot, kCapacity> m_slots{};
    Counters m_counters;
    std::atomic<size_t> m_used{0};
};

}  // namespace dpi
