// The JSON document of one event and the values of content-extraction fields.
#include <marrowfin/streams/Stream.hpp>

#include <ferrowind/TimeFacet.hpp>

#include <log4cplus/loggingmacros.h>
#include <openssl/evp.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <stdexcept>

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

void serializeKey(YajlGen& gen, const char* name) {
    YajlGen::validateStatus(yajl_gen_string(gen.get(), reinterpret_cast<const unsigned char*>(name),
                                            std::char_traits<char>::length(name)));
}

void serializeString(YajlGen& gen, const char* text, std::size_t length) {
    YajlGen::validateStatus(yajl_gen_string(gen.get(), reinterpret_cast<const unsigned char*>(text), length));
}

void serializeDigits(char* out, unsigned value, int width) {
    for (int i = width - 1; i >= 0; --i) {
        out[i] = static_cast<char>('0' + value % 10);
        value /= 10;
    }
}

// The text of TimeFacet::to_iso_8601, without printf on the common path.
void serializeTime(YajlGen& gen, const boost::posix_time::ptime& time) {
    char buffer[32];
    std::size_t length = 0;
    if (time.is_special()) {
        length = static_cast<std::size_t>(TimeFacet::to_iso_8601(buffer, time));
    } else {
        const auto ymd = time.date().year_month_day();
        const auto tod = time.time_of_day();
        const auto fraction = static_cast<unsigned>(tod.fractional_seconds());
        serializeDigits(buffer, ymd.year, 4);
        buffer[4] = '-';
        serializeDigits(buffer + 5, ymd.month, 2);
        buffer[7] = '-';
        serializeDigits(buffer + 8, ymd.day, 2);
        buffer[10] = 'T';
        serializeDigits(buffer + 11, static_cast<unsigned>(tod.hours()), 2);
        buffer[13] = ':';
        serializeDigits(buffer + 14, static_cast<unsigned>(tod.minutes()), 2);
        buffer[16] = ':';
        serializeDigits(buffer + 17, static_cast<unsigned>(tod.seconds()), 2);
        length = 19;
        if (fraction > 0) {
            buffer[length++] = '.';
            serializeDigits(buffer + length, fraction, 6);
            length += 6;
        }
        buffer[length++] = 'Z';
    }
    serializeString(gen, buffer, length);
}

template <typename T>
void serializeInteger(yajl_gen handle, T value) {
    char digits[24];
    const auto result = std::to_chars(digits, digits + sizeof(digits), value);
    YajlGen::validateStatus(yajl_gen_number(handle, digits, static_cast<std::size_t>(result.ptr - digits)));
}

void serializeDouble(yajl_gen handle, double value) {
    if (!std::isfinite(value)) YajlGen::validateStatus(yajl_gen_invalid_number);
    char text[48];
    const auto result = std::to_chars(text, text + sizeof(text) - 2, value, std::chars_format::general, 20);
    std::size_t length = static_cast<std::size_t>(result.ptr - text);
    if (std::strspn(text, "0123456789-") >= length) {
        text[length++] = '.';
        text[length++] = '0';
    }
    YajlGen::validateStatus(yajl_gen_number(handle, text, length));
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
    // One generator per thread, emptied for each document.
    thread_local YajlGen gen;
    yajl_gen_reset(gen.get(), nullptr);
    yajl_gen_clear(gen.get());
    YajlGen::validateStatus(gen.mapOpen());
    if (m_http_input_format) {
        if (!m_header_meta) {
            emitEnvelopeMembers(gen);
            boost::posix_time::ptime end_time;
            if (event.getDateTime(m_end_time_term.ref, end_time)) {
                serializeKey(gen, "time");
                serializeDouble(gen.get(), TimeFacet::to_epoch_ms(end_time));
            }
        }
        serializeKey(gen, "event");
        YajlGen::validateStatus(gen.mapOpen());
    }
    emitEventTerm(gen, "endtime", event, m_end_time_term, false);
    emitEventTerm(gen, "timestamp", event, m_time_term, false);
    for (const FieldPtr& field : m_key_fields) {
        emitEventTerm(gen, field->m_name.c_str(), event, field->m_term, field->m_is_list);
    }
    for (const FieldPtr& field : m_value_fields) {
        // Extracted files are written as their own members, never as a value.
        if (field->m_term.ref != Vocabulary::UNDEFINED_TERM_REF &&
            (field->m_term.ref == m_request_file_term.ref || field->m_term.ref == m_response_file_term.ref)) {
            continue;
        }
        emitEventTerm(gen, field->m_name.c_str(), event, field->m_term, field->m_is_list);
    }
    emitExtraEventMembers(gen, event);
    emitEventContentExtractionFields(gen, event);
    emitExtractedFileMembers(gen, event);
    if (m_http_input_format) YajlGen::validateStatus(gen.mapClose());
    YajlGen::validateStatus(gen.mapClose());

    const unsigned char* buffer = nullptr;
    std::size_t length = 0;
    YajlGen::validateStatus(yajl_gen_get_buf(gen.get(), &buffer, &length));
    return std::string(reinterpret_cast<const char*>(buffer), length);
}

void Stream::emitDouble(YajlGen& gen, double value) { serializeDouble(gen.get(), value); }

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

void Stream::emitExtraEventMembers(YajlGen&, const Event&) const {}

void Stream::emitEventTerm(YajlGen& gen, const char* name, const Event& event, const Vocabulary::Term& term,
                           bool is_list) const {
    const Event::ValuesRange range = event.equal_range(term.ref);
    if (range.first == range.second) return;
    auto second = range.first;
    ++second;
    if (!is_list && second == range.second) {
        emitTerm(gen, name, range.first->value, term, true);
        return;
    }
    if (!is_list) {
        LOG4CPLUS_DEBUG(m_logger, "Field " << name << " has multiple values but isList = false (term_id = "
                                           << term.id << ")");
    }
    serializeKey(gen, name);
    YajlGen::validateStatus(yajl_gen_array_open(gen.get()));
    for (auto it = range.first; it != range.second; ++it) emitTerm(gen, name, it->value, term, false);
    YajlGen::validateStatus(yajl_gen_array_close(gen.get()));
}

void Stream::emitTerm(YajlGen& gen, const char* name, const ParameterValue& value,
                      const Vocabulary::Term& term, bool write_name) {
    const yajl_gen handle = gen.get();
    auto expect = [&](int which) {
        if (value.which() != which) throw Event::TermTypeMismatchException(term, value);
    };
    switch (term.type) {
        case Vocabulary::TYPE_NULL:
        case Vocabulary::TYPE_OBJECT:
            return;
        default:
            break;
    }
    if (write_name) serializeKey(gen, name);
    switch (term.type) {
        case Vocabulary::TYPE_INT8:
        case Vocabulary::TYPE_INT16:
        case Vocabulary::TYPE_INT32:
            expect(0);
            serializeInteger(handle, boost::get<int>(value));
            break;
        case Vocabulary::TYPE_UINT8:
        case Vocabulary::TYPE_UINT16:
        case Vocabulary::TYPE_UINT32:
            expect(1);
            serializeInteger(handle, boost::get<unsigned int>(value));
            break;
        case Vocabulary::TYPE_INT64:
            expect(2);
            serializeInteger(handle, boost::get<long>(value));
            break;
        case Vocabulary::TYPE_UINT64: {
            expect(3);
            // As digits: values above the signed range stay exact.
            serializeInteger(handle, boost::get<unsigned long>(value));
            break;
        }
        case Vocabulary::TYPE_FLOAT:
            expect(4);
            serializeDouble(handle, static_cast<double>(boost::get<float>(value)));
            break;
        case Vocabulary::TYPE_DOUBLE:
            expect(5);
            serializeDouble(handle, boost::get<double>(value));
            break;
        case Vocabulary::TYPE_LONG_DOUBLE:
            expect(6);
            serializeDouble(handle, static_cast<double>(boost::get<long double>(value)));
            break;
        case Vocabulary::TYPE_DATE_TIME:
        case Vocabulary::TYPE_DATE:
        case Vocabulary::TYPE_TIME:
            expect(7);
            serializeTime(gen, boost::get<boost::posix_time::ptime>(value));
            break;
        default: {
            expect(8);
            const Blob& blob = boost::get<Blob>(value);
            serializeString(gen, blob.get(), blob.size());
            break;
        }
    }
}

void Stream::emitEventContentExtractionFields(YajlGen& gen, const Event& event) const {
    std::vector<std::string> values;
    for (const FieldPtr& field : m_content_fields) {
        values.clear();
        contentExtractionValues(event, *field, values, field->m_is_list);
        if (values.empty()) continue;
        serializeKey(gen, field->m_name.c_str());
        if (field->m_is_list) {
            YajlGen::validateStatus(yajl_gen_array_open(gen.get()));
            for (const std::string& value : values) serializeString(gen, value.data(), value.size());
            YajlGen::validateStatus(yajl_gen_array_close(gen.get()));
        } else {
            serializeString(gen, values.front().data(), values.front().size());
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
    if (companion != companions.end()) {
        const Event::ValuesRange range = event.equal_range(companion->second);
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
