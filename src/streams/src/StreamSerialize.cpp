// The JSON document of one event and the values of content-extraction fields.
#include <marrowfin/streams/Stream.hpp>

#include <ferrowind/RegexBudget.hpp>
#include <ferrowind/TimeFacet.hpp>

#include <log4cplus/loggingmacros.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstring>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <type_traits>

namespace ferrowind {

namespace {

// Matcher steps one value's extraction may take: a search that scans the
// value a few hundred times fits, runaway backtracking on crafted traffic
// does not (it fails that event's document instead of holding the thread).
struct ExtractionBudget {
    explicit ExtractionBudget(std::size_t length)
        : left(1'000'000 + 256 * static_cast<std::uint64_t>(length)) {}
    std::uint64_t left;
};

class ExtractionLimitExceeded : public std::runtime_error {
public:
    ExtractionLimitExceeded() : std::runtime_error("content extraction regex exceeded its matching limit") {}
};

// A pointer into the value that charges every move to the budget.
class ExtractionIterator {
public:
    using iterator_category = std::random_access_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char*;
    using reference = const char&;

    ExtractionIterator() = default;
    ExtractionIterator(const char* position, ExtractionBudget* budget)
        : m_position(position), m_budget(budget) {}

    const char* base() const { return m_position; }
    reference operator*() const { return *m_position; }
    reference operator[](difference_type n) const { return m_position[n]; }
    ExtractionIterator& operator++() { return *this += 1; }
    ExtractionIterator& operator--() { return *this -= 1; }
    ExtractionIterator operator++(int) {
        ExtractionIterator old = *this;
        *this += 1;
        return old;
    }
    ExtractionIterator operator--(int) {
        ExtractionIterator old = *this;
        *this -= 1;
        return old;
    }
    ExtractionIterator& operator+=(difference_type n) {
        charge(n);
        m_position += n;
        return *this;
    }
    ExtractionIterator& operator-=(difference_type n) { return *this += -n; }
    ExtractionIterator operator+(difference_type n) const {
        ExtractionIterator moved = *this;
        return moved += n;
    }
    ExtractionIterator operator-(difference_type n) const {
        ExtractionIterator moved = *this;
        return moved -= n;
    }
    friend ExtractionIterator operator+(difference_type n, const ExtractionIterator& it) { return it + n; }
    difference_type operator-(const ExtractionIterator& other) const { return m_position - other.m_position; }
    bool operator==(const ExtractionIterator& other) const { return m_position == other.m_position; }
    bool operator!=(const ExtractionIterator& other) const { return m_position != other.m_position; }
    bool operator<(const ExtractionIterator& other) const { return m_position < other.m_position; }
    bool operator>(const ExtractionIterator& other) const { return m_position > other.m_position; }
    bool operator<=(const ExtractionIterator& other) const { return m_position <= other.m_position; }
    bool operator>=(const ExtractionIterator& other) const { return m_position >= other.m_position; }

private:
    void charge(difference_type n) const {
        if (!m_budget) return;
        const auto steps = static_cast<std::uint64_t>(n < 0 ? -n : n) + 1;
        if (m_budget->left < steps) throw ExtractionLimitExceeded();
        m_budget->left -= steps;
    }

    const char* m_position = nullptr;
    ExtractionBudget* m_budget = nullptr;
};

// The value alternative each data type holds (ParameterValue's index), -1
// for the types that are never written.
constexpr std::array<int, Vocabulary::TYPE_OBJECT + 1> HELD_ALTERNATIVE = [] {
    std::array<int, Vocabulary::TYPE_OBJECT + 1> held{};
    held.fill(8);  // texts and blobs
    held[Vocabulary::TYPE_NULL] = held[Vocabulary::TYPE_OBJECT] = -1;
    held[Vocabulary::TYPE_INT8] = held[Vocabulary::TYPE_INT16] = held[Vocabulary::TYPE_INT32] = 0;
    held[Vocabulary::TYPE_UINT8] = held[Vocabulary::TYPE_UINT16] = held[Vocabulary::TYPE_UINT32] = 1;
    held[Vocabulary::TYPE_INT64] = 2;
    held[Vocabulary::TYPE_UINT64] = 3;
    held[Vocabulary::TYPE_FLOAT] = 4;
    held[Vocabulary::TYPE_DOUBLE] = 5;
    held[Vocabulary::TYPE_LONG_DOUBLE] = 6;
    held[Vocabulary::TYPE_DATE_TIME] = held[Vocabulary::TYPE_DATE] = held[Vocabulary::TYPE_TIME] = 7;
    return held;
}();

// Writes the value as its alternative reads (checked beforehand).
struct ValueWriter : boost::static_visitor<void> {
    explicit ValueWriter(JsonWriter& writer) : gen(writer) {}
    template <typename Integer>
    void operator()(Integer value) const {
        gen.integer(value);
    }
    void operator()(float value) const { gen.number(static_cast<double>(value)); }
    void operator()(double value) const { gen.number(value); }
    void operator()(long double value) const { gen.number(static_cast<double>(value)); }
    void operator()(const boost::posix_time::ptime& value) const { gen.time(value); }
    void operator()(const Blob& value) const { gen.string(value.get(), value.size()); }
    JsonWriter& gen;
};

// Writes one value by the data type (nothing for null and object); false
// when the value held is not of the type's alternative. uint64 values are
// written as their digits, so values above the signed range stay exact.
bool serializeValue(JsonWriter& gen, const ParameterValue& value, Vocabulary::DataType type) {
    const int held = static_cast<std::size_t>(type) < HELD_ALTERNATIVE.size() ? HELD_ALTERNATIVE[type] : 8;
    if (held < 0) return true;
    if (value.which() != held) return false;
    boost::apply_visitor(ValueWriter(gen), value);
    return true;
}

// The values of one term under its name (the key written by writeKey). The
// member's name and term (from memberTerm) are only read for the messages.
template <typename WriteKey, typename MemberTerm>
void serializeValues(JsonWriter& gen, const WriteKey& writeKey, const MemberTerm& memberTerm,
                     Vocabulary::DataType type, bool is_list, const Event::ValuesRange& values, bool several,
                     const log4cplus::Logger& logger) {
    if (values.first == values.second) return;
    auto write = [&](const ParameterValue& value) {
        if (!serializeValue(gen, value, type))
            throw Event::TermTypeMismatchException(memberTerm().term, value);
    };
    if (!is_list && !several) {
        // Nothing at all, not even the name, for the types never written.
        if (type == Vocabulary::TYPE_NULL || type == Vocabulary::TYPE_OBJECT) return;
        writeKey();
        write(values.first->value);
        return;
    }
    if (!is_list) {
        LOG4CPLUS_DEBUG(logger, "Field " << memberTerm().name
                                         << " has multiple values but isList = false (term_id = "
                                         << memberTerm().term.id << ")");
    }
    writeKey();
    gen.openArray();
    for (auto it = values.first; it != values.second; ++it) write(it->value);
    gen.closeArray();
}

std::string serializeHex(const unsigned char* bytes, std::size_t length) {
    static const char DIGITS[] = "0123456789abcdef";
    std::string hex(length * 2, '\0');
    for (std::size_t i = 0; i < length; ++i) {
        hex[2 * i] = DIGITS[bytes[i] >> 4];
        hex[2 * i + 1] = DIGITS[bytes[i] & 0x0f];
    }
    return hex;
}

// Lower-case hex digest of the bytes followed by the salt.
std::string serializeDigest(const EVP_MD* md, const char* bytes, std::size_t length,
                            const std::string& salt) {
    std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digest_length = 0;
    if (!ctx || EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1 ||
        EVP_DigestUpdate(ctx.get(), bytes, length) != 1 ||
        (!salt.empty() && EVP_DigestUpdate(ctx.get(), salt.data(), salt.size()) != 1) ||
        EVP_DigestFinal_ex(ctx.get(), digest, &digest_length) != 1) {
        throw std::runtime_error("message digest failed");
    }
    return serializeHex(digest, digest_length);
}

// The part of a digest a transformation keeps, never beyond the text.
std::string serializeCut(const std::string& text, std::uint64_t offset, std::uint64_t length,
                         std::uint64_t full) {
    if (offset == 0 && length == full) return text;
    if (offset >= text.size()) return std::string();
    return text.substr(static_cast<std::size_t>(offset), static_cast<std::size_t>(length));
}

}  // namespace

std::string Stream::serialize(const Event& event) const {
    JsonWriter& gen = threadWriter();
    serialize(event, gen);
    return gen.str();
}

JsonWriter& Stream::threadWriter() {
    thread_local JsonWriter writer;
    return writer;
}

void Stream::prepareDocument() {
    m_document.clear();
    m_document_terms_used.clear();
    m_document_keys.clear();
    m_document_files = false;
    auto add = [&](const std::string& name, const Vocabulary::Term& term, bool is_list) {
        std::size_t length = 0;
        const std::string key = JsonWriter::keyText(name, length);
        m_document.push_back(DocumentMember{static_cast<std::uint32_t>(m_document_keys.size()),
                                            static_cast<std::uint32_t>(length), term.type, is_list});
        m_document_keys.append(key, 0, length);
        m_document_terms_used.push_back(DocumentMemberTerm{name, term});
    };
    add("endtime", m_end_time_term, false);
    add("timestamp", m_time_term, false);
    for (const FieldPtr& field : m_key_fields) add(field->m_name, field->m_term, field->m_is_list);
    for (const FieldPtr& field : m_value_fields) {
        // Extracted files are written as their own members, never as a value.
        if (field->m_term.ref != Vocabulary::UNDEFINED_TERM_REF &&
            (field->m_term.ref == m_request_file_term.ref || field->m_term.ref == m_response_file_term.ref)) {
            m_document_files = true;
            continue;
        }
        add(field->m_name, field->m_term, field->m_is_list);
    }
    m_document_keys.append(JsonWriter::BLOCK, ' ');
    m_document_terms.clear();
    for (std::size_t i = 0; i < m_document.size(); ++i)
        m_document_terms.emplace_back(m_document_terms_used[i].term.ref, i);
    // The byte counts the statistics take are found by the same walk, after the members.
    m_document_byte_refs = {m_cs_bytes_ref, m_sc_bytes_ref, m_bytes_ref};
    for (std::size_t k = 0; k < m_document_byte_refs.size(); ++k)
        m_document_terms.emplace_back(m_document_byte_refs[k], m_document.size() + k);
    std::sort(m_document_terms.begin(), m_document_terms.end());
}

Stream::OfferedBytes& Stream::offeredBytes() {
    thread_local OfferedBytes bytes;
    return bytes;
}

void Stream::noteOfferedBytes(const Event& event, const DocumentValues* found) const {
    OfferedBytes& note = offeredBytes();
    const DocumentValues* const counts = found + m_document.size();
    for (std::size_t k = 0; k < OfferedBytes::TERMS; ++k) {
        const Event::ValuesRange& range = counts[k].range;
        note.has[k] = range.first != range.second;
        if (!note.has[k]) continue;
        const unsigned long* value = boost::get<unsigned long>(&range.first->value);
        // Another type: the statistics look for themselves (and fail as they did).
        if (value == nullptr) return;
        note.values[k] = *value;
    }
    note.refs = m_document_byte_refs;
    note.stream = this;
    note.event = &event;
}

void Stream::findDocumentValues(const Event& event, DocumentValues* found) const {
    // The event keeps its values in term order: walk them beside the members
    // sorted by term. A long run of values that no member wants is jumped
    // over by a search instead. Each entry is written once, member by member
    // (a whole entry copied after its flag byte was stored waits for the store).
    constexpr int WALK_STEPS = 8;
    const Event::ConstIterator end = event.end();
    const auto put = [found](std::size_t i, const Event::ValuesRange& range, bool several) {
        DocumentValues* entry = ::new (static_cast<void*>(found + i)) DocumentValues;
        entry->range = range;
        entry->several = several;
    };
    const Event::ValuesRange none(end, end);
    const auto* next = m_document_terms.data();
    const auto* const last = next + m_document_terms.size();
    Event::ConstIterator it = event.begin();
    int skipped = 0;
    while (next != last && it != end) {
        const Vocabulary::TermRef ref = it->termRef;
        const Vocabulary::TermRef wanted = next->first;
        if (ref > wanted) {
            // No value for this member.
            put(next->second, none, false);
            ++next;
            continue;
        }
        Event::ValuesRange range(it, it);
        bool several = false;
        if (ref < wanted) {
            if (++skipped < WALK_STEPS) {
                ++it;
                continue;
            }
            range = event.equal_range(wanted);
            it = range.second;
            if (range.first != it) several = std::next(range.first) != it;
        } else {
            ++it;
            while (it != end && it->termRef == wanted) {
                ++it;
                several = true;
            }
            range.second = it;
        }
        skipped = 0;
        for (; next != last && next->first == wanted; ++next) put(next->second, range, several);
    }
    for (; next != last; ++next) put(next->second, none, false);
}

boost::posix_time::ptime Stream::serialize(const Event& event, JsonWriter& gen) const {
    gen.clear();
    return serializeAppend(event, gen);
}

boost::posix_time::ptime Stream::serializeAppend(const Event& event, JsonWriter& gen) const {
    // Value ranges of the members, in their order: endtime, timestamp, fields.
    // Left unset on the stack: findDocumentValues fills every entry.
    constexpr std::size_t ON_STACK = 64;
    alignas(DocumentValues) unsigned char on_stack[ON_STACK * sizeof(DocumentValues)];
    std::vector<DocumentValues> on_heap;
    auto* found = reinterpret_cast<DocumentValues*>(on_stack);
    const std::size_t slots = m_document.size() + OfferedBytes::TERMS;
    if (slots > ON_STACK) {
        on_heap.resize(slots);
        found = on_heap.data();
    }
    findDocumentValues(event, found);
    noteOfferedBytes(event, found);
    gen.openObject();
    if (m_http_input_format) {
        if (!m_header_meta) {
            emitEnvelopeMembers(gen);
            const Event::ValuesRange& end_time = found[0].range;
            if (end_time.first != end_time.second) {
                gen.key("time", 4);
                gen.number(
                    JsonWriter::epochSeconds(boost::get<boost::posix_time::ptime>(end_time.first->value)));
            }
        }
        gen.key("event", 5);
        gen.openObject();
    }
    const char* const keys = m_document_keys.data();
    for (std::size_t i = 0; i < m_document.size(); ++i) {
        const DocumentMember& member = m_document[i];
        serializeValues(
            gen, [&] { gen.preparedKey(keys + member.key_offset, member.key_length); },
            [&]() -> const DocumentMemberTerm& { return m_document_terms_used[i]; }, member.type,
            member.is_list, found[i].range, found[i].several, m_logger);
    }
    emitExtraEventMembers(gen, event);
    emitEventContentExtractionFields(gen, event);
    emitExtractedFileMembers(gen, event);
    if (m_http_input_format) gen.closeObject();
    gen.closeObject();
    const Event::ValuesRange& end_time = found[0].range;
    if (end_time.first == end_time.second) return boost::posix_time::ptime();
    return boost::get<boost::posix_time::ptime>(end_time.first->value);
}

void Stream::emitDouble(YajlGen& gen, double value) {
    char text[JsonWriter::FORMAT_DOUBLE_ROOM];
    const std::size_t length = JsonWriter::formatDouble(text, value);
    YajlGen::validateStatus(yajl_gen_number(gen.get(), text, length));
}

void Stream::emitEnvelopeMembers(YajlGen& gen) const {
    if (!m_index.empty()) {
        gen.jsonEmit("index", m_index);
    } else if (!m_default_index.empty()) {
        gen.jsonEmit("index", m_default_index);
    }
    gen.jsonEmit("source", m_source);
    gen.jsonEmit("sourcetype", m_sourcetype);
    if (!m_host.empty()) gen.jsonEmit("host", m_host);
}

void Stream::prepareEnvelope() {
    JsonWriter gen(256);
    gen.openObject();
    if (!m_index.empty() || !m_default_index.empty()) {
        gen.key("index", 5);
        gen.string(m_index.empty() ? m_default_index : m_index);
    }
    gen.key("source", 6);
    gen.string(m_source);
    gen.key("sourcetype", 10);
    gen.string(m_sourcetype);
    if (!m_host.empty()) {
        gen.key("host", 4);
        gen.string(m_host);
    }
    m_envelope.assign(gen.data() + 1, gen.size() - 1);
}

void Stream::emitEnvelopeMembers(JsonWriter& gen) const { gen.preparedMembers(m_envelope); }

void Stream::emitExtraEventMembers(JsonWriter&, const Event&) const {}

void Stream::emitEventTerm(JsonWriter& gen, const char* name, const Event& event,
                           const Vocabulary::Term& term, bool is_list) const {
    const DocumentMemberTerm member{name, term};
    const Event::ValuesRange values = event.equal_range(term.ref);
    const bool several = values.first != values.second && std::next(values.first) != values.second;
    serializeValues(
        gen, [&] { gen.key(name); }, [&]() -> const DocumentMemberTerm& { return member; }, term.type,
        is_list, values, several, m_logger);
}

void Stream::emitTerm(JsonWriter& gen, const char* name, const ParameterValue& value,
                      const Vocabulary::Term& term, bool write_name) {
    if (term.type == Vocabulary::TYPE_NULL || term.type == Vocabulary::TYPE_OBJECT) return;
    if (write_name) gen.key(name);
    if (!serializeValue(gen, value, term.type)) throw Event::TermTypeMismatchException(term, value);
}

void Stream::emitEventContentExtractionFields(JsonWriter& gen, const Event& event) const {
    if (m_content_fields.empty()) return;
    std::vector<std::string> values;
    for (const FieldPtr& field : m_content_fields) {
        values.clear();
        contentExtractionValues(event, *field, values, field->m_is_list);
        if (values.empty()) continue;
        gen.key(field->m_name);
        if (field->m_is_list) {
            gen.openArray();
            for (const std::string& value : values) gen.string(value);
            gen.closeArray();
        } else {
            gen.string(values.front());
        }
    }
}

void Stream::contentExtractionValues(const Event& event, const Field& field, std::vector<std::string>& out,
                                     bool is_list) const {
    const _Transformation& t = *field.m_transformation;
    const Event::ValuesRange range = event.equal_range(field.m_term.ref);
    switch (t.m_type) {
        case HEX:
            for (auto it = range.first; it != range.second; ++it) {
                const Blob& blob = boost::get<Blob>(it->value);
                out.push_back(serializeHex(reinterpret_cast<const unsigned char*>(blob.get()), blob.size()));
            }
            return;
        case MD5_HASH:
            computeHash(event, field, out, _Transformation::FULL_MD5_HASH_LEN);
            return;
        case SHA512_HASH:
            computeHash(event, field, out, _Transformation::FULL_SHA512_HASH_LEN);
            return;
        case REGEX:
            break;
    }
    for (auto it = range.first; it != range.second; ++it) {
        const Blob& blob = boost::get<Blob>(it->value);
        const char* position = blob.get();
        const char* const end = position + blob.size();
        ExtractionBudget budget(blob.size());
        if (ferrowind::RegexBudget::spent()) throw ExtractionLimitExceeded();
        const auto started = std::chrono::steady_clock::now();
        struct Charge {
            std::chrono::steady_clock::time_point since;
            ~Charge() { ferrowind::RegexBudget::charge(std::chrono::steady_clock::now() - since); }
        } charge{started};
        boost::match_results<ExtractionIterator> match;
        // Each search starts afresh where the last match ended, so a leading
        // ^ may match there; an empty match does not count.
        while (position <= end && boost::regex_search(ExtractionIterator(position, &budget),
                                                      ExtractionIterator(end, &budget), match, t.m_regex)) {
            if (match.length(0) == 0) {
                if (match[0].first.base() >= end) break;
                position = match[0].first.base() + 1;
                continue;
            }
            std::string result = t.m_format.empty() ? match.str(0) : match.format(t.m_format);
            if (t.m_hash_extracted) result = transformExtraction(t, result.data(), result.size());
            out.push_back(std::move(result));
            if (!is_list) return;
            position = match[0].second.base();
        }
    }
}

void Stream::computeHash(const Event& event, const Field& field, std::vector<std::string>& out,
                         std::uint64_t full_length) const {
    const _Transformation& t = *field.m_transformation;
    const auto& companions = t.m_type == MD5_HASH ? m_md5_hash_terms : m_sha512_hash_terms;
    const auto companion = companions.find(field.m_term.ref);
    // The producer's digest, when it delivered one (it saw the whole content, the event may hold a
    // cut of it); otherwise the digest of the values at hand.
    const Event::ValuesRange delivered =
        companion != companions.end() ? event.equal_range(companion->second) : Event::ValuesRange{};
    if (companion != companions.end() && delivered.first != delivered.second) {
        const Event::ValuesRange& range = delivered;
        for (auto it = range.first; it != range.second; ++it) {
            const Blob& blob = boost::get<Blob>(it->value);
            out.push_back(serializeCut(std::string(blob.get(), blob.size()), t.m_hash_offset, t.m_hash_len,
                                       full_length));
        }
        return;
    }
    const EVP_MD* md = t.m_type == MD5_HASH ? EVP_md5() : EVP_sha512();
    const Event::ValuesRange range = event.equal_range(field.m_term.ref);
    for (auto it = range.first; it != range.second; ++it) {
        const Blob& blob = boost::get<Blob>(it->value);
        if (blob.empty()) {
            out.emplace_back();
            continue;
        }
        out.push_back(serializeCut(serializeDigest(md, blob.get(), blob.size(), t.m_salt), t.m_hash_offset,
                                   t.m_hash_len, full_length));
    }
}

std::string Stream::transformExtraction(const _Transformation& transformation, const char* text,
                                        std::size_t length) {
    if (length == 0) return std::string();
    return serializeCut(serializeDigest(EVP_sha512(), text, length, transformation.m_salt),
                        transformation.m_hash_offset, transformation.m_hash_len,
                        _Transformation::FULL_SHA512_HASH_LEN);
}

}  // namespace ferrowind
