// The character set an HTTP body declares: in the Content-Type field, or, for
// HTML, in a <meta> element of the text itself. Both HTTP decoders (the DPI
// engine's handler and the standalone plugin) read bodies through these.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace dozi::http {

// What follows ";charset=" in a Content-Type value, up to the next ";" or the
// end (blanks and quotes kept); empty when there is none.
std::string content_type_charset(std::string_view content_type);

// An HTML text's own declaration: <meta charset=X> within the first
// `window` bytes, else <meta http-equiv="Content-Type" content="text/html;
// charset=X"> anywhere; empty when neither is found.
std::string html_meta_charset(std::string_view body, std::size_t window = std::string_view::npos);

// The name says UTF-8 ("utf-8" anywhere in it, in any case): no conversion needed.
bool names_utf8(std::string_view charset);

}  // namespace dozi::http
