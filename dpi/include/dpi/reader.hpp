// Checked reader over hostile bytes: every read is bounds-checked, and a read past the end leaves the
// reader failed (and says how many more bytes it would have needed) instead of reading anything.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace dpi {

class Reader {
public:
    Reader() = default;
    Reader(const uint8_t* data, size_t size) : m_data(data), m_size(data ? size : 0) {}

    size_t size() const { return m_size; }
    size_t pos() const { return m_pos; }
    size_t remaining() const { return m_failed ? 0 : m_size - m_pos; }
    bool ok() const { return !m_failed; }
    // Bytes missing for the read that failed; 0 while the reader is fine.
    size_t needed() const { return m_needed; }
    const uint8_t* data() const { return m_data; }

    bool has(size_t n) const { return !m_failed && m_size - m_pos >= n; }

    uint8_t u8() {
        const uint8_t* p = take(1);
        return p ? p[0] : 0;
    }
    uint16_t be16() {
        const uint8_t* p = take(2);
        return p ? static_cast<uint16_t>(p[0] << 8 | p[1]) : 0;
    }
    uint32_t be32() {
        const uint8_t* p = take(4);
        return p ? (uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3]) : 0;
    }
    // Pointer to the next n bytes, or null (reader failed) when they are not there.
    const uint8_t* take(size_t n) {
        if (m_failed) return nullptr;
        if (m_size - m_pos < n) {
            fail(n - (m_size - m_pos));
            return nullptr;
        }
        const uint8_t* p = m_data + m_pos;
        m_pos += n;
        return p;
    }
    bool skip(size_t n) { return take(n) != nullptr || n == 0; }
    // Moves to an absolute offset inside the buffer (for back-references such as DNS name pointers).
    bool seek(size_t offset) {
        if (m_failed) return false;
        if (offset > m_size) {
            fail(offset - m_size);
            return false;
        }
        m_pos = offset;
        return true;
    }
    bool startsWith(const char* text) const {
        size_t n = std::strlen(text);
        return has(n) && std::memcmp(m_data + m_pos, text, n) == 0;
    }
    void fail(size_t needed = 0) {
        m_failed = true;
        m_needed = needed;
    }

private:
    const uint8_t* m_data = nullptr;
    size_t m_size = 0;
    size_t m_pos = 0;
    size_t m_needed = 0;
    bool m_failed = false;
};

}  // namespace dpi
