#include <ferrowind/EventMessageLogger.hpp>
#include <ferrowind/EventValidator.hpp>

#include <log4cplus/loggingmacros.h>
#include <unicode/ucnv.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>
#include <unicode/utypes.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <new>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace ferrowind {

namespace {

using Converter = std::unique_ptr<UConverter, void (*)(UConverter*)>;

// The charset's converter, or null (logged) when ICU has none by that name.
Converter openConverter(const std::string& charset) {
    UErrorCode status = U_ZERO_ERROR;
    UConverter* converter = ucnv_open(charset.c_str(), &status);
    if (U_FAILURE(status) || !converter) {
        LOG4CPLUS_ERROR(*EventMessageLogger::get(), "Unable to find converter for charset: " << charset);
        if (converter) ucnv_close(converter);
        return Converter(nullptr, ucnv_close);
    }
    return Converter(converter, ucnv_close);
}

constexpr UChar SUBSTITUTION_CHAR = 0xFFFD;

[[noreturn]] void throwUnexpected(const char* function, UErrorCode code) {
    const std::string name = u_errorName(code);
    LOG4CPLUS_ERROR(*EventMessageLogger::get(),
                    function << "() returned unexpected error code " << name << " - throwing");
    throw EventValidator::UnexpectedICUErrorCodeException(function, name);
}

// ICU takes lengths as int32_t; a longer text is refused rather than cut.
int32_t icuLength(const char* function, std::size_t length) {
    if (length > static_cast<std::size_t>(std::numeric_limits<int32_t>::max())) {
        throwUnexpected(function, U_INDEX_OUTOFBOUNDS_ERROR);
    }
    return static_cast<int32_t>(length);
}

// Whether no byte has its top bit set. Most event texts are short: the
// last piece is read as a whole word overlapping the one before, not byte
// by byte.
bool allAscii(const unsigned char* bytes, std::size_t length) {
    if (length >= 16) {
#if defined(__SSE2__)
        __m128i seen = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + length - 16));
        for (std::size_t i = 0; i + 16 < length; i += 16)
            seen = _mm_or_si128(seen, _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + i)));
        return _mm_movemask_epi8(seen) == 0;
#else
        std::uint64_t seen = 0;
        std::uint64_t word;
        for (std::size_t i = 0; i + 8 < length; i += 8) {
            std::memcpy(&word, bytes + i, 8);
            seen |= word;
        }
        std::memcpy(&word, bytes + length - 8, 8);
        return ((seen | word) & 0x8080808080808080u) == 0;
#endif
    }
    if (length >= 8) {
        std::uint64_t first, last;
        std::memcpy(&first, bytes, 8);
        std::memcpy(&last, bytes + length - 8, 8);
        return ((first | last) & 0x8080808080808080u) == 0;
    }
    if (length >= 4) {
        std::uint32_t first, last;
        std::memcpy(&first, bytes, 4);
        std::memcpy(&last, bytes + length - 4, 4);
        return ((first | last) & 0x80808080u) == 0;
    }
    unsigned seen = 0;
    for (std::size_t i = 0; i < length; ++i) seen |= bytes[i];
    return seen < 0x80;
}

// Preflight of the UTF-8 to UTF-16 conversion: true for well-formed text.
bool preflightValid(const char* data, std::size_t length) {
    // ASCII is always well-formed.
    if (allAscii(reinterpret_cast<const unsigned char*>(data), length)) return true;
    UErrorCode status = U_ZERO_ERROR;
    int32_t utf16_length = 0;
    u_strFromUTF8(nullptr, 0, &utf16_length, data, icuLength("u_strFromUTF8", length), &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) return true;
    if (status == U_INVALID_CHAR_FOUND) return false;
    throwUnexpected("u_strFromUTF8", status);
}

bool isContinuation(unsigned char c) { return c >= 0x80 && c <= 0xBF; }

struct Preflight {
    int32_t utf16_length;
    int32_t substitutions;
};

Preflight preflightCleanse(const char* data, std::size_t length) {
    if (!data) throw EventValidator::NullSourcePointerException();
    Preflight result{0, 0};
    UErrorCode status = U_ZERO_ERROR;
    u_strFromUTF8WithSub(nullptr, 0, &result.utf16_length, data, icuLength("u_strFromUTF8WithSub", length),
                         SUBSTITUTION_CHAR, &result.substitutions, &status);
    if (status > U_ZERO_ERROR && status != U_BUFFER_OVERFLOW_ERROR)
        throwUnexpected("u_strFromUTF8WithSub", status);
    return result;
}

// Converts through the working buffer of pre.utf16_length UChars.
void cleanseInto(UChar* work, const Preflight& pre, const char* data, std::size_t length, char* out,
                 std::size_t* out_length) {
    UErrorCode status = U_ZERO_ERROR;
    int32_t utf16_length = 0;
    u_strFromUTF8WithSub(work, pre.utf16_length, &utf16_length, data, static_cast<int32_t>(length),
                         SUBSTITUTION_CHAR, nullptr, &status);
    if (status > U_ZERO_ERROR) throwUnexpected("u_strFromUTF8WithSub", status);

    status = U_ZERO_ERROR;
    int32_t written = 0;
    const std::size_t capacity = length + 2 * static_cast<std::size_t>(pre.substitutions);
    u_strToUTF8(out, icuLength("u_strToUTF8", capacity), &written, work, utf16_length, &status);
    if (status > U_ZERO_ERROR) throwUnexpected("u_strToUTF8", status);
    *out_length = static_cast<std::size_t>(written);
}

}  // namespace

bool EventValidator::isAscii(const char* data, std::size_t length) {
    return allAscii(reinterpret_cast<const unsigned char*>(data), length);
}

bool EventValidator::isValidUTF8(const char* data, std::size_t length, std::size_t* usable_length) {
    if (!data) throw NullSourcePointerException();
    if (length == 0) {
        if (usable_length) *usable_length = 0;
        return true;
    }
    if (!usable_length) return preflightValid(data, length);

    const auto* bytes = reinterpret_cast<const unsigned char*>(data);
    if (bytes[length - 1] < 0x80) {
        if (!preflightValid(data, length)) return false;
        *usable_length = length;
        return true;
    }
    // Find the start of the final sequence: at most 3 continuation bytes.
    std::size_t lead = length - 1;
    std::size_t continuations = 0;
    while (isContinuation(bytes[lead])) {
        if (++continuations > 3 || lead == 0) return false;
        --lead;
    }
    const unsigned char c = bytes[lead];
    std::size_t needed;
    if (c >= 0xC2 && c <= 0xDF) {
        needed = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
        needed = 2;
    } else if (c >= 0xF0 && c <= 0xF4) {
        needed = 3;
    } else {
        return false;
    }
    if (continuations > needed) return false;
    if (continuations == needed) {
        if (!preflightValid(data, length)) return false;
        *usable_length = length;
        return true;
    }
    // Cut off at the end: check what comes before it.
    if (lead == 0) {
        *usable_length = 0;
        return true;
    }
    if (!preflightValid(data, lead)) return false;
    *usable_length = lead;
    return true;
}

std::size_t EventValidator::getCleansedUTF8Length(const char* data, std::size_t length) {
    const Preflight pre = preflightCleanse(data, length);
    return length + 2 * static_cast<std::size_t>(pre.substitutions);
}

void EventValidator::cleanseUTF8(DummyEventAllocator& allocator, const char* data, std::size_t length,
                                 char* out, std::size_t* out_length) {
    const Preflight pre = preflightCleanse(data, length);
    const std::size_t work_bytes = 2 * static_cast<std::size_t>(pre.utf16_length);
    auto* work = static_cast<UChar*>(allocator.allocate(work_bytes > 0 ? work_bytes : 1));
    if (!work) throw BadAllocException("utf_16_len = " + std::to_string(pre.utf16_length));
    try {
        cleanseInto(work, pre, data, length, out, out_length);
    } catch (...) {
        allocator.deallocate(work);
        throw;
    }
    allocator.deallocate(work);
}

void EventValidator::cleanseUTF8_TEMP(const char* data, std::size_t length, char* out,
                                      std::size_t* out_length) {
    const Preflight pre = preflightCleanse(data, length);
    std::unique_ptr<UChar[]> work;
    try {
        work.reset(new UChar[static_cast<std::size_t>(pre.utf16_length) + 1]);
    } catch (const std::bad_alloc& e) {
        LOG4CPLUS_ERROR(*EventMessageLogger::get(),
                        "utf_16_len: " << pre.utf16_length << " - " << e.what() << " - rethrowing");
        throw BadAllocException("utf_16_len = " + std::to_string(pre.utf16_length));
    }
    cleanseInto(work.get(), pre, data, length, out, out_length);
}

bool EventValidator::tryConvertingToUtf8(const std::string& charset, const char* data, std::size_t length,
                                         boost::shared_array<char>& out, std::size_t& out_length) {
    if (!data) return false;
    if (length > static_cast<std::size_t>(std::numeric_limits<int32_t>::max())) return false;
    const Converter guard = openConverter(charset);
    if (!guard) return false;
    UConverter* converter = guard.get();
    const auto source_length = static_cast<int32_t>(length);
    UErrorCode status = U_ZERO_ERROR;
    const int32_t needed = ucnv_toAlgorithmic(UCNV_UTF8, converter, nullptr, 0, data, source_length, &status);
    if (status != U_BUFFER_OVERFLOW_ERROR || needed < 0 || needed == std::numeric_limits<int32_t>::max())
        return false;

    boost::shared_array<char> target;
    try {
        target.reset(new char[static_cast<std::size_t>(needed) + 1]);
    } catch (const std::bad_alloc& e) {
        LOG4CPLUS_ERROR(*EventMessageLogger::get(), "target_capacity: " << needed << " - " << e.what());
        return false;
    }
    target[needed] = '\0';
    ucnv_resetToUnicode(converter);
    status = U_ZERO_ERROR;
    ucnv_toAlgorithmic(UCNV_UTF8, converter, target.get(), needed + 1, data, source_length, &status);
    if (status != U_ZERO_ERROR) return false;
    out = target;
    out_length = static_cast<std::size_t>(needed) + 1;
    return true;
}

bool EventValidator::tryConvertingToUtf8(const std::string& charset, const char* data, std::size_t length,
                                         std::size_t max_output, std::string& out, bool& truncated) {
    out.clear();
    truncated = false;
    if (!data) return false;
    const Converter guard = openConverter(charset);
    if (!guard) return false;
    UConverter* converter = guard.get();
    UErrorCode status = U_ZERO_ERROR;
    const char* source = data;
    const char* const source_end = data + length;
    constexpr std::size_t PIECE = 4096;
    UChar units[PIECE + 1];
    std::size_t held = 0;  // a lead surrogate kept for the next piece
    char bytes[3 * (PIECE + 1)];
    while (true) {
        UChar* target = units + held;
        status = U_ZERO_ERROR;
        ucnv_toUnicode(converter, &target, units + PIECE, &source, source_end, nullptr, true, &status);
        const bool more = status == U_BUFFER_OVERFLOW_ERROR;
        if (U_FAILURE(status) && !more) return false;
        auto count = static_cast<std::size_t>(target - units);
        held = 0;
        if (more && count > 0 && U16_IS_LEAD(units[count - 1])) {
            held = 1;
            --count;
        }
        int32_t written = 0;
        UErrorCode utf8_status = U_ZERO_ERROR;
        u_strToUTF8WithSub(bytes, static_cast<int32_t>(sizeof bytes), &written, units,
                           static_cast<int32_t>(count), 0xFFFD, nullptr, &utf8_status);
        if (U_FAILURE(utf8_status)) return false;
        const auto n = static_cast<std::size_t>(written);
        if (out.size() + n > max_output) {
            std::size_t keep = max_output - out.size();
            while (keep > 0 && (static_cast<unsigned char>(bytes[keep]) & 0xC0) == 0x80) --keep;
            out.append(bytes, keep);
            truncated = true;
            return true;
        }
        out.append(bytes, n);
        if (held) units[0] = units[count];
        if (!more) break;
    }
    return true;
}

}  // namespace ferrowind
