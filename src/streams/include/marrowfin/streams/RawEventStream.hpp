// The stream kind "event": one JSON document per event, collected in a
// lock-free cache until the size limit or the sender's timer releases them.
#pragma once

#include <marrowfin/streams/SerializedEvent.hpp>
#include <marrowfin/streams/Stream.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace ferrowind {

// A stack of serialised events that many threads push onto at once while one
// detaches it whole. The head carries a 16-bit tag beside the 48-bit address
// so that a head taken and put back never compares equal to an old read.
class EventCache {
public:
    EventCache() = default;
    ~EventCache();
    EventCache(const EventCache&) = delete;
    EventCache& operator=(const EventCache&) = delete;

    // Takes ownership of the record.
    void push(SerializedEvent* record);
    // Detaches the whole stack, newest first; null when empty.
    void pop_reversed(SerializedEvent*& list);
    std::uint64_t size() const { return m_size.load(std::memory_order_relaxed); }
    // Records were popped by the caller of pop_reversed.
    void subtract(std::uint64_t count) { m_size.fetch_sub(count, std::memory_order_relaxed); }

private:
    static constexpr std::uint64_t ADDRESS_MASK = (std::uint64_t(1) << 48) - 1;
    static SerializedEvent* address(std::uint64_t head) {
        return reinterpret_cast<SerializedEvent*>(static_cast<std::uintptr_t>(head & ADDRESS_MASK));
    }
    static std::uint64_t nextHead(std::uint64_t old_head, SerializedEvent* record) {
        const std::uint64_t tag = ((old_head >> 48) + 1) & 0xffff;
        return (tag << 48) | (reinterpret_cast<std::uintptr_t>(record) & ADDRESS_MASK);
    }

    std::atomic<std::uint64_t> m_head{0};
    std::atomic<std::uint64_t> m_size{0};
};

class RawEventStream : public Stream {
public:
    RawEventStream() = default;
    ~RawEventStream() override = default;

    // Stream::parseConfig, then an event type is required.
    void parseConfig(yajl_val config, const Vocabulary& vocabulary) override;
    const char* getType() const override { return "event"; }
    std::size_t process(const EventPtr& event, SerializedEvents& out) override;
    std::size_t flushCache(SerializedEvents& out) override;

    // Documents waiting in the cache.
    std::uint64_t getCacheSize() const { return m_cache.size(); }

protected:
    EventCache m_cache;
};

}  // namespace ferrowind
