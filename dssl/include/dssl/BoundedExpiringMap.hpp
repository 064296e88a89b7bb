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
    };

    explicit BoundedExpiringMap(const Limits& limits, size_t buckets = 0)
        : m_limits(limits), m_entries(buckets) {}
    ~BoundedExpiringMap() = default;  // entries release their values
    BoundedExpiringMap(const BoundedExpiringMap&) = delete;
    BoundedExpiringMap& operator=(const BoundedExpiringMap&) = delete;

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
            if (!fits(bytes) && m_lastForcedSweep != now) {
                m_lastForcedSweep = now;
                eraseExpired(now);
            }
            if (!fits(bytes)) {
                ++m_refused;
                stored = false;
            } else {
                m_entries.try_emplace(key, value, now, bytes);
                m_bytes += bytes;
            }
        }
        prune(now);
        return stored;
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
        return m_entries.size() < m_limits.maxEntries && bytes <= m_limits.maxBytes - m_bytes;
    }

    // The first store sets the schedule; a sweep runs once the interval has
    // fully passed.
    void prune(int64_t now) {
        if (m_nextPrune == 0) m_nextPrune = now + m_limits.pruneInterval;
        if (m_nextPrune >= now) return;
        eraseExpired(now);
        m_nextPrune = now + m_limits.pruneInterval;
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
    int64_t m_lastForcedSweep = 0;
    uint64_t m_refused = 0;
};

}  // namespace dssl
