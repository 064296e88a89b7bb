#include <dozi/algorithm.hpp>

#include <cmath>
#include <cstdint>
#include <limits>

namespace dozi {
namespace algorithm {

namespace {

// Decodes one UTF-8 character at `pos`. Returns the bytes consumed; `valid`
// tells whether they form a well-formed character. An ill-formed run covers
// the maximal prefix of a valid sequence (at least one byte), as the Unicode
// standard's "maximal subpart" practice counts replacements.
std::size_t decode_utf8(const unsigned char* s, std::size_t n, std::size_t pos, std::uint32_t& cp,
                        bool& valid) {
    const unsigned char lead = s[pos];
    valid = false;
    if (lead < 0x80) {
        cp = lead;
        valid = true;
        return 1;
    }
    std::size_t need;
    unsigned char low = 0x80, high = 0xBF;  // range of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) {
        need = 1;
        cp = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        need = 2;
        cp = lead & 0x0F;
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        need = 3;
        cp = lead & 0x07;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        return 1;
    }
    std::size_t i = 1;
    for (; i <= need; ++i) {
        if (pos + i >= n) return i;
        const unsigned char c = s[pos + i];
        const unsigned char lo = i == 1 ? low : 0x80;
        const unsigned char hi = i == 1 ? high : 0xBF;
        if (c < lo || c > hi) return i;
        cp = (cp << 6) | (c & 0x3F);
    }
    valid = true;
    return i;
}

const char BASE64_CHARS[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int base64_value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

using u128 = unsigned __int128;

// Shifts right by `shift` bits, rounding to nearest with ties to even.
u128 shift_right_rounded(u128 value, int shift) {
    if (shift <= 0) return value << -shift;
    if (shift > 127) return 0;  // below half of the smallest step
    const u128 kept = value >> shift;
    const u128 rest = value & ((u128(1) << shift) - 1);
    const u128 half = u128(1) << (shift - 1);
    if (rest > half || (rest == half && (kept & 1))) return kept + 1;
    return kept;
}

}  // namespace

std::string xml_encode(std::string_view str, xml_form form) {
    static const char REPLACEMENT[] = "\xEF\xBF\xBD";
    std::string result;
    result.reserve(str.size() + str.size() / 8);
    const auto* s = reinterpret_cast<const unsigned char*>(str.data());
    const std::size_t n = str.size();
    for (std::size_t pos = 0; pos < n;) {
        // Plain printable ASCII is copied a run at a time: events can be tens of MiB.
        std::size_t plain = pos;
        while (plain < n && s[plain] >= 0x20 && s[plain] < 0x7F && s[plain] != '&' && s[plain] != '<' &&
               s[plain] != '>' && s[plain] != '"' && s[plain] != '\'')
            ++plain;
        if (plain != pos) {
            result.append(str, pos, plain - pos);
            pos = plain;
            continue;
        }
        std::uint32_t cp = 0;
        bool valid = false;
        const std::size_t used = decode_utf8(s, n, pos, cp, valid);
        if (!valid || (cp < 0x20 && cp != '\t' && cp != '\n' && cp != '\r') || cp == 0xFFFE || cp == 0xFFFF) {
            result += REPLACEMENT;
        } else {
            switch (cp) {
                case '&':
                    result += "&amp;";
                    break;
                case '<':
                    result += "&lt;";
                    break;
                case '>':
                    result += "&gt;";
                    break;
                case '"':
                    result += "&quot;";
                    break;
                case '\'':
                    result += "&apos;";
                    break;
                case '\r':
                    if (form == xml_form::as_is)
                        result += '\r';
                    else
                        result += "&#13;";
                    break;
                case '\n':
                    if (form == xml_form::attribute)
                        result += "&#10;";
                    else
                        result += '\n';
                    break;
                case '\t':
                    if (form == xml_form::attribute)
                        result += "&#9;";
                    else
                        result += '\t';
                    break;
                default:
                    result.append(str, pos, used);
            }
        }
        pos += used;
    }
    return result;
}

std::string url_encode(const std::string& str) {
    static const char HEX[] = "0123456789ABCDEF";
    std::string result;
    result.reserve(str.size());
    for (const char ch : str) {
        const auto c = static_cast<unsigned char>(ch);
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
            c == '.' || c == '_' || c == '~') {
            result += ch;
        } else {
            result += '%';
            result += HEX[c >> 4];
            result += HEX[c & 0x0F];
        }
    }
    return result;
}

std::string url_decode(const std::string& str) {
    std::string result;
    result.reserve(str.size());
    for (std::size_t i = 0; i < str.size(); ++i) {
        const char c = str[i];
        if (c == '+') {
            result += ' ';
        } else if (c == '%' && i + 2 < str.size() && hex_value(str[i + 1]) >= 0 &&
                   hex_value(str[i + 2]) >= 0) {
            result += static_cast<char>(hex_value(str[i + 1]) * 16 + hex_value(str[i + 2]));
            i += 2;
        } else {
            result += c;
        }
    }
    return result;
}

bool base64_encode(const std::string& input, std::string& output) {
    output.clear();
    output.reserve((input.size() + 2) / 3 * 4);
    const auto* s = reinterpret_cast<const unsigned char*>(input.data());
    std::size_t i = 0;
    for (; i + 2 < input.size(); i += 3) {
        const std::uint32_t v = (std::uint32_t(s[i]) << 16) | (std::uint32_t(s[i + 1]) << 8) | s[i + 2];
        output += BASE64_CHARS[(v >> 18) & 63];
        output += BASE64_CHARS[(v >> 12) & 63];
        output += BASE64_CHARS[(v >> 6) & 63];
        output += BASE64_CHARS[v & 63];
    }
    const std::size_t rest = input.size() - i;
    if (rest > 0) {
        std::uint32_t v = std::uint32_t(s[i]) << 16;
        if (rest == 2) v |= std::uint32_t(s[i + 1]) << 8;
        output += BASE64_CHARS[(v >> 18) & 63];
        output += BASE64_CHARS[(v >> 12) & 63];
        output += rest == 2 ? BASE64_CHARS[(v >> 6) & 63] : '=';
        output += '=';
    }
    return true;
}

bool base64_decode(const std::string& input, std::string& output) {
    output.clear();
    std::size_t length = input.size();
    std::size_t padding = 0;
    while (length > 0 && input[length - 1] == '=' && padding < 2) {
        --length;
        ++padding;
    }
    if (padding > 0 && input.size() % 4 != 0) return false;
    if (length % 4 == 1) return false;
    output.reserve(length / 4 * 3 + 2);
    std::uint32_t bits = 0;
    int count = 0;
    for (std::size_t i = 0; i < length; ++i) {
        const int v = base64_value(input[i]);
        if (v < 0) return false;
        bits = (bits << 6) | static_cast<std::uint32_t>(v);
        if (++count == 4) {
            output += static_cast<char>((bits >> 16) & 0xFF);
            output += static_cast<char>((bits >> 8) & 0xFF);
            output += static_cast<char>(bits & 0xFF);
            bits = 0;
            count = 0;
        }
    }
    if (count == 2) {
        output += static_cast<char>((bits >> 4) & 0xFF);
    } else if (count == 3) {
        output += static_cast<char>((bits >> 10) & 0xFF);
        output += static_cast<char>((bits >> 2) & 0xFF);
    }
    return true;
}

void float_to_bytes(long double value, unsigned char* buf, std::size_t num_exp_bits,
                    std::size_t num_fraction_bits) {
    const int exp_bits = static_cast<int>(num_exp_bits);
    const int frac_bits = static_cast<int>(num_fraction_bits);
    const int total_bits = 1 + exp_bits + frac_bits;
    const u128 exp_max = (u128(1) << exp_bits) - 1;  // all ones: infinity and NaN
    const int bias = (1 << (exp_bits - 1)) - 1;

    u128 bits = 0;
    if (std::signbit(value)) {
        bits = u128(1) << (exp_bits + frac_bits);
        value = -value;
    }
    if (std::isnan(value)) {
        bits |= (exp_max << frac_bits) | (u128(1) << (frac_bits - 1));
    } else if (std::isinf(value)) {
        bits |= exp_max << frac_bits;
    } else if (value != 0) {
        int e = 0;
        const long double m = std::frexp(value, &e);  // value = m * 2^e, m in [0.5, 1)
        // 64 significant bits: exact for every long double.
        const auto sig = static_cast<std::uint64_t>(std::ldexp(m, 64));
        // Biased exponent of the leading bit; value = sig * 2^(e - 64).
        const long biased = static_cast<long>(e) - 1 + bias;
        u128 magnitude;
        if (biased >= 1) {
            // Normal: ((E - 1) << frac) + significand with the leading one, so
            // that a rounding carry moves into the exponent by itself.
            const u128 rounded = shift_right_rounded(sig, 64 - (frac_bits + 1));
            magnitude = (u128(static_cast<std::uint64_t>(biased - 1)) << frac_bits) + rounded;
        } else {
            // Subnormal: value / 2^(1 - bias - frac); a carry to 2^frac
            // yields the smallest normal number.
            const long shift = 65L - bias - frac_bits - e;
            magnitude = shift > 200 ? 0 : shift_right_rounded(sig, static_cast<int>(shift));
        }
        if ((magnitude >> frac_bits) >= exp_max) magnitude = exp_max << frac_bits;  // overflow: infinity
        bits |= magnitude;
    }
    const int num_bytes = total_bits / 8;
    for (int i = 0; i < num_bytes; ++i) {
        buf[i] = static_cast<unsigned char>(bits >> (8 * (num_bytes - 1 - i)));
    }
}

void float_from_bytes(long double& value, const unsigned char* buf, std::size_t num_exp_bits,
                      std::size_t num_fraction_bits) {
    const int exp_bits = static_cast<int>(num_exp_bits);
    const int frac_bits = static_cast<int>(num_fraction_bits);
    const int num_bytes = (1 + exp_bits + frac_bits) / 8;
    u128 bits = 0;
    for (int i = 0; i < num_bytes; ++i) bits = (bits << 8) | buf[i];

    const bool negative = (bits >> (exp_bits + frac_bits)) & 1;
    const u128 exp_max = (u128(1) << exp_bits) - 1;
    const u128 exponent = (bits >> frac_bits) & exp_max;
    const u128 fraction = bits & ((u128(1) << frac_bits) - 1);
    const int bias = (1 << (exp_bits - 1)) - 1;

    long double result;
    if (exponent == exp_max) {
        result = fraction == 0 ? std::numeric_limits<long double>::infinity()
                               : std::numeric_limits<long double>::quiet_NaN();
    } else if (exponent == 0) {
        // The conversion rounds a significand wider than 64 bits once.
        result = std::ldexp(static_cast<long double>(fraction), 1 - bias - frac_bits);
    } else {
        const u128 significand = fraction | (u128(1) << frac_bits);
        result = std::ldexp(static_cast<long double>(significand),
                            static_cast<int>(static_cast<long>(exponent) - bias - frac_bits));
    }
    value = negative ? -result : result;
}

std::string log_text(std::string_view text, std::size_t max) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    const std::size_t n = text.size() < max ? text.size() : max;
    out.reserve(n + 3);
    for (std::size_t i = 0; i < n; ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c == 0x7f) {
            out += "\\x";
            out += digits[c >> 4];
            out += digits[c & 15];
        } else if (c == '\\') {
            out += "\\\\";
        } else {
            out += static_cast<char>(c);
        }
    }
    if (text.size() > max) out += "...";
    return out;
}

}  // namespace algorithm

}  // namespace dozi
