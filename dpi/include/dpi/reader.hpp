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
    uint16_t le16() {
        const uint8_t* p = take(2);
        return p ? static_cast<uint16_t>(p[1] << 8 | p[0]) : 0;
    }
    uint32_t le32() {
        const uint8_t* p = take(4);
        return p ? (uint32_t{p[3]} << 24 | uint32_t{p[2]} << 16 | uint32_t{p[1]} << 8 | p[0]) : 0;
    }
    // The byte `ahead` bytes past the position, or -1 when it is not there; never fails the reader.
    int peek(size_t ahead = 0) const {
        return !m_failed && m_size - m_pos > ahead ? m_data[m_pos + ahead] : -1;
    }
    // Offset from the position of the first `byte` within the next `limit` bytes, or npos.
    static constexpr size_t npos = static_cast<size_t>(-1);
    size_t find(uint8_t byte, size_t limit = npos) const {
        if (m_failed) return npos;
        size_t n = m_size - m_pos < limit ? m_size - m_pos : limit;
        const void* hit = n ? std::memchr(m_data + m_pos, byte, n) : nullptr;
        return hit ? static_cast<size_t>(static_cast<const uint8_t*>(hit) - (m_data + m_pos)) : npos;
    }
    // A reader over the next `n` bytes (fewer where the buffer ends first), from the position.
    Reader window(size_t n) const {
        size_t left = remaining();
        return Reader(m_failed ? nullptr : m_data + m_pos, n < left ? n : left);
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
