// The stream kind "event": one JSON document per event, appended to the
// stream's pending batch until the size limit or the sender's timer hands the
// batch out whole.
#pragma once

#include <marrowfin/streams/SerializedEvent.hpp>
#include <marrowfin/streams/Stream.hpp>

#include <cstddef>
#include <cstdint>
#include <mutex>

namespace ferrowind {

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
    std::uint64_t getCacheSize() const;

protected:
    // The pending batch into `out` (emptied first). `lock` holds
    // m_pending_mutex and is released on return.
    void takePending(std::unique_lock<std::mutex>& lock, SerializedEvents& out);

    // Held only to append a document or to swap the batch out: the documents
    // are written outside it, into each thread's own writer, and a full batch
    // is copied out without it (the other processing threads waited on the
    // lock, each through a sleep, while 1000 documents were copied).
    mutable std::mutex m_pending_mutex;
    SerializedEvents m_pending;
    SerializedEvents m_spare;  // the buffers of the batch before, emptied, for the next one
};

}  // namespace ferrowind
