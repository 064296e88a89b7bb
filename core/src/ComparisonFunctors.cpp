// The collation string matchers of the text comparisons.
#include <ferrowind/Comparison.hpp>

#include <log4cplus/loggingmacros.h>
#include <unicode/uiter.h>
#include <unicode/usearch.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>
#include <unicode/utf8.h>

#include <climits>
#include <memory>
#include <new>

namespace ferrowind {

namespace {

// ICU takes 32-bit lengths; longer texts are judged by their first 2 GiB.
int32_t icuLength(std::size_t length) {
    return length > static_cast<std::size_t>(INT32_MAX) ? INT32_MAX : static_cast<int32_t>(length);
}

const Blob& blobOf(const ParameterValue& value) { return boost::get<Blob>(value); }

}  // namespace

Comparison::ComparisonFunctor::ComparisonFunctor(const log4cplus::Logger& logger, const std::string& pattern,
                                                 UColAttributeValue strength)
    : m_logger(logger) {
    UErrorCode status = U_ZERO_ERROR;
    m_collator = ucol_open(nullptr, &status);
    if (U_FAILURE(status)) {
        LOG4CPLUS_ERROR(m_logger, "ucol_open() returned error code " << u_errorName(status) << " - throwing");
        if (m_collator) ucol_close(m_collator);
        throw UnexpectedICUErrorCodeException("ucol_open", u_errorName(status));
    }
    if (strength != UCOL_DEFAULT) {
        ucol_setAttribute(m_collator, UCOL_STRENGTH, strength, &status);
        if (U_FAILURE(status)) {
            ucol_close(m_collator);
            LOG4CPLUS_ERROR(
                m_logger, "ucol_setAttribute() returned error code " << u_errorName(status) << " - throwing");
            throw UnexpectedICUErrorCodeException("ucol_setAttribute", u_errorName(status));
        }
    }
    status = U_ZERO_ERROR;
    int32_t length = 0;
    u_strFromUTF8(nullptr, 0, &length, pattern.c_str(), -1, &status);
    if (U_FAILURE(status) && status != U_BUFFER_OVERFLOW_ERROR) {
        ucol_close(m_collator);
        LOG4CPLUS_ERROR(m_logger, "u_strFromUTF8() returned unexpected error code " << u_errorName(status)
                                                                                    << " - throwing");
        throw UnexpectedICUErrorCodeException("u_strFromUTF8", u_errorName(status));
    }
    if (length == 0) return;
    m_pattern_buf = new (std::nothrow) UChar[static_cast<std::size_t>(length)];
    if (!m_pattern_buf) {
        ucol_close(m_collator);
        const std::bad_alloc error;
        LOG4CPLUS_ERROR(m_logger,
                        "m_pattern_buf_len: " << length << " - " << error.what() << " - rethrowing");
        throw BadAllocException("m_pattern_buf_len = " + std::to_string(length));
    }
    status = U_ZERO_ERROR;
    u_strFromUTF8(m_pattern_buf, length, nullptr, pattern.c_str(), -1, &status);
    if (U_FAILURE(status)) {  // the missing terminator is only a warning
        delete[] m_pattern_buf;
        ucol_close(m_collator);
        LOG4CPLUS_ERROR(m_logger, "u_strFromUTF8() returned unexpected error code " << u_errorName(status)
                                                                                    << " - throwing");
        throw UnexpectedICUErrorCodeException("u_strFromUTF8", u_errorName(status));
    }
    m_pattern_buf_len = length;
}

Comparison::ComparisonFunctor::~ComparisonFunctor() {
    delete[] m_pattern_buf;
    ucol_close(m_collator);
}

void Comparison::ComparisonFunctor::warnIfEmpty(const char* message) const {
    if (m_pattern_buf_len == 0) LOG4CPLUS_WARN(m_logger, message);
}

UCollationResult Comparison::ComparisonFunctor::collate(const char* text, std::size_t length, int from_end,
                                                        const char* class_name, bool& ok) const {
    UCharIterator text_iter;
    UCharIterator pattern_iter;
    uiter_setUTF8(&text_iter, text, icuLength(length));
    if (from_end >= 0) text_iter.move(&text_iter, -from_end, UITER_LIMIT);  // pinned at the start
    uiter_setString(&pattern_iter, m_pattern_buf, m_pattern_buf_len);
    UErrorCode status = U_ZERO_ERROR;
    const UCollationResult result = ucol_strcollIter(m_collator, &text_iter, &pattern_iter, &status);
    ok = !U_FAILURE(status);
    if (!ok) {
        LOG4CPLUS_ERROR(m_logger,
                        "ucol_strcollIter() returned error in " << class_name << ": " << u_errorName(status));
    }
    return result;
}

// Exact match -----------------------------------------------------------------

Comparison::CompareStringExactMatch::CompareStringExactMatch(const log4cplus::Logger& logger,
                                                             const std::string& pattern,
                                                             UColAttributeValue strength)
    : ComparisonFunctor(logger, pattern, strength) {}

bool Comparison::CompareStringExactMatch::operator()(const ParameterValue& value) const {
    const Blob& blob = blobOf(value);
    if (m_pattern_buf_len == 0) return blob.empty();
    if (blob.empty()) return false;
    bool ok = false;
    const UCollationResult result = collate(blob.get(), blob.size(), -1, "CompareStringExactMatch", ok);
    return ok && result == UCOL_EQUAL;
}

// Contains --------------------------------------------------------------------

Comparison::CompareStringContains::CompareStringContains(const log4cplus::Logger& logger,
                                                         const std::string& pattern,
                                                         UColAttributeValue strength)
    : ComparisonFunctor(logger, pattern, strength) {
    warnIfEmpty(
        "A CompareStringContains object was configured with an empty string as the value to search for.");
}

Comparison::CompareStringContains::~CompareStringContains() {
    for (auto& slot : m_searches) {
        if (UStringSearch* search = slot.exchange(nullptr)) usearch_close(search);
    }
}

UStringSearch* Comparison::CompareStringContains::takeSearch(const UChar* text, int32_t length,
                                                             UErrorCode& status) const {
    for (auto& slot : m_searches) {
        UStringSearch* search = slot.exchange(nullptr, std::memory_order_acquire);
        if (!search) continue;
        usearch_setText(search, text, length, &status);  // also starts the search afresh
        if (U_SUCCESS(status)) return search;
        usearch_close(search);
        status = U_ZERO_ERROR;
    }
    return usearch_openFromCollator(m_pattern_buf, m_pattern_buf_len, text, length, m_collator, nullptr,
                                    &status);
}

void Comparison::CompareStringContains::giveBackSearch(UStringSearch* search) const {
    for (auto& slot : m_searches) {
        UStringSearch* empty = nullptr;
        if (slot.compare_exchange_strong(empty, search, std::memory_order_release,
                                         std::memory_order_relaxed)) {
            return;
        }
    }
    usearch_close(search);  // every slot is taken
}

bool Comparison::CompareStringContains::operator()(const ParameterValue& value) const {
    const Blob& blob = blobOf(value);
    if (m_pattern_buf_len == 0) return true;
    if (blob.empty()) return false;

    const int32_t byte_length = icuLength(blob.size());
    UErrorCode status = U_ZERO_ERROR;
    int32_t text_buf_len = 0;
    u_strFromUTF8(nullptr, 0, &text_buf_len, blob.get(), byte_length, &status);
    if (U_FAILURE(status) && status != U_BUFFER_OVERFLOW_ERROR) {
        LOG4CPLUS_ERROR(m_logger,
                        "u_strFromUTF8() returned error in CompareStringContains: " << u_errorName(status));
        return false;
    }
    std::unique_ptr<UChar[]> text_buf(new (std::nothrow) UChar[static_cast<std::size_t>(text_buf_len) + 1]);
    if (!text_buf) {
        const std::bad_alloc error;
        LOG4CPLUS_ERROR(m_logger,
                        "text_buf_len: " << text_buf_len << " - " << error.what() << " - rethrowing");
        throw BadAllocException("text_buf_len = " + std::to_string(text_buf_len));
    }
    status = U_ZERO_ERROR;
    u_strFromUTF8(text_buf.get(), text_buf_len + 1, nullptr, blob.get(), byte_length, &status);
    if (U_FAILURE(status)) {
        LOG4CPLUS_ERROR(m_logger,
                        "u_strFromUTF8() returned error in CompareStringContains: " << u_errorName(status));
        return false;
    }
    UStringSearch* search = takeSearch(text_buf.get(), text_buf_len, status);
    if (U_FAILURE(status)) {
        LOG4CPLUS_ERROR(m_logger, "usearch_openFromCollator() returned error in CompareStringContains: "
                                      << u_errorName(status));
        if (search) usearch_close(search);
        return false;
    }
    const int32_t position = usearch_first(search, &status);
    if (U_FAILURE(status)) {
        usearch_close(search);
    } else {
        giveBackSearch(search);
    }
    if (U_FAILURE(status)) {
        LOG4CPLUS_ERROR(m_logger,
                        "usearch_first() returned error in CompareStringContains: " << u_errorName(status));
        return false;
    }
    return position != USEARCH_DONE;
}

// Starts with -----------------------------------------------------------------

Comparison::CompareStringStartsWith::CompareStringStartsWith(const log4cplus::Logger& logger,
                                                             const std::string& pattern,
                                                             UColAttributeValue strength)
    : ComparisonFunctor(logger, pattern, strength) {
    warnIfEmpty(
        "A CompareStringStartsWith object was configured with an empty string as the value to compare "
        "against.");
}

bool Comparison::CompareStringStartsWith::operator()(const ParameterValue& value) const {
    const Blob& blob = blobOf(value);
    if (m_pattern_buf_len == 0) return true;
    if (blob.empty()) return false;

    // The first N UTF-16 units of the text (ill-formed bytes read as U+FFFD);
    // one spare unit for a surrogate pair that straddles N.
    const auto capacity = static_cast<std::size_t>(m_pattern_buf_len) + 1;
    UChar stack_buf[128];
    std::unique_ptr<UChar[]> heap_buf;
    UChar* prefix = stack_buf;
    if (capacity > sizeof(stack_buf) / sizeof(stack_buf[0])) {
        heap_buf.reset(new (std::nothrow) UChar[capacity]);
        if (!heap_buf) {
            const std::bad_alloc error;
            LOG4CPLUS_ERROR(m_logger, "m_pattern_buf_len: " << m_pattern_buf_len << " - " << error.what()
                                                            << " - rethrowing");
            throw BadAllocException("m_pattern_buf_len = " + std::to_string(m_pattern_buf_len));
        }
        prefix = heap_buf.get();
    }
    const auto* bytes = reinterpret_cast<const uint8_t*>(blob.get());
    const int32_t byte_length = icuLength(blob.size());
    int32_t i = 0;
    int32_t units = 0;
    while (units < m_pattern_buf_len && i < byte_length) {
        UChar32 c = 0;
        U8_NEXT(bytes, i, byte_length, c);
        if (c < 0) c = 0xFFFD;
        U16_APPEND_UNSAFE(prefix, units, c);
    }
    if (units < m_pattern_buf_len) return false;
    return ucol_strcoll(m_collator, prefix, m_pattern_buf_len, m_pattern_buf, m_pattern_buf_len) ==
           UCOL_EQUAL;
}

// Ends with -------------------------------------------------------------------

Comparison::CompareStringEndsWith::CompareStringEndsWith(const log4cplus::Logger& logger,
                                                         const std::string& pattern,
                                                         UColAttributeValue strength)
    : ComparisonFunctor(logger, pattern, strength) {
    warnIfEmpty(
        "A CompareStringEndsWith object was configured with an empty string as the value to compare "
        "against.");
}

bool Comparison::CompareStringEndsWith::operator()(const ParameterValue& value) const {
    const Blob& blob = blobOf(value);
    if (m_pattern_buf_len == 0) return true;
    if (blob.empty()) return false;
    bool ok = false;
    const UCollationResult result =
        collate(blob.get(), blob.size(), m_pattern_buf_len, "CompareStringEndsWith", ok);
    return ok && result == UCOL_EQUAL;
}

// Ordering --------------------------------------------------------------------

Comparison::CompareStringOrderedBefore::CompareStringOrderedBefore(const log4cplus::Logger& logger,
                                                                   const std::string& pattern,
                                                                   UColAttributeValue strength)
    : ComparisonFunctor(logger, pattern, strength) {
    warnIfEmpty(
        "A CompareStringOrderedBefore object was configured with an empty string as the value to compare "
        "against.");
}

bool Comparison::CompareStringOrderedBefore::operator()(const ParameterValue& value) const {
    const Blob& blob = blobOf(value);
    if (m_pattern_buf_len == 0) return false;  // nothing sorts before the empty text
    if (blob.empty()) return true;
    bool ok = false;
    const UCollationResult result = collate(blob.get(), blob.size(), -1, "CompareStringOrderedBefore", ok);
    return ok && result == UCOL_LESS;
}

Comparison::CompareStringOrderedAfter::CompareStringOrderedAfter(const log4cplus::Logger& logger,
                                                                 const std::string& pattern,
                                                                 UColAttributeValue strength)
    : ComparisonFunctor(logger, pattern, strength) {
    warnIfEmpty(
        "A CompareStringOrderedAfter object was configured with an empty string as the value to compare "
        "against.");
}

bool Comparison::CompareStringOrderedAfter::operator()(const ParameterValue& value) const {
    const Blob& blob = blobOf(value);
    if (blob.empty()) return false;
    if (m_pattern_buf_len == 0) return true;
    bool ok = false;
    const UCollationResult result = collate(blob.get(), blob.size(), -1, "CompareStringOrderedAfter", ok);
    return ok && result == UCOL_GREATER;
}

}  // namespace ferrowind
