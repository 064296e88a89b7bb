#include <marrowfin/streams/BinaryStream.hpp>

#include <boost/date_time/posix_time/posix_time_types.hpp>

namespace ferrowind {

void BinaryStream::parseConfig(yajl_val config, const Vocabulary& vocabulary) {
    Stream::parseConfig(config, vocabulary);
    m_unencodable.assign(vocabulary.getLastTermRef() + 1, false);
    for (Vocabulary::TermRef ref = 1; ref <= vocabulary.getLastTermRef(); ++ref) {
        const Vocabulary::Term& term = vocabulary.getTerm(ref);
        m_unencodable[ref] = term.ref != Vocabulary::UNDEFINED_TERM_REF &&
                             (term.type == Vocabulary::TYPE_NULL || term.type == Vocabulary::TYPE_OBJECT);
    }
    if (m_event_type_term.ref == Vocabulary::UNDEFINED_TERM_REF) {
        for (Vocabulary::TermRef ref = 1; ref <= vocabulary.getLastTermRef(); ++ref) {
            const Vocabulary::Term& term = vocabulary.getTerm(ref);
            if (term.ref != Vocabulary::UNDEFINED_TERM_REF && term.type == Vocabulary::TYPE_OBJECT)
                m_terms.insert(term.ref);
        }
    }
    std::lock_guard lock(m_mutex);
    m_codec.updateVocabulary(vocabulary);
    {
        std::lock_guard single_lock(m_single_mutex);
        m_single_codec.updateVocabulary(vocabulary);
    }
    if (m_value_fields.empty()) return;
    EventStream::TermSet filter;
    for (const FieldPtr& field : m_value_fields) filter.insert(field->m_term);
    // The codec refuses a new filter while a chunk is open.
    m_codec.setTermFilter(filter);
    std::lock_guard single_lock(m_single_mutex);
    m_single_codec.setTermFilter(filter);
}

// Values of null and object terms (a handler may give its event term a value) cannot be
// encoded, and the JSON form leaves them out as well: the event is written without them
// rather than refused, so a forwarding instance loses no event.
EventPtr BinaryStream::encodable(const EventPtr& event) const {
    std::vector<Vocabulary::TermRef> unencodable;
    for (const ParameterNode& node : *event)
        if (node.termRef < m_unencodable.size() && m_unencodable[node.termRef])
            unencodable.push_back(node.termRef);
    if (unencodable.empty()) return event;
    EventPtr copy;
    EventFactory().create(copy, event->getType());
    if (!copy) return event;  // out of memory: the codec refuses the event as before
    *copy += *event;
    for (Vocabulary::TermRef ref : unencodable) copy->clear(ref);
    return copy;
}

std::size_t BinaryStream::process(const EventPtr& original, SerializedEvents& out) {
    const EventPtr event = encodable(original);
    if (m_max == 1) {
        boost::posix_time::ptime time(boost::posix_time::not_a_date_time);
        event->getDateTime(m_end_time_term.ref, time);
        std::stringstream buffer;
        {
            // One codec for single events, so its vocabulary copy is made once.
            std::lock_guard lock(m_single_mutex);
            m_single_codec.init(buffer.rdbuf());
            try {
                m_single_codec.write(event);
            } catch (...) {
                m_single_codec.init(nullptr);
                throw;
            }
            m_single_codec.finish();
            m_single_codec.init(nullptr);
        }
        out.clear();
        out.emplace_back(time, buffer.str());
        return 1;
    }
    std::lock_guard lock(m_mutex);
    if (!m_attached) {
        m_codec.init(m_buffer.rdbuf());
        m_attached = true;
    }
    m_codec.write(event);
    const std::uint64_t count = m_count.fetch_add(1, std::memory_order_relaxed) + 1;
    if (m_max != 0 && count >= m_max) return flushCacheNoLock(out);
    return 0;
}

std::size_t BinaryStream::flushCache(SerializedEvents& out) {
    std::lock_guard lock(m_mutex);
    return flushCacheNoLock(out);
}

std::size_t BinaryStream::flushCacheNoLock(SerializedEvents& out) {
    const std::uint64_t count = m_count.load(std::memory_order_relaxed);
    if (count == 0) return 0;
    m_codec.finish();
    m_codec.init(nullptr);
    m_attached = false;
    out.clear();
    out.emplace_back(boost::posix_time::ptime(boost::posix_time::not_a_date_time), m_buffer.str());
    m_buffer.str(std::string());
    m_buffer.clear();
    m_count.store(0, std::memory_order_relaxed);
    setLastFlush(boost::posix_time::microsec_clock::universal_time());
    return static_cast<std::size_t>(count);
}

}  // namespace ferrowind
