// UTF-8 checks and cleansing of event text (ICU), and charset conversion.
#pragma once

#include <ferrowind/DummyEventAllocator.hpp>
#include <ferrowind/Exception.hpp>

#include <boost/shared_array.hpp>

#include <cstddef>
#include <string>

namespace ferrowind {

class EventValidator {
public:
    class NullSourcePointerException : public Exception {
    public:
        NullSourcePointerException()
            : Exception("In EventValidator, a NULL pointer was passed as the source for UTF-8 conversion") {}
    };
    class UnexpectedICUErrorCodeException : public Exception {
    public:
        UnexpectedICUErrorCodeException(const std::string& function, const std::string& code)
            : Exception("Unexpected ICU error code in EventValidator: ", function + " () returned " + code) {}
    };
    class BadAllocException : public Exception {
    public:
        explicit BadAllocException(const std::string& detail)
            : Exception("std::bad_alloc in EventValidator: ", detail) {}
    };

    // True when the text is well-formed UTF-8. With `usable_length`, a
    // multibyte sequence cut off at the end is not an error: the usable
    // length (without it) is stored. Lengths must stay below 2 GiB.
    static bool isValidUTF8(const char* data, std::size_t length, std::size_t* usable_length = nullptr);
    // True when no byte has its top bit set (then well-formed as it is).
    static bool isAscii(const char* data, std::size_t length);

    // Buffer size that cleansing needs: length + 2 per replacement.
    static std::size_t getCleansedUTF8Length(const char* data, std::size_t length);

    // Writes the text with each ill-formed part replaced by U+FFFD into `out`
    // (getCleansedUTF8Length bytes) and stores the bytes written; a NUL
    // follows only when there is room. Working memory from the allocator.
    static void cleanseUTF8(DummyEventAllocator& allocator, const char* data, std::size_t length, char* out,
                            std::size_t* out_length);
    // The same with working memory from new[]; failure: BadAllocException.
    static void cleanseUTF8_TEMP(const char* data, std::size_t length, char* out, std::size_t* out_length);

    // Converts text in the named character set to UTF-8 into a new
    // NUL-terminated array; out_length is the converted length plus one.
    static bool tryConvertingToUtf8(const std::string& charset, const char* data, std::size_t length,
                                    boost::shared_array<char>& out, std::size_t& out_length);
    // The same, bounded: at most `max_output` bytes of UTF-8 are made, cut on
    // a character boundary (`truncated` says whether text was left out), so a
    // large body costs no more than the bound. False when the character set
    // is unknown (logged) or the conversion fails.
    static bool tryConvertingToUtf8(const std::string& charset, const char* data, std::size_t length,
                                    std::size_t max_output, std::string& out, bool& truncated);
};

}  // namespace ferrowind
