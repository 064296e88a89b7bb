#include <marrowfin/streams/RawEventStream.hpp>

#include <boost/date_time/posix_time/posix_time_types.hpp>

namespace ferrowind {

EventCache::~EventCache() {
    SerializedEvent* list = nullptr;
    pop_reversed(list);
    while (list) {
        SerializedEvent* next = list->m_next;
        delete list;
        list = next;
    }
}

void EventCache::push(SerializedEvent* record) {
    std::uint64_t head = m_head.load(std::memory_order_relaxed);
    do {
        record->m_next = address(head);
    } while (!m_head.compare_exchange_weak(head, nextHead(head, record), std::memory_order_release,
                                           std::memory_order_relaxed));
    m_size.fetch_add(1, std::memory_order_relaxed);
}

void EventCache::pop_reversed(SerializedEvent*& list) {
    std::uint64_t head = m_head.load(std::memory_order_acquire);
    do {
        if (address(head) == nullptr) {
            list = nullptr;
            return;
        }
    } while (!m_head.compare_exchange_weak(head, nextHead(head, nullptr), std::memory_order_acquire,
                                           std::memory_order_acquire));
    list = address(head);
}

void RawEventStream::parseConfig(yajl_val config, const Vocabulary& vocabulary) {
    Stream::parseConfig(config, vocabulary);
    if (getEventTermType() == Vocabulary::UNDEFINED_TERM_REF) throw EventTypeRequiredException();
}

std::size_t RawEventStream::process(const EventPtr& event, SerializedEvents& out) {
    JsonWriter& writer = threadWriter();
    const boost::posix_time::ptime time = serialize(*event, writer);
    std::string json = writer.str();
    if (m_max == 1) {
        out.clear();
        out.emplace_back(time, std::move(json));
        return 1;
    }
    m_cache.push(new SerializedEvent(time, std::move(json)));
    const std::uint64_t count = m_count.fetch_add(1, std::memory_order_acq_rel) + 1;
    if (m_max != 0 && count >= m_max) return flushCache(out);
    return 0;
}

std::size_t RawEventStream::flushCache(SerializedEvents& out) {
    // A producer counts its event after pushing it, so the count and the cache can differ by the
    // events in between: what is handed out (and announced to the receiver) is what was popped.
    m_count.exchange(0, std::memory_order_acq_rel);
    out.clear();
    SerializedEvent* list = nullptr;
    m_cache.pop_reversed(list);
    // Newest first: reverse in place to restore the order of arrival.
    SerializedEvent* oldest_first = nullptr;
    std::uint64_t records = 0;
    while (list) {
        SerializedEvent* next = list->m_next;
        list->m_next = oldest_first;
        oldest_first = list;
        list = next;
        ++records;
    }
    m_cache.subtract(records);
    out.reserve(records);
    while (oldest_first) {
        SerializedEvent* next = oldest_first->m_next;
        out.emplace_back(oldest_first->m_time, std::move(oldest_first->m_json));
        delete oldest_first;
        oldest_first = next;
    }
    setLastFlush(boost::posix_time::microsec_clock::universal_time());
    return static_cast<std::size_t>(records);
}

}  // namespace ferrowind
