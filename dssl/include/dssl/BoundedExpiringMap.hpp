// A hash map whose entries expire and whose size is bounded, for tables that
// traffic fills: a store into a full map first drops expired entries, then is
// refused and counted, so memory stays bounded whatever peers send.
#pragma once

#include <openssl/crypto.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <type_traits>
#include <unordered_map>

namespace dssl {

// Value policies: what happens to a value's bytes when the map frees or
// replaces it.
struct KeepFreedValues {
    template <class Value>
    static void release(Value&) noexcept {}
};

// For values that hold secrets (master secrets): their bytes are wiped.
struct WipeFreedValues {
    template <class Value>
    static void release(Value& value) noexcept {
        static_assert(std::is_trivially_copyable_v<Value>, "only plain bytes can be wiped in place");
        OPENSSL_cleanse(&value, sizeof value);
    }
};

// Not thread-safe by itself: callers lock. `findAndTouch` may run under a
// shared lock concurrently with other finds (the time stamp is atomic).
template <class Key, class Value, class Hash, class ValuePolicy = KeepFreedValues>
class BoundedExpiringMap {
public:
    struct Limits {
        int64_t timeout;        // seconds an entry lives after its time stamp
        int64_t pruneInterval;  // seconds between regular sweeps for expired entries
        size_t maxEntries;
        size_t maxBytes = std::numeric_limits<size_t>::max();  // sum of the bytes given to store()
        // A timeout of 0 means entries never expire on their own (only an
        // explicit sweep() drops them).
        bool zeroTimeoutKeepsAll = false;
        // A sweep made to free room for a store also restarts the regular
        // schedule, and is skipped when the last sweep (or the start of the
        // schedule) was in the same second.
        bool sweepRestartsSchedule = false;
    };

    explicit BoundedExpiringMap(const Limits& limits, size_t buckets = 0)
        : m_limits(limits), m_entries(buckets) {}
    ~BoundedExpiringMap() = default;  // entries release their values
    BoundedExpiringMap(const BoundedExpiringMap&) = delete;
    BoundedExpiringMap& operator=(const BoundedExpiringMap&) = delete;

    // Bounds may change between stores (tables whose owners set them).
    Limits& limits() { return m_limits; }
    const Limits& limits() const { return m_limits; }

    const Value* find(const Key& key) const {
        auto it = m_entries.find(key);
        return it == m_entries.end() ? nullptr : &it->second.value;
    }

    // For entries that live from their last use.
    const Value* findAndTouch(const Key& key, int64_t now) const {
        auto it = m_entries.find(key);
        if (it == m_entries.end()) return nullptr;
        it->second.time.store(now, std::memory_order_relaxed);
        return &it->second.value;
    }

    // Inserts `value` under `key` or replaces the value already there; either
    // way the entry's time stamp becomes `now`. `bytes` counts against
    // maxBytes for a new entry. A new entry that does not fit makes the map
    // drop expired entries (at most once per second); if it still does not
    // fit it is refused and counted. Then runs the regular sweep when due.
    // Returns false when refused.
    bool store(const Key& key, const Value& value, size_t bytes, int64_t now) {
        bool stored = true;
        auto it = m_entries.find(key);
        if (it != m_entries.end()) {
            ValuePolicy::release(it->second.value);
            it->second.value = value;
            it->second.time.store(now, std::memory_order_relaxed);
        } else {
            stored = insertNew(key, value, bytes, now);
        }
        prune(now);
        return stored;
    }

    // Like store() for a key known to be absent, without the regular sweep.
    // Returns false when refused.
    bool insertNew(const Key& key, const Value& value, size_t bytes, int64_t now) {
        if (!fits(bytes)) sweepForRoom(now);
        if (!fits(bytes)) {
            ++m_refused;
            return false;
        }
        m_entries.try_emplace(key, value, now, bytes);
        m_bytes += bytes;
        return true;
    }

    // The regular sweep: the first call sets the schedule; a sweep runs once
    // the interval has fully passed.
    void prune(int64_t now) {
        if (m_nextPrune == 0) restartSchedule(now);
        if (m_nextPrune >= now || keepsAll()) return;
        eraseExpired(now);
        restartSchedule(now);
    }

    // Drops every entry whose time plus the timeout is before now, whatever
    // the schedule and options say.
    void sweep(int64_t now) {
        eraseExpired(now);
        restartSchedule(now);
    }

    bool erase(const Key& key) {
        auto it = m_entries.find(key);
        if (it == m_entries.end()) return false;
        m_bytes -= it->second.bytes;
        m_entries.erase(it);
        return true;
    }

    void clear() {
        m_entries.clear();
        m_bytes = 0;
    }

    size_t size() const { return m_entries.size(); }
    size_t bytes() const { return m_bytes; }
    uint64_t refused() const { return m_refused; }

private:
    struct Entry {
        Entry(const Value& v, int64_t t, size_t b) : value(v), time(t), bytes(b) {}
        ~Entry() { ValuePolicy::release(value); }
        Entry(const Entry&) = delete;
        Entry& operator=(const Entry&) = delete;

        Value value;
        mutable std::atomic<int64_t> time;
        size_t bytes;
    };

    bool fits(size_t bytes) const {
        return m_entries.size() < m_limits.maxEntries && m_bytes <= m_limits.maxBytes &&
               bytes <= m_limits.maxBytes - m_bytes;
    }

    bool keepsAll() const { return m_limits.zeroTimeoutKeepsAll && m_limits.timeout == 0; }

    void restartSchedule(int64_t now) {
        m_lastSweep = now;
        m_nextPrune = now + m_limits.pruneInterval;
    }

    void sweepForRoom(int64_t now) {
        if (keepsAll()) return;
        if (m_limits.sweepRestartsSchedule) {
            if (m_lastSweep == now) return;
            sweep(now);
        } else if (m_lastForcedSweep != now) {
            m_lastForcedSweep = now;
            eraseExpired(now);
        }
    }

    // An entry is kept while its time plus the timeout is not before now.
    void eraseExpired(int64_t now) {
        for (auto it = m_entries.begin(); it != m_entries.end();) {
            if (it->second.time.load(std::memory_order_relaxed) + m_limits.timeout < now) {
                m_bytes -= it->second.bytes;
                it = m_entries.erase(it);
            } else {
                ++it;
            }
        }
    }

    Limits m_limits;
    std::unordered_map<Key, Entry, Hash> m_entries;
    size_t m_bytes = 0;
    int64_t m_nextPrune = 0;
    int64_t m_lastSweep = 0;
    int64_t m_lastForcedSweep = 0;
    uint64_t m_refused = 0;
};

}  // namespace dssl
