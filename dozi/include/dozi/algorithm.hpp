// Text encoders and decoders, and IEEE 754 interchange byte layouts.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace dozi {
namespace algorithm {

// Escapes text for XML content and attribute values: & < > " ' become
// entities; bytes that are not well-formed UTF-8, control characters other
// than tab, line feed and carriage return, and the non-characters U+FFFE and
// U+FFFF become U+FFFD (one per maximal ill-formed subsequence).
//
// A parser folds a raw carriage return into a line feed, and line feed and tab
// in attribute values into spaces. `xml_form::text` writes carriage returns as
// "&#13;" and `xml_form::attribute` also line feeds and tabs as "&#10;" and
// "&#9;", so that values read back unchanged; `as_is` leaves them raw (for
// HTML and for text that is never parsed back).
enum class xml_form { as_is, text, attribute };
std::string xml_encode(std::string_view str, xml_form form = xml_form::as_is);

// Percent-encodes every byte except A-Z a-z 0-9 - . _ ~ (upper-case hex).
std::string url_encode(const std::string& str);

// Decodes %XX escapes and '+' (a space); a '%' without two hex digits stays.
std::string url_decode(const std::string& str);

// Outside text as it may go into a log line: control bytes and DEL written as \xNN (so that no
// line end or terminal sequence reaches the log), a backslash doubled, and cut after `max` bytes
// of the text with "..." behind.
std::string log_text(std::string_view text, std::size_t max);

// Standard base64 (A-Z a-z 0-9 + /, '=' padding, no line breaks).
bool base64_encode(const std::string& input, std::string& output);
// False (output unspecified) for any character outside the alphabet, padding
// that is not at the end, or a length that cannot be base64; missing padding
// is accepted.
bool base64_decode(const std::string& input, std::string& output);

// Writes `value` in the IEEE 754 interchange layout with the given exponent
// and fraction widths (8/23 binary32, 11/52 binary64, 15/112 binary128), most
// significant byte first; (1 + exp + fraction) / 8 bytes. Rounds to nearest,
// ties to even; out-of-range values become infinities, NaN a quiet NaN.
void float_to_bytes(long double value, unsigned char* buf, std::size_t num_exp_bits,
                    std::size_t num_fraction_bits);

// Reads a value written by float_to_bytes with the same widths.
void float_from_bytes(long double& value, const unsigned char* buf, std::size_t num_exp_bits,
                      std::size_t num_fraction_bits);

}  // namespace algorithm
}  // namespace dozi
