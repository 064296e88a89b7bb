#include <ferrowind/EventStream.hpp>

#include <dozi/algorithm.hpp>

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include <cstring>
#include <limits>

namespace ferrowind {

const std::string EventStream::PROTOCOL_START_BYTES("\xC3\xCD\xD3", 3);

namespace {

using boost::posix_time::ptime;

constexpr std::uint16_t DEFINITION_MARKER = 0xFFFF;
constexpr std::uint16_t END_OF_EVENT = 0x0000;
constexpr Vocabulary::TermRef MAX_WRITABLE_REF = 0xFFFE;
constexpr std::size_t MAX_ID_LENGTH = 0xFF;
constexpr std::uint64_t MAX_TEXT_LENGTH = 0xFFFFFFFFULL;
// Text values longer than this are read in pieces, so a length field cannot
// make the reader allocate more than the input actually holds.
constexpr std::size_t READ_CHUNK = 64 * 1024;
constexpr std::int64_t MICROS_PER_DAY = 86400000000LL;

// A time stamp's stored 64-bit count (the special values included).
std::int64_t timeCount(const ptime& t) {
    if (t.is_pos_infinity()) return std::numeric_limits<std::int64_t>::max();
    if (t.is_neg_infinity()) return std::numeric_limits<std::int64_t>::min();
    if (t.is_not_a_date_time()) return std::numeric_limits<std::int64_t>::max() - 1;
    return static_cast<std::int64_t>(t.date().day_number()) * MICROS_PER_DAY + t.time_of_day().ticks();
}

const ptime& epoch() {
    static const ptime value(boost::gregorian::date(1970, 1, 1));
    return value;
}

// Microseconds since the epoch as written; the special values keep their
// stored counts relative to the epoch (wrapping arithmetic).
std::int64_t toEpochMicros(const ptime& t) {
    return static_cast<std::int64_t>(static_cast<std::uint64_t>(timeCount(t)) -
                                     static_cast<std::uint64_t>(timeCount(epoch())));
}

// False for a count outside the calendar that ptime can hold.
bool fromEpochMicros(std::int64_t micros, ptime& out) {
    static const std::int64_t min_count = timeCount(ptime(boost::gregorian::date(1400, 1, 1)));
    static const std::int64_t max_count =
        timeCount(ptime(boost::gregorian::date(9999, 12, 31),
                        boost::posix_time::hours(24) - boost::posix_time::microseconds(1)));
    const auto count = static_cast<std::int64_t>(static_cast<std::uint64_t>(micros) +
                                                 static_cast<std::uint64_t>(timeCount(epoch())));
    if (count == std::numeric_limits<std::int64_t>::max()) {
        out = ptime(boost::posix_time::pos_infin);
    } else if (count == std::numeric_limits<std::int64_t>::min()) {
        out = ptime(boost::posix_time::neg_infin);
    } else if (count == std::numeric_limits<std::int64_t>::max() - 1) {
        out = ptime(boost::posix_time::not_a_date_time);
    } else if (count >= min_count && count <= max_count) {
        out = epoch() + boost::posix_time::microseconds(micros);
    } else {
        return false;
    }
    return true;
}

void putUnsigned(std::string& out, std::uint64_t value, unsigned bytes) {
    char buf[8];
    for (unsigned i = 0; i < bytes; ++i) buf[i] = static_cast<char>(value >> (8 * (bytes - 1 - i)));
    out.append(buf, bytes);
}

std::uint64_t getUnsigned(const unsigned char* buf, unsigned bytes) {
    std::uint64_t value = 0;
    for (unsigned i = 0; i < bytes; ++i) value = (value << 8) | buf[i];
    return value;
}

void putFloat(std::string& out, long double value, std::size_t exp_bits, std::size_t fraction_bits) {
    unsigned char buf[16];
    dozi::algorithm::float_to_bytes(value, buf, exp_bits, fraction_bits);
    out.append(reinterpret_cast<const char*>(buf), (1 + exp_bits + fraction_bits) / 8);
}

// The value's alternative T, or TermTypeMismatchException.
template <typename T>
const T& alternative(const Vocabulary::Term& term, const ParameterValue& value) {
    const T* held = boost::get<T>(&value);
    if (!held) throw Event::TermTypeMismatchException(term, value);
    return *held;
}

}  // namespace

// Configuration ---------------------------------------------------------------

void EventStream::updateVocabulary(const Vocabulary& vocabulary) {
    Codec::updateVocabulary(vocabulary);
    if (m_header_written || m_term_filter.empty()) return;
    TermSet refreshed;
    for (Vocabulary::Term term : m_term_filter) {
        m_vocab_ptr->refreshTerm(term);
        refreshed.insert(term);
    }
    m_term_filter.swap(refreshed);
}

CodecPtr EventStream::clone() const {
    auto copy = std::make_shared<EventStream>();
    copy->m_plugin_id = m_plugin_id;
    copy->m_plugin_name = m_plugin_name;
    copy->m_comment = m_comment;
    copy->m_config_mgr_ptr = m_config_mgr_ptr;
    if (m_vocab_ptr) copy->updateVocabulary(*m_vocab_ptr);
    copy->m_event_type = m_event_type;
    copy->m_content_type = m_content_type;
    return copy;
}

void EventStream::finish() {
    m_header_written = false;
    m_written_terms.clear();
    m_defined_vocab_ptr.reset();
    m_read_state = READ_HEADER;
    m_remote_items.clear();
    m_remote_index.clear();
}

void EventStream::init(std::streambuf* buffer) {
    finish();
    Codec::init(buffer);
}

void EventStream::setTermFilter(const TermSet& terms) {
    if (m_header_written) throw TermFilterException();
    m_term_filter = terms;
}

// Writing ---------------------------------------------------------------------

void EventStream::checkWritable(Vocabulary::TermRef ref) const {
    if (ref == Vocabulary::UNDEFINED_TERM_REF || ref > m_vocab_ptr->getLastTermRef() ||
        m_vocab_ptr->getTerm(ref).ref != ref) {
        throw UnwritableTermException("no term has the reference " + std::to_string(ref));
    }
    const Vocabulary::Term& term = m_vocab_ptr->getTerm(ref);
    if (ref > MAX_WRITABLE_REF) throw UnwritableTermException(term.id + " (reference above 65534)");
    if (term.id.size() > MAX_ID_LENGTH)
        throw UnwritableTermException(term.id + " (identifier over 255 bytes)");
}

void EventStream::defineTerm(Vocabulary::TermRef ref, std::vector<Vocabulary::TermRef>& defined) {
    checkWritable(ref);
    if (m_written_terms.size() < ref + 1) m_written_terms.resize(ref + 1, false);
    if (m_written_terms[ref]) return;
    const Vocabulary::Term& term = m_vocab_ptr->getTerm(ref);
    putUnsigned(m_out, DEFINITION_MARKER, 2);
    putUnsigned(m_out, ref, 2);
    putUnsigned(m_out, static_cast<std::uint8_t>(term.type), 1);
    putUnsigned(m_out, term.id.size(), 1);
    putUnsigned(m_out, 0, 1);  // comment length: never sent
    putUnsigned(m_out, 0, 1);  // format length: never sent
    putUnsigned(m_out, static_cast<std::uint32_t>(term.size), 4);
    m_out.append(term.id);
    m_written_terms[ref] = true;
    defined.push_back(ref);
}

void EventStream::encodeTermRef(Vocabulary::TermRef ref) { putUnsigned(m_out, ref, 2); }

void EventStream::encodeValue(const Vocabulary::Term& term, const ParameterValue& value) {
    switch (term.type) {
        case Vocabulary::TYPE_INT8:
            putUnsigned(m_out, static_cast<std::uint32_t>(alternative<int>(term, value)), 1);
            break;
        case Vocabulary::TYPE_INT16:
            putUnsigned(m_out, static_cast<std::uint32_t>(alternative<int>(term, value)), 2);
            break;
        case Vocabulary::TYPE_INT32:
            putUnsigned(m_out, static_cast<std::uint32_t>(alternative<int>(term, value)), 4);
            break;
        case Vocabulary::TYPE_UINT8:
            putUnsigned(m_out, alternative<unsigned int>(term, value), 1);
            break;
        case Vocabulary::TYPE_UINT16:
            putUnsigned(m_out, alternative<unsigned int>(term, value), 2);
            break;
        case Vocabulary::TYPE_UINT32:
            putUnsigned(m_out, alternative<unsigned int>(term, value), 4);
            break;
        case Vocabulary::TYPE_INT64:
            putUnsigned(m_out, static_cast<std::uint64_t>(alternative<long>(term, value)), 8);
            break;
        case Vocabulary::TYPE_UINT64:
            putUnsigned(m_out, alternative<unsigned long>(term, value), 8);
            break;
        case Vocabulary::TYPE_FLOAT:
            putFloat(m_out, alternative<float>(term, value), 8, 23);
            break;
        case Vocabulary::TYPE_DOUBLE:
            putFloat(m_out, alternative<double>(term, value), 11, 52);
            break;
        case Vocabulary::TYPE_LONG_DOUBLE:
            putFloat(m_out, alternative<long double>(term, value), 15, 112);
            break;
        case Vocabulary::TYPE_DATE_TIME:
        case Vocabulary::TYPE_DATE:
        case Vocabulary::TYPE_TIME:
            putUnsigned(m_out, static_cast<std::uint64_t>(toEpochMicros(alternative<ptime>(term, value))), 8);
            break;
        default:
            if (!Vocabulary::isTextType(term.type)) throw Event::TermTypeNotSerializableException();
            {
                const Blob& blob = alternative<Blob>(term, value);
                std::uint64_t length = blob.size();
                if (term.type == Vocabulary::TYPE_CHAR && length > term.size) length = term.size;
                if (length > MAX_TEXT_LENGTH) throw UnwritableTermException(term.id + " (text over 4 GiB)");
                putUnsigned(m_out, length, 4);
                m_out.append(blob.get(), static_cast<std::size_t>(length));
            }
            break;
    }
}

bool EventStream::write(const EventPtr& event) {
    std::streambuf* buffer = rdbuf_safe();
    if (!event) return false;
    if (!m_vocab_ptr) throw InitException(m_plugin_id);

    // The event is encoded whole before anything reaches the buffer: a value
    // that cannot be written must not leave half an event for the reader.
    if (m_defined_vocab_ptr != m_vocab_ptr) {
        // A new vocabulary copy may number terms differently: define every
        // term again before its next use, or the reader would file values
        // under the terms that used to have those numbers.
        m_written_terms.clear();
        m_defined_vocab_ptr = m_vocab_ptr;
    }
    m_out.clear();
    std::vector<Vocabulary::TermRef> defined;
    try {
        if (!m_header_written) {
            m_out.append(PROTOCOL_START_BYTES);
            m_out.push_back(static_cast<char>(PROTOCOL_VERSION));
        }
        defineTerm(event->getType(), defined);
        encodeTermRef(event->getType());
        auto encodeOne = [&](const ParameterNode& node) {
            defineTerm(node.termRef, defined);
            encodeTermRef(node.termRef);
            encodeValue(m_vocab_ptr->getTerm(node.termRef), node.value);
        };
        if (m_term_filter.empty()) {
            for (const ParameterNode& node : *event) encodeOne(node);
        } else {
            for (const Vocabulary::Term& term : m_term_filter) {
                const Event::ValuesRange range = event->equal_range(term.ref);
                for (auto it = range.first; it != range.second; ++it) encodeOne(*it);
            }
        }
        putUnsigned(m_out, END_OF_EVENT, 2);
    } catch (...) {
        for (const Vocabulary::TermRef ref : defined) m_written_terms[ref] = false;
        throw;
    }
    m_header_written = true;
    const auto size = static_cast<std::streamsize>(m_out.size());
    return buffer->sputn(m_out.data(), size) == size;
}

// Reading ---------------------------------------------------------------------

bool EventStream::readBytes(void* out, std::size_t length) {
    return m_streambuf_ptr->sgetn(static_cast<char*>(out), static_cast<std::streamsize>(length)) ==
           static_cast<std::streamsize>(length);
}

bool EventStream::readU16(std::uint16_t& value) {
    unsigned char buf[2];
    if (!readBytes(buf, 2)) return false;
    value = static_cast<std::uint16_t>(getUnsigned(buf, 2));
    return true;
}

const EventStream::RemoteVocabItem* EventStream::remoteItem(std::uint16_t ref) const {
    if (ref >= m_remote_index.size() || m_remote_index[ref] == 0) return nullptr;
    return &m_remote_items[m_remote_index[ref] - 1];
}

bool EventStream::readTermDefinition() {
    unsigned char head[10];
    if (!readBytes(head, sizeof(head))) return false;
    RemoteVocabItem item;
    item.ref = getUnsigned(head, 2);
    item.type = static_cast<Vocabulary::DataType>(head[2]);
    item.size = getUnsigned(head + 6, 4);
    item.id.resize(head[3]);
    item.comment.resize(head[4]);
    item.format.resize(head[5]);
    if (!readBytes(item.id.data(), item.id.size()) || !readBytes(item.comment.data(), item.comment.size()) ||
        !readBytes(item.format.data(), item.format.size())) {
        return false;
    }
    // 0 ends an event and 0xFFFF marks a definition: no value can use them.
    if (item.ref == END_OF_EVENT || item.ref == DEFINITION_MARKER) return true;
    item.local_ref = m_vocab_ptr ? m_vocab_ptr->findTerm(item.id) : Vocabulary::UNDEFINED_TERM_REF;

    const auto ref = static_cast<std::size_t>(item.ref);
    if (m_remote_index.size() < ref + 1) m_remote_index.resize(ref + 1, 0);
    if (m_remote_index[ref] != 0) {
        m_remote_items[m_remote_index[ref] - 1] = std::move(item);
    } else {
        m_remote_items.push_back(std::move(item));
        m_remote_index[ref] = static_cast<std::uint16_t>(m_remote_items.size());
    }
    return true;
}

bool EventStream::readValue(const RemoteVocabItem& item, Event* event) {
    unsigned char buf[16];
    const Vocabulary::TermRef ref = item.local_ref;
    switch (item.type) {
        case Vocabulary::TYPE_INT8:
            if (!readBytes(buf, 1)) return false;
            if (event) event->insert(ref, static_cast<int>(static_cast<std::int8_t>(buf[0])));
            return true;
        case Vocabulary::TYPE_UINT8:
            if (!readBytes(buf, 1)) return false;
            if (event) event->insert(ref, static_cast<unsigned int>(buf[0]));
            return true;
        case Vocabulary::TYPE_INT16:
            if (!readBytes(buf, 2)) return false;
            if (event) event->insert(ref, static_cast<int>(static_cast<std::int16_t>(getUnsigned(buf, 2))));
            return true;
        case Vocabulary::TYPE_UINT16:
            if (!readBytes(buf, 2)) return false;
            if (event) event->insert(ref, static_cast<unsigned int>(getUnsigned(buf, 2)));
            return true;
        case Vocabulary::TYPE_INT32:
            if (!readBytes(buf, 4)) return false;
            if (event) event->insert(ref, static_cast<int>(static_cast<std::int32_t>(getUnsigned(buf, 4))));
            return true;
        case Vocabulary::TYPE_UINT32:
            if (!readBytes(buf, 4)) return false;
            if (event) event->insert(ref, static_cast<unsigned int>(getUnsigned(buf, 4)));
            return true;
        case Vocabulary::TYPE_INT64:
            if (!readBytes(buf, 8)) return false;
            if (event) event->insert(ref, static_cast<long>(getUnsigned(buf, 8)));
            return true;
        case Vocabulary::TYPE_UINT64:
            if (!readBytes(buf, 8)) return false;
            if (event) event->insert(ref, static_cast<unsigned long>(getUnsigned(buf, 8)));
            return true;
        case Vocabulary::TYPE_FLOAT:
        case Vocabulary::TYPE_DOUBLE:
        case Vocabulary::TYPE_LONG_DOUBLE: {
            const std::size_t exp_bits = item.type == Vocabulary::TYPE_FLOAT    ? 8
                                         : item.type == Vocabulary::TYPE_DOUBLE ? 11
                                                                                : 15;
            const std::size_t fraction_bits = item.type == Vocabulary::TYPE_FLOAT    ? 23
                                              : item.type == Vocabulary::TYPE_DOUBLE ? 52
                                                                                     : 112;
            if (!readBytes(buf, (1 + exp_bits + fraction_bits) / 8)) return false;
            if (!event) return true;
            long double number = 0;
            dozi::algorithm::float_from_bytes(number, buf, exp_bits, fraction_bits);
            if (item.type == Vocabulary::TYPE_FLOAT) {
                event->insert(ref, static_cast<float>(number));
            } else if (item.type == Vocabulary::TYPE_DOUBLE) {
                event->insert(ref, static_cast<double>(number));
            } else {
                event->insert(ref, number);
            }
            return true;
        }
        case Vocabulary::TYPE_DATE_TIME:
        case Vocabulary::TYPE_DATE:
        case Vocabulary::TYPE_TIME: {
            if (!readBytes(buf, 8)) return false;
            ptime time;
            if (!fromEpochMicros(static_cast<std::int64_t>(getUnsigned(buf, 8)), time)) return false;
            if (event) event->insert(ref, time);
            return true;
        }
        case Vocabulary::TYPE_NULL:
        case Vocabulary::TYPE_OBJECT:
            throw Event::TermTypeNotSerializableException();
        default:
            break;
    }
    if (!Vocabulary::isTextType(item.type)) return false;  // a data type this format does not know

    if (!readBytes(buf, 4)) return false;
    const std::size_t length = static_cast<std::size_t>(getUnsigned(buf, 4));
    if (!event) {
        char skip[4096];
        for (std::size_t left = length; left > 0;) {
            const std::size_t part = left < sizeof(skip) ? left : sizeof(skip);
            if (!readBytes(skip, part)) return false;
            left -= part;
        }
        return true;
    }
    DummyEventAllocator& allocator = event->getAllocator();
    if (length <= READ_CHUNK) {
        Blob blob = Blob::create(allocator, length);
        if (blob.isNull() || !readBytes(blob.mutableData(), length)) return false;
        event->insert(ref, blob);
        return true;
    }
    // Long texts grow with what actually arrives.
    std::string text;
    for (std::size_t left = length; left > 0;) {
        const std::size_t part = left < READ_CHUNK ? left : READ_CHUNK;
        const std::size_t at = text.size();
        text.resize(at + part);
        if (!readBytes(text.data() + at, part)) return false;
        left -= part;
    }
    event->insert(ref, Blob(allocator, text.data(), text.size()));
    return true;
}

bool EventStream::read(EventPtr& event) {
    std::streambuf* buffer = rdbuf_safe();
    if (buffer->sgetc() == std::streambuf::traits_type::eof()) return false;
    for (;;) {
        switch (m_read_state) {
            case READ_HEADER: {
                char start[3];
                if (!readBytes(start, 3) || std::memcmp(start, PROTOCOL_START_BYTES.data(), 3) != 0)
                    return false;
                unsigned char version = 0;
                if (!readBytes(&version, 1) || version > PROTOCOL_VERSION) return false;
                m_remote_items.clear();
                m_remote_index.assign(1, 0);  // entry 0: always empty
                m_read_state = READ_EVENT;
                break;
            }
            case READ_EVENT: {
                std::uint16_t type = 0;
                if (!readU16(type)) return false;
                if (type == DEFINITION_MARKER) {
                    if (!readTermDefinition()) return false;
                    break;
                }
                // Type 0 is no term: a writer never sends it.
                const RemoteVocabItem* item = type == END_OF_EVENT ? nullptr : remoteItem(type);
                if (!item || item->local_ref == Vocabulary::UNDEFINED_TERM_REF) return false;
                EventFactory(*m_allocator_factory_ptr).create(event, item->local_ref);
                if (!event) return false;
                m_read_state = READ_VALUES;
                break;
            }
            case READ_VALUES: {
                std::uint16_t ref = 0;
                if (!readU16(ref)) return false;
                if (ref == END_OF_EVENT) {
                    m_read_state = READ_EVENT;
                    return true;
                }
                if (ref == DEFINITION_MARKER) {
                    if (!readTermDefinition()) return false;
                    break;
                }
                if (ref >= m_remote_index.size() || !event) return false;
                const RemoteVocabItem* item = remoteItem(ref);
                // A slot below the highest definition that none filled.
                if (!item) throw Event::TermTypeNotSerializableException();
                if (m_read_value_budget == 0) throw ReadLimitException();
                --m_read_value_budget;
                if (!readValue(*item,
                               item->local_ref != Vocabulary::UNDEFINED_TERM_REF ? event.get() : nullptr)) {
                    return false;
                }
                break;
            }
        }
    }
}

}  // namespace ferrowind
