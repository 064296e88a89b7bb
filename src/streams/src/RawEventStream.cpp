#include <marrowfin/streams/RawEventStream.hpp>

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include <bit>
#include <string_view>

namespace ferrowind {

namespace {

// An append holds the lock for a fraction of a microsecond, and the
// processing threads append at once: one that finds it taken tries again a
// while before it sleeps in the kernel, which costs it far longer.
void lockSoon(std::unique_lock<std::mutex>& lock) {
    for (int attempt = 0; attempt < 200; ++attempt) {
        if (lock.try_lock()) return;
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
    }
    lock.lock();
}

}  // namespace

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
        std::unique_lock<std::mutex> lock(m_pending_mutex, std::defer_lock);
        lockSoon(lock);
        m_pending.emplace_back(time, json);
        const std::uint64_t count = m_pending.size();
        m_count.store(count, std::memory_order_relaxed);
        if (m_max == 0 || count < m_max) return 0;
        takePending(lock, out);
    }
    setLastFlush(boost::posix_time::microsec_clock::universal_time());
    return out.size();
}

std::size_t RawEventStream::flushCache(SerializedEvents& out) {
    {
        std::unique_lock<std::mutex> lock(m_pending_mutex);
        takePending(lock, out);
    }
    setLastFlush(boost::posix_time::microsec_clock::universal_time());
    return out.size();
}

void RawEventStream::takePending(std::unique_lock<std::mutex>& lock, SerializedEvents& out) {
    // The buffers stay with the stream, in cache for the next appends: the
    // appends go on in those of the batch before while this one is copied
    // out, and this one's are kept for the batch after. The copy's room is
    // taken first, under the lock, so that a failure leaves the batch
    // pending; its size is rounded to a power of two so that the allocator
    // gets the same size batch after batch and reuses the memory a sent
    // batch gave back (a size just above the last one would get fresh pages
    // from the system each time).
    out.clear();
    if (m_pending.empty()) {
        m_count.store(0, std::memory_order_relaxed);
        lock.unlock();
        return;
    }
    out.reserve(m_pending.size(), std::bit_ceil(m_pending.text().size() + 1) - 1);
    SerializedEvents batch;
    batch.swap(m_pending);
    m_pending.swap(m_spare);
    m_count.store(0, std::memory_order_relaxed);
    lock.unlock();
    out.assign(batch);  // into the room taken: nothing left to fail
    batch.clear();
    lock.lock();
    m_spare.swap(batch);
    lock.unlock();
}

}  // namespace ferrowind
