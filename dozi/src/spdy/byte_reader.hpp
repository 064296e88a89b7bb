// Big-endian reads that cannot run past the end of their bytes: a read that
// does not fit fails and leaves the position where it was.
#pragma once

#include <cstddef>
#include <cstdint>

namespace dozi::spdy {

class byte_reader {
public:
    byte_reader(const char* data, std::size_t length)
        : m_data(reinterpret_cast<const unsigned char*>(data)), m_length(length) {}

    std::size_t remaining() const { return m_length - m_pos; }
    std::size_t position() const { return m_pos; }
    const char* current() const { return reinterpret_cast<const char*>(m_data + m_pos); }

    bool u16(std::uint32_t& out) { return read(2, out); }
    bool u32(std::uint32_t& out) { return read(4, out); }
    bool skip(std::size_t n) {
        if (n > remaining()) return false;
        m_pos += n;
        return true;
    }

private:
    bool read(std::size_t n, std::uint32_t& out) {
        if (n > remaining()) return false;
        std::uint32_t v = 0;
        for (std::size_t i = 0; i < n; ++i) v = (v << 8) | m_data[m_pos + i];
        m_pos += n;
        out = v;
        return true;
    }

    const unsigned char* m_data;
    std::size_t m_length;
    std::size_t m_pos = 0;
};

}  // namespace dozi::spdy
