// The BER (ASN.1) reading shared by the LDAP and SNMP probes and dissectors: checked lengths
// (short and long definite forms of up to four bytes, and the indefinite form of constructed
// elements, whose end is found by walking their children), single-byte tags only, and a bound on
// how deep elements nest.
#pragma once

#include <dpi/reader.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdio>

namespace dpi::ber {

inline constexpr int kMaxDepth = 16;

// Reads a tag and its definite length; false when the reader ran out or the length form is not
// one we take.
inline bool header(Reader& r, uint8_t& tag, uint32_t& length) {
    tag = r.u8();
    uint8_t first = r.u8();
    if (!r.ok()) return false;
    if (first < 0x80) {
        length = first;
        return true;
    }
    unsigned n = first & 0x7f;
    if (n == 0 || n > 4) {
        r.fail();
        return false;
    }
    length = 0;
    for (unsigned i = 0; i < n; ++i) length = length << 8 | r.u8();
    return r.ok();
}

// The whole size (tag and length bytes included) of the element whose header the reader is at,
// for framing a stream of definite-length elements; 0 for the indefinite form or a length form
// we do not take. Running out of bytes leaves the reader failed, with needed() set.
inline size_t definiteSize(Reader& r) {
    uint8_t tag = 0;
    uint32_t length = 0;
    size_t start = r.pos();
    if (!header(r, tag, length) || (tag & 0x1f) == 0x1f) return 0;
    return r.pos() - start + static_cast<size_t>(length);
}

struct Element {
    uint8_t tag = 0;
    bool constructed = false;
    Reader content;  // the value's bytes (without an indefinite form's end-of-contents)
};

// Reads one element at the reader's position and moves past it. False when it does not fit, its
// tag needs more than one byte, an indefinite length is not closed within the bytes, or the
// nesting passes kMaxDepth.
inline bool element(Reader& r, Element& out, int depth = 0) {
    if (depth > kMaxDepth) return false;
    out.tag = r.u8();
    uint8_t first = r.u8();
    if (!r.ok() || (out.tag & 0x1f) == 0x1f) return false;
    out.constructed = out.tag & 0x20;
    if (first != 0x80) {
        uint32_t length = first;
        if (first > 0x80) {
            unsigned n = first & 0x7f;
            if (n > 4) return false;
            length = 0;
            for (unsigned i = 0; i < n; ++i) length = length << 8 | r.u8();
        }
        const uint8_t* data = r.take(length);
        if (!data) return false;
        out.content = Reader(data, length);
        return true;
    }
    // Indefinite: only constructed elements; children up to the end-of-contents octets.
    if (!out.constructed) return false;
    size_t start = r.pos();
    while (true) {
        if (r.peek(0) == 0 && r.peek(1) == 0) {
            out.content = Reader(r.data() + start, r.pos() - start);
            r.skip(2);
            return true;
        }
        Element child;
        if (!element(r, child, depth + 1)) return false;
    }
}

// An INTEGER's value; false for an empty one or one longer than eight bytes.
inline bool integer(Reader content, int64_t& value) {
    size_t n = content.remaining();
    if (n == 0 || n > 8) return false;
    uint64_t v = content.peek(0) & 0x80 ? ~uint64_t{0} : 0;
    for (size_t i = 0; i < n; ++i) v = v << 8 | content.u8();
    value = static_cast<int64_t>(v);
    return true;
}

// Dotted text of an OBJECT IDENTIFIER into out (up to cap - 1 characters); false when it is empty,
// ends inside a sub-identifier, has one longer than 64 bits or does not fit.
inline bool oidText(Reader content, char* out, size_t cap, size_t& len) {
    len = 0;
    if (!content.remaining() || cap == 0) return false;
    bool first = true;
    uint64_t v = 0;
    unsigned bytes = 0;
    while (content.remaining()) {
        uint8_t b = content.u8();
        if (++bytes > 9) return false;
        v = v << 7 | (b & 0x7f);
        if (b & 0x80) continue;
        int n;
        if (first) {
            uint64_t arc = v < 80 ? v / 40 : 2;
            n = std::snprintf(out + len, cap - len, "%llu.%llu", static_cast<unsigned long long>(arc),
                              static_cast<unsigned long long>(v - 40 * arc));
            first = false;
        } else {
            n = std::snprintf(out + len, cap - len, ".%llu", static_cast<unsigned long long>(v));
        }
        if (n < 0 || static_cast<size_t>(n) >= cap - len) return false;
        len += static_cast<size_t>(n);
        v = 0;
        bytes = 0;
    }
    return bytes == 0;
}

}  // namespace dpi::ber
