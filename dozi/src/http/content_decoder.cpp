#include <dozi/hash_map.hpp>
#include <dozi/http/content_decoder.hpp>

#include <zlib.h>

#include <algorithm>

namespace dozi::http {

struct content_decoder::stream {
    z_stream z{};
    bool ready = false;
    ~stream() {
        if (ready) inflateEnd(&z);
    }
};

content_decoder::coding content_decoder::coding_of(std::string_view value) {
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    if (value.empty() || iequal_to()(value, "identity")) return identity;
    if (iequal_to()(value, "gzip") || iequal_to()(value, "x-gzip")) return gzip;
    if (iequal_to()(value, "deflate")) return deflate;
    return unsupported;
}

content_decoder::content_decoder(coding c, std::size_t max_output) : m_coding(c), m_max_output(max_output) {
    if (c != gzip && c != deflate) m_failed = true;
}

content_decoder::~content_decoder() = default;

bool content_decoder::start(std::string_view first) {
    m_stream = std::make_unique<stream>();
    int bits = 15 + 16;  // gzip header and trailer
    if (m_coding == deflate) {
        // "deflate" is meant to be zlib data (RFC 9110 8.4.1.2), but servers
        // also send raw deflate: a zlib header is two bytes whose value is a
        // multiple of 31, with method 8 in the first.
        const auto b0 = static_cast<unsigned char>(first[0]);
        const auto b1 = first.size() > 1 ? static_cast<unsigned char>(first[1]) : 0u;
        const bool zlib_header = (b0 & 0x0f) == 8 && first.size() > 1 && ((b0 << 8) | b1) % 31 == 0;
        bits = zlib_header ? 15 : -15;
    }
    if (inflateInit2(&m_stream->z, bits) != Z_OK) return false;
    m_stream->ready = true;
    return true;
}

bool content_decoder::write(std::string_view encoded) {
    if (m_failed) return false;
    if (encoded.empty()) return true;
    if (m_done) return true;  // bytes after the end of the data are ignored
    if (m_truncated) {
        m_input_dropped += encoded.size();
        return true;
    }
    if (!m_stream && !start(encoded)) {
        m_failed = true;
        return false;
    }
    z_stream& z = m_stream->z;
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(encoded.data()));
    z.avail_in = static_cast<uInt>(encoded.size());
    unsigned char block[16384];
    while (z.avail_in > 0) {
        const std::size_t room = m_max_output - m_output.size();
        if (room == 0) {
            // at the bound: only the end of the data (a gzip trailer) may still come
            unsigned char probe;
            z.next_out = &probe;
            z.avail_out = 1;
            const int rc = inflate(&z, Z_NO_FLUSH);
            if (rc == Z_STREAM_END && z.avail_out == 1) {
                m_done = true;
                return true;
            }
            if (rc != Z_OK && rc != Z_BUF_ERROR && rc != Z_STREAM_END) {
                m_failed = true;
                return false;
            }
            if (z.avail_out == 1 && z.avail_in == 0) return true;  // nothing more decoded yet
            m_truncated = true;
            m_input_dropped += z.avail_in;
            return true;
        }
        z.next_out = block;
        z.avail_out = static_cast<uInt>(std::min(room, sizeof block));
        const int rc = inflate(&z, Z_NO_FLUSH);
        m_output.append(reinterpret_cast<const char*>(block), static_cast<std::size_t>(z.next_out - block));
        if (rc == Z_STREAM_END) {
            m_done = true;
            return true;
        }
        if (rc != Z_OK && rc != Z_BUF_ERROR) {
            m_failed = true;
            return false;
        }
        if (rc == Z_BUF_ERROR && z.avail_out > 0) break;  // no progress possible with this input
    }
    return true;
}

bool content_decoder::decode(coding c, std::string_view encoded, std::size_t max_output, std::string& out,
                             bool* truncated) {
    content_decoder d(c, max_output);
    const bool ok = d.write(encoded);
    if (truncated) *truncated = d.truncated();
    out = d.take_output();
    return ok;
}

}  // namespace dozi::http
