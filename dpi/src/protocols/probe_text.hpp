// Small helpers of the probes of text protocols (banners, commands, request lines). They look at
// the first line only, and never past kLineLimit bytes.
#pragma once

#include <dpi/protocol.hpp>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>

namespace dpi::probe_text {

inline constexpr size_t kLineLimit = 512;

// Length of the first line without its end, or -1 while no line end is there (within the limit).
inline long lineLength(const Packet& p) {
    size_t n = p.size < kLineLimit ? p.size : kLineLimit;
    for (size_t i = 0; i < n; ++i)
        if (p.data[i] == '\n') return static_cast<long>(i && p.data[i - 1] == '\r' ? i - 1 : i);
    return -1;
}

// yes when the data starts with one of the prefixes; more while it is still the start of one.
inline ProbeVerdict startsWithAny(const Packet& p, std::initializer_list<const char*> prefixes,
                                  bool ignoreCase = false) {
    bool partial = false;
    for (const char* s : prefixes) {
        size_t n = std::strlen(s);
        size_t k = p.size < n ? p.size : n;
        bool same = true;
        for (size_t i = 0; i < k && same; ++i) {
            uint8_t a = p.data[i], b = static_cast<uint8_t>(s[i]);
            if (ignoreCase && a >= 'a' && a <= 'z') a = static_cast<uint8_t>(a - 32);
            same = a == b;
        }
        if (!same) continue;
        if (k == n) return ProbeVerdict::yes;
        partial = true;
    }
    return partial ? ProbeVerdict::more : ProbeVerdict::no;
}

// Whether `text` occurs within the first `limit` bytes, ASCII case ignored (`text` upper case).
inline bool containsUpper(const uint8_t* data, size_t size, const char* text) {
    size_t n = std::strlen(text);
    for (size_t i = 0; i + n <= size; ++i) {
        size_t j = 0;
        for (; j < n; ++j) {
            uint8_t c = data[i + j];
            if (c >= 'a' && c <= 'z') c = static_cast<uint8_t>(c - 32);
            if (c != static_cast<uint8_t>(text[j])) break;
        }
        if (j == n) return true;
    }
    return false;
}

// Printable ASCII (and tabs) only: what a command or banner line is made of.
inline bool printable(const uint8_t* data, size_t size) {
    for (size_t i = 0; i < size; ++i)
        if ((data[i] < 0x20 && data[i] != '\t') || data[i] > 0x7e) return false;
    return true;
}

// A reply of three digits and a space or dash ("220 ", "220-"); more while shorter.
inline ProbeVerdict replyCode(const Packet& p, const char* code) {
    for (size_t i = 0; i < 3; ++i) {
        if (i >= p.size) return ProbeVerdict::more;
        if (p.data[i] != static_cast<uint8_t>(code[i])) return ProbeVerdict::no;
    }
    if (p.size < 4) return ProbeVerdict::more;
    return p.data[3] == ' ' || p.data[3] == '-' ? ProbeVerdict::yes : ProbeVerdict::no;
}

}  // namespace dpi::probe_text
