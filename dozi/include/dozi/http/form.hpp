// Parsing of the name/value tables an HTTP message carries as text: query
// strings and URL-encoded form bodies, multipart form bodies and cookies.
#pragma once

#include <dozi/http/types.hpp>

#include <functional>
#include <string_view>

namespace dozi::http {

// Adds the pairs of "a=1&b=2" (URL-decoded; a name without "=" gets an empty
// value, empty names are skipped). Returns false for a name or value beyond
// the size bounds below (that pair is left out), and when the data holds more
// than PAIRS_MAX pairs (the rest is left out).
bool parse_url_encoded(types::query_params& dict, std::string_view data);

// Adds one pair per named part of a multipart/form-data body (the part's
// name and its content). False when the content type has no boundary or the
// body holds no delimiter line; a part cut off before its closing delimiter
// is left out; parts beyond PAIRS_MAX are left out (false).
bool parse_multipart_form_data(types::query_params& dict, std::string_view content_type,
                               std::string_view data);

// One part of a multipart body: views into the body handed in.
struct multipart_part {
    std::string_view headers;   // the part's header lines, without the blank line after them
    std::string_view name;      // Content-Disposition's name parameter
    std::string_view filename;  // its filename parameter (empty when none)
    std::string_view content_type;
    std::string_view content;
};

// Calls on_part for each complete part, in order, with its headers, names
// and content (an uploaded file's bytes). False as parse_multipart_form_data
// (no boundary, no delimiter line, more than PAIRS_MAX parts).
bool for_each_multipart_part(std::string_view content_type, std::string_view data,
                             const std::function<void(const multipart_part&)>& on_part);

// Adds the cookies of a "Cookie" field ("a=1; b=2"), or the one cookie of a
// "Set-Cookie" field when `set_cookie_header` is true (attributes such as
// Path, Domain or Expires are not cookies). Values lose surrounding quotes.
// False as for parse_url_encoded when a bound below is exceeded.
bool parse_cookie_header(types::cookie_params& dict, std::string_view header, bool set_cookie_header);

// Bounds on one name and one value of the tables above.
inline constexpr std::size_t QUERY_NAME_MAX = 1024;
inline constexpr std::size_t QUERY_VALUE_MAX = 1024 * 1024;
inline constexpr std::size_t COOKIE_NAME_MAX = 1024;
inline constexpr std::size_t COOKIE_VALUE_MAX = 1024 * 1024;
// Pairs one call adds at most: each pair costs far more memory than its bytes
// in a body, and a server that takes large bodies must not multiply them.
inline constexpr std::size_t PAIRS_MAX = 10000;

}  // namespace dozi::http
