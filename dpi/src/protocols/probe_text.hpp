// Small helpers of the probes of text protocols (banners, commands, request lines). They look at
// the first line only, never past kLineLimit bytes, and read only through the checked reader: a
// Reader here is a view whose position is the start of the text to look at.
#pragma once

#include <dpi/protocol.hpp>
#include <dpi/reader.hpp>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>

namespace dpi::probe_text {

inline constexpr size_t kLineLimit = 512;

// Length of the first line without its end, or -1 while no line end is there (within the limit).
inline long lineLength(const Reader& r) {
    size_t lf = r.find('\n', kLineLimit);
    if (lf == Reader::npos) return -1;
    return static_cast<long>(lf && r.peek(lf - 1) == '\r' ? lf - 1 : lf);
}
inline long lineLength(const Packet& p) { return lineLength(p.reader()); }

// The bytes after the first line's end (the line `line` long, as lineLength gave it).
inline Reader afterLine(Reader r, long line) {
    auto n = static_cast<size_t>(line);
    r.skip(n + (r.peek(n) == '\r' ? 2 : 1));
    return r.window(r.remaining());
}

inline uint8_t upper(int c) { return static_cast<uint8_t>(c >= 'a' && c <= 'z' ? c - 32 : c); }

// yes when the text starts with one of the prefixes; more while it is still the start of one.
inline ProbeVerdict startsWithAny(const Reader& r, std::initializer_list<const char*> prefixes,
                                  bool ignoreCase = false) {
    bool partial = false;
    for (const char* s : prefixes) {
        size_t n = std::strlen(s), i = 0;
        for (; i < n; ++i) {
            int c = r.peek(i);
            if (c < 0) break;
            if ((ignoreCase ? upper(c) : c) != static_cast<uint8_t>(s[i])) break;
        }
        if (i == n) return ProbeVerdict::yes;
        if (r.peek(i) < 0) partial = true;  // the text ended while it still matched
    }
    return partial ? ProbeVerdict::more : ProbeVerdict::no;
}
inline ProbeVerdict startsWithAny(const Packet& p, std::initializer_list<const char*> prefixes,
                                  bool ignoreCase = false) {
    return startsWithAny(p.reader(), prefixes, ignoreCase);
}

// Whether `text` (upper case) occurs within the first `size` bytes, ASCII case ignored.
inline bool containsUpper(const Reader& r, size_t size, const char* text) {
    size_t n = std::strlen(text);
    for (size_t i = 0; i + n <= size; ++i) {
        size_t j = 0;
        for (; j < n; ++j) {
            int c = r.peek(i + j);
            if (c < 0 || upper(c) != static_cast<uint8_t>(text[j])) break;
        }
        if (j == n) return true;
    }
    return false;
}

// Printable ASCII (and tabs) only, in the first `size` bytes: what a command or banner is made of.
inline bool printable(const Reader& r, size_t size) {
    for (size_t i = 0; i < size; ++i) {
        int c = r.peek(i);
        if (c < 0 || (c < 0x20 && c != '\t') || c > 0x7e) return false;
    }
    return true;
}

// A reply of three digits and a space or dash ("220 ", "220-"); more while shorter.
inline ProbeVerdict replyCode(const Packet& p, const char* code) {
    Reader r = p.reader();
    for (size_t i = 0; i < 3; ++i) {
        int c = r.peek(i);
        if (c < 0) return ProbeVerdict::more;
        if (c != static_cast<uint8_t>(code[i])) return ProbeVerdict::no;
    }
    int sep = r.peek(3);
    if (sep < 0) return ProbeVerdict::more;
    return sep == ' ' || sep == '-' ? ProbeVerdict::yes : ProbeVerdict::no;
}

}  // namespace dpi::probe_text
