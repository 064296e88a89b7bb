#include <marrowfin/streams/RawEventStream.hpp>

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include <bit>
#include <string_view>

namespace ferrowind {

void RawEventStream::parseConfig(yajl_val config, const Vocabulary& vocabulary) {
    Stream::parseConfig(config, vocabulary);
    if (getEventTermType() == Vocabulary::UNDEFINED_TERM_REF) throw EventTypeRequiredException();
}

std::uint64_t RawEventStream::getCacheSize() const {
    std::lock_guard<std::mutex> lock(m_pending_mutex);
    return m_pending.size();
}

std::size_t RawEventStream::process(const EventPtr& event, SerializedEvents& out) {
    JsonWriter& writer = threadWriter();
    const boost::posix_time::ptime time = serialize(*event, writer);
    const std::string_view json(writer.data(), writer.size());
    if (m_max == 1) {
        out.clear();
        out.emplace_back(time, json);
        return 1;
    }
    {
        std::lock_guard<std::mutex> lock(m_pending_mutex);
        m_pending.emplace_back(time, json);
        const std::uint64_t count = m_pending.size();
        m_count.store(count, std::memory_order_relaxed);
        if (m_max == 0 || count < m_max) return 0;
        takePending(out);
    }
    setLastFlush(boost::posix_time::microsec_clock::universal_time());
    return out.size();
}

std::size_t RawEventStream::flushCache(SerializedEvents& out) {
    {
        std::lock_guard<std::mutex> lock(m_pending_mutex);
        takePending(out);
    }
    setLastFlush(boost::posix_time::microsec_clock::universal_time());
    return out.size();
}

void RawEventStream::takePending(SerializedEvents& out) {
    // The pending buffers stay with the stream, in cache for the next
    // appends; the batch leaves as one copy. Its size is rounded to a power
    // of two so that the allocator gets the same size batch after batch and
    // reuses the memory a sent batch gave back (a size just above the last
    // one would get fresh pages from the system each time).
    out.clear();
    if (!m_pending.empty()) {
        out.reserve(m_pending.size(), std::bit_ceil(m_pending.text().size() + 1) - 1);
        out.assign(m_pending);
        m_pending.clear();
    }
    m_count.store(0, std::memory_order_relaxed);
}

}  // namespace ferrowind
