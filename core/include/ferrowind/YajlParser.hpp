// One parsed JSON tree and the lenient readers that configuration code uses on it.
#pragma once

#include <ferrowind/Exception.hpp>

#include <yajl/yajl_tree.h>

#include <cstdint>
#include <string>
#include <vector>

namespace ferrowind {

class YajlParser {
public:
    class JSONParseException : public Exception {
    public:
        JSONParseException() : Exception("JSON parsing error") {}
    };

    // Parses `text`; a text that is not one JSON value throws JSONParseException.
    explicit YajlParser(const std::string& text);
    ~YajlParser();
    YajlParser(const YajlParser&) = delete;
    YajlParser& operator=(const YajlParser&) = delete;

    // The root of the tree (owned by this object).
    yajl_val get() const { return m_tree; }

    // A path is a null-terminated list of member names, one per level.

    // The string at the path; empty when missing, not a string or empty. Never throws.
    static void getString(std::string& out, yajl_val object, const char** path);
    // The number at the path, which must be a valid 64-bit integer
    // (not missing, not a fraction, not out of range); else JSONParseException.
    static std::int64_t getInt(yajl_val object, const char** path);
    // The literal true or false at the path; anything else throws JSONParseException.
    static bool getBool(yajl_val object, const char** path);
    // Appends the non-empty strings of the array at the path; leaves `out`
    // alone when the path is absent or not an array; an element that is not
    // a string throws JSONParseException (nothing appended then).
    static void getStringArray(std::vector<std::string>& out, yajl_val object, const char** path);

private:
    yajl_val m_tree = nullptr;
};

}  // namespace ferrowind
