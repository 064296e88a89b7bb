// The stream kind "binary": accepted events written through the binary event
// codec into one buffer; each flush hands out one self-contained chunk (start
// bytes, then the events with the term definitions they need).
#pragma once

#include <marrowfin/streams/Stream.hpp>

#include <ferrowind/EventStream.hpp>

#include <sstream>
#include <vector>

namespace ferrowind {

class BinaryStream : public Stream {
public:
    BinaryStream() = default;
    ~BinaryStream() override = default;

    // Stream::parseConfig; without an event type every event type of the
    // vocabulary is taken; value fields become the codec's term filter
    // (TermFilterException while a chunk is being written).
    void parseConfig(yajl_val config, const Vocabulary& vocabulary) override;
    std::size_t process(const EventPtr& event, SerializedEvents& out) override;
    const char* getType() const override { return "binary"; }
    std::size_t flushCache(SerializedEvents& out) override;

protected:
    std::size_t flushCacheNoLock(SerializedEvents& out);
    EventPtr encodable(const EventPtr& event) const;

    std::stringstream m_buffer;
    EventStream m_codec;
    bool m_attached = false;
    // The codec of the one-event path (max 1), never left attached.
    std::mutex m_single_mutex;
    EventStream m_single_codec;
    // Per term reference: a null or object term, whose values the codec cannot encode.
    std::vector<bool> m_unencodable;
};

}  // namespace ferrowind
