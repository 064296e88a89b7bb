// Connections announced by other flows (FTP data connections), one table per engine shared by its
// workers: an announcement is taken once, by the first flow to its server's address and port, and
// lives kLifetimeUs of packet time. The table is the shared endpoint table; this names what an
// announcement carries.
#pragma once

#include "endpoint_table.hpp"

#include <dpi/protocol.hpp>

#include <cstdint>
#include <memory>

namespace dpi::engine {

class Expectations {
public:
    // Few announcements wait at once (each is taken by its data connection within moments), so a
    // small table with wide sets loses none to the bound in practice.
    static constexpr unsigned kSets = 32, kWays = 8;
    static constexpr size_t kMax = size_t{kSets} * kWays;
    static constexpr int64_t kLifetimeUs = 120 * int64_t{1000000};

    // The connection to `port` on `address` (4 bytes, or 16 for IPv6) is expected, for the protocol
    // at `registered`; a second announcement of the same address and port replaces the first.
    void add(const uint8_t* address, bool ip6, uint16_t port, int16_t registered, std::shared_ptr<void> note,
             const timeval& now) {
        m_table.add({address, ip6, port}, {registered, std::move(note)}, packetMicros(now));
    }

    // Takes the announcement of `port` on `address` that has not expired at `now`: true, with the
    // protocol's index and the note.
    bool take(const uint8_t* address, bool ip6, uint16_t port, const timeval& now, int16_t& registered,
              std::shared_ptr<void>& note) {
        Announcement a;
        if (!m_table.take({address, ip6, port}, packetMicros(now), a)) return false;
        registered = a.registered;
        note = std::move(a.note);
        return true;
    }

    size_t size() const { return m_table.size(); }
    uint64_t evicted() const { return m_table.counters().replaced; }

private:
    struct Announcement {
        int16_t registered = -1;
        std::shared_ptr<void> note;
    };
    EndpointTable<Announcement, kSets, kWays> m_table{kLifetimeUs};
};

}  // namespace dpi::engine
