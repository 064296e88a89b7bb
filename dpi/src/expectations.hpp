// Connections announced by other flows (FTP data connections), shared by an engine's workers:
// the flows of a control connection and of its data connection are spread over processing
// threads by their ports, so the table is locked. Bounded (the oldest announcement goes first)
// and expiring (by packet time: an announcement older than kLifetimeUs when a flow looks for it
// is dropped).
#pragma once

#include <sys/time.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>

namespace dpi::engine {

class Expectations {
public:
    static constexpr size_t kMax = 256;
    static constexpr int64_t kLifetimeUs = 120 * int64_t{1000000};

    // The connection to `port` on `address` (4 bytes, or 16 for IPv6) is expected, for the protocol
    // at `registered`; a second announcement of the same address and port replaces the first.
    void add(const uint8_t* address, bool ip6, uint16_t port, int16_t registered, std::shared_ptr<void> note,
             const timeval& now) {
        std::lock_guard<std::mutex> lock(m_mutex);
        expire(micros(now));
        for (auto it = m_entries.begin(); it != m_entries.end(); ++it)
            if (it->matches(address, ip6, port)) {
                m_entries.erase(it);
                break;
            }
        if (m_entries.size() >= kMax) m_entries.pop_front();
        Entry e;
        std::memcpy(e.address, address, ip6 ? 16 : 4);
        e.ip6 = ip6;
        e.port = port;
        e.registered = registered;
        e.note = std::move(note);
        e.at = micros(now);
        m_entries.push_back(std::move(e));
        m_size.store(m_entries.size(), std::memory_order_relaxed);
    }

    // Takes the announcement of `port` on `address` that has not expired at `now`: true, with the
    // protocol's index and the note.
    bool take(const uint8_t* address, bool ip6, uint16_t port, const timeval& now, int16_t& registered,
              std::shared_ptr<void>& note) {
        if (m_size.load(std::memory_order_relaxed) == 0) return false;
        std::lock_guard<std::mutex> lock(m_mutex);
        expire(micros(now));
        for (auto it = m_entries.begin(); it != m_entries.end(); ++it) {
            if (!it->matches(address, ip6, port)) continue;
            if (micros(now) - it->at > kLifetimeUs) {
                m_entries.erase(it);
                m_size.store(m_entries.size(), std::memory_order_relaxed);
                return false;
            }
            registered = it->registered;
            note = std::move(it->note);
            m_entries.erase(it);
            m_size.store(m_entries.size(), std::memory_order_relaxed);
            return true;
        }
        return false;
    }

    size_t size() const { return m_size.load(std::memory_order_relaxed); }

private:
    struct Entry {
        uint8_t address[16] = {};
        bool ip6 = false;
        uint16_t port = 0;
        int16_t registered = -1;
        std::shared_ptr<void> note;
        int64_t at = 0;
        bool matches(const uint8_t* a, bool v6, uint16_t p) const {
            return port == p && ip6 == v6 && std::memcmp(address, a, v6 ? 16 : 4) == 0;
        }
    };

    static int64_t micros(const timeval& t) { return int64_t{t.tv_sec} * 1000000 + t.tv_usec; }

    // Entries are in announcement order; a clock that went back expires nothing.
    void expire(int64_t now) {
        while (!m_entries.empty() && now - m_entries.front().at > kLifetimeUs) m_entries.pop_front();
        m_size.store(m_entries.size(), std::memory_order_relaxed);
    }

    std::mutex m_mutex;
    std::deque<Entry> m_entries;
    std::atomic<size_t> m_size{0};
};

}  // namespace dpi::engine
