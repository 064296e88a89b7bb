// Standard base64 (RFC 4648 alphabet, "=" padding, no line breaks) for the
// string forms of the cipher helper.
#pragma once

#include <optional>
#include <string>

namespace ferrowind::keystore_detail {

std::string base64Encode(const unsigned char* data, std::size_t length);

// Strict: only the standard alphabet, a length that is a multiple of four and
// padding at the end only; anything else gives nullopt.
std::optional<std::string> base64Decode(const std::string& text);

}  // namespace ferrowind::keystore_detail
