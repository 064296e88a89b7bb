#include <dozi/spdy/parser.hpp>

#include "byte_reader.hpp"

#include <zlib.h>

namespace dozi::spdy {

namespace spdy_impl {

class category : public boost::system::error_category {
public:
    const char* name() const noexcept override { return "spdy"; }
    std::string message(int code) const override {
        switch (static_cast<parse_error>(code)) {
            case parse_error::incomplete_frame:
                return "incomplete SPDY frame";
            case parse_error::bad_version:
                return "unsupported SPDY version";
            case parse_error::bad_control_type:
                return "unknown SPDY control frame type";
            case parse_error::bad_frame_length:
                return "SPDY frame length does not fit its type";
            case parse_error::bad_stream_id:
                return "invalid SPDY stream id";
            case parse_error::too_many_streams:
                return "too many SPDY streams";
            case parse_error::header_block_too_large:
                return "SPDY header block inflates beyond the limit";
            case parse_error::bad_compression:
                return "SPDY header block cannot be decompressed";
            case parse_error::bad_header_block:
                return "malformed SPDY header block";
        }
        return "SPDY parse error";
    }
};

inline std::uint32_t get24(const unsigned char* p) {
    return (static_cast<std::uint32_t>(p[0]) << 16) | (static_cast<std::uint32_t>(p[1]) << 8) | p[2];
}
inline std::uint32_t get31(const unsigned char* p) {
    return ((static_cast<std::uint32_t>(p[0]) << 24) | (static_cast<std::uint32_t>(p[1]) << 16) |
            (static_cast<std::uint32_t>(p[2]) << 8) | p[3]) &
           0x7FFFFFFFu;
}

}  // namespace spdy_impl

const boost::system::error_category& spdy_category() {
    static const spdy_impl::category instance;
    return instance;
}

// ---------------------------------------------------------------------------
// decompressor

struct decompressor::context {
    z_stream stream{};
    bool ready = false;
    bool broken = false;
    std::uint16_t version = 0;

    ~context() {
        if (ready) inflateEnd(&stream);
    }
};

decompressor::decompressor() = default;
decompressor::~decompressor() = default;

bool decompressor::decompress(bool request, std::uint16_t version, const char* data, std::size_t length,
                              std::string& out, boost::system::error_code& ec) {
    std::unique_ptr<context>& slot = request ? m_request : m_response;
    if (!slot) {
        slot = std::make_unique<context>();
        if (inflateInit(&slot->stream) != Z_OK) {
            ec = parse_error::bad_compression;
            slot->broken = true;
            return false;
        }
        slot->ready = true;
        slot->version = version;
    }
    context& c = *slot;
    if (c.broken) {
        ec = parse_error::bad_compression;
        return false;
    }
    out.clear();
    z_stream& z = c.stream;
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
    z.avail_in = static_cast<uInt>(length);
    unsigned char buffer[4096];
    // Every block ends with a sync flush: inflate until the input is used up.
    while (true) {
        z.next_out = buffer;
        z.avail_out = sizeof(buffer);
        int rc = inflate(&z, Z_SYNC_FLUSH);
        if (rc == Z_NEED_DICT) {
            const bool v2 = c.version < 3;
            rc = inflateSetDictionary(
                &z, v2 ? SPDY_V2_DICTIONARY : SPDY_V3_DICTIONARY,
                static_cast<uInt>(v2 ? SPDY_V2_DICTIONARY_SIZE : SPDY_V3_DICTIONARY_SIZE));
            if (rc != Z_OK) break;
            continue;
        }
        const std::size_t produced = sizeof(buffer) - z.avail_out;
        if (rc != Z_OK && rc != Z_BUF_ERROR && rc != Z_STREAM_END) break;
        if (out.size() + produced > MAX_UNCOMPRESSED_HEADER_BLOCK) {
            c.broken = true;
            ec = parse_error::header_block_too_large;
            return false;
        }
        out.append(reinterpret_cast<const char*>(buffer), produced);
        if (rc == Z_STREAM_END) {
            if (z.avail_in != 0) break;
            return true;
        }
        if (z.avail_in == 0 && z.avail_out != 0) return true;
        if (rc == Z_BUF_ERROR && produced == 0) {
            if (z.avail_in == 0) return true;
            break;
        }
    }
    c.broken = true;
    ec = parse_error::bad_compression;
    return false;
}

// ---------------------------------------------------------------------------
// parser

frame_kind parser::get_spdy_frame_type(const char* data, std::size_t length) {
    if (!data || length < SPDY_FRAME_HEADER_SIZE) return SPDY_INVALID;
    const auto b = static_cast<unsigned char>(data[0]);
    if (b & 0x80) return SPDY_CONTROL;
    if (b == 0) return SPDY_DATA;
    return SPDY_INVALID;
}

bool parser::is_spdy_control_frame(const char* data, std::size_t length) {
    if (!data || length < SPDY_FRAME_HEADER_SIZE) return false;
    const auto* p = reinterpret_cast<const unsigned char*>(data);
    if (!(p[0] & 0x80)) return false;
    const unsigned version = ((p[0] & 0x7Fu) << 8) | p[1];
    const unsigned type = (p[2] << 8) | p[3];
    return version >= MIN_SPDY_VERSION && version <= MAX_SPDY_VERSION && type >= 1 && type <= SPDY_CREDENTIAL;
}

std::uint32_t parser::get_control_frame_stream_id(const char* data, std::size_t length) {
    if (!data || length < 12) return 0;
    return spdy_impl::get31(reinterpret_cast<const unsigned char*>(data) + 8);
}

std::uint32_t parser::get_data_frame_stream_id(const char* data, std::size_t length) {
    if (!data || length < 4) return 0;
    return spdy_impl::get31(reinterpret_cast<const unsigned char*>(data));
}

bool parser::parse_header_block(http_protocol_info& frame, boost::system::error_code& ec,
                                decompressor& inflater, bool request, const char* block, std::size_t length) {
    std::string plain;
    if (!inflater.decompress(request, frame.version, block, length, plain, ec)) return false;
    byte_reader r(plain.data(), plain.size());
    const bool v2 = frame.version < 3;
    auto read_len = [&r, v2](std::uint32_t& n) { return v2 ? r.u16(n) : r.u32(n); };
    std::uint32_t pairs = 0;
    if (!read_len(pairs) || pairs > MAX_HEADER_PAIRS) {
        ec = parse_error::bad_header_block;
        return false;
    }
    for (std::uint32_t i = 0; i < pairs; ++i) {
        std::uint32_t name_len = 0, value_len = 0;
        if (!read_len(name_len) || name_len == 0 || name_len > r.remaining()) {
            ec = parse_error::bad_header_block;
            return false;
        }
        std::string name(r.current(), name_len);
        r.skip(name_len);
        if (!read_len(value_len) || value_len > r.remaining()) {
            ec = parse_error::bad_header_block;
            return false;
        }
        std::string value(r.current(), value_len);
        r.skip(value_len);
        frame.http_headers[std::move(name)] = std::move(value);
    }
    return true;
}

boost::tribool parser::parse(http_protocol_info& frame, boost::system::error_code& ec,
                             decompressor_ptr& decompressor, const char* data, std::uint32_t& length,
                             std::uint32_t current_stream_count, bool request) {
    m_read_ptr = data;
    if (!data || length < SPDY_FRAME_HEADER_SIZE) {
        ec = parse_error::incomplete_frame;
        return false;
    }
    if (!decompressor) decompressor = std::make_shared<spdy::decompressor>();
    const auto* p = reinterpret_cast<const unsigned char*>(data);
    const std::uint32_t available = length;
    const std::uint8_t flags = p[4];
    const std::uint32_t frame_length = spdy_impl::get24(p + 5);
    const std::uint64_t frame_end = SPDY_FRAME_HEADER_SIZE + static_cast<std::uint64_t>(frame_length);

    if (!(p[0] & 0x80)) {
        // Data frame: its payload may run on past this chunk.
        frame.control_type = 0;
        frame.stream_id = spdy_impl::get31(p);
        if (frame.stream_id == 0) {
            ec = parse_error::bad_stream_id;
            return false;
        }
        frame.http_type = HTTP_DATA;
        frame.last_chunk = (flags & SPDY_FLAG_FIN) != 0;
        frame.data_offset = SPDY_FRAME_HEADER_SIZE;
        frame.data_size = frame_length;
        const std::uint32_t present = available - static_cast<std::uint32_t>(SPDY_FRAME_HEADER_SIZE);
        length = frame_length < present ? frame_length : present;
        if (frame_end >= available) {
            m_read_ptr = data + available;
            return true;
        }
        m_read_ptr = data + frame_end;
        return boost::indeterminate;
    }

    frame.version = static_cast<std::uint16_t>(((p[0] & 0x7Fu) << 8) | p[1]);
    frame.control_type = static_cast<std::uint16_t>((p[2] << 8) | p[3]);
    if (frame.version < MIN_SPDY_VERSION || frame.version > MAX_SPDY_VERSION) {
        ec = parse_error::bad_version;
        return false;
    }
    if (frame.control_type < 1 || frame.control_type > SPDY_CREDENTIAL) {
        ec = parse_error::bad_control_type;
        return false;
    }
    if (frame_end > available) {
        ec = parse_error::incomplete_frame;
        return false;
    }
    byte_reader body(data + SPDY_FRAME_HEADER_SIZE, frame_length);
    const bool v2 = frame.version < 3;
    std::uint32_t id = 0, skipped = 0;
    switch (frame.control_type) {
        case SPDY_SYN_STREAM:
            // stream id, associated stream id, priority (and slot)
            if (!body.u32(id) || !body.u32(skipped) || !body.u16(skipped)) {
                ec = parse_error::bad_frame_length;
                return false;
            }
            frame.stream_id = id & 0x7FFFFFFFu;
            if (frame.stream_id == 0) {
                ec = parse_error::bad_stream_id;
                return false;
            }
            if (current_stream_count >= MAX_SPDY_STREAMS) {
                ec = parse_error::too_many_streams;
                return false;
            }
            frame.http_type = HTTP_REQUEST;
            frame.last_chunk = (flags & SPDY_FLAG_FIN) != 0;
            if (!parse_header_block(frame, ec, *decompressor, request, body.current(), body.remaining()))
                return false;
            break;
        case SPDY_SYN_REPLY:
        case SPDY_HEADERS:
            if (!body.u32(id) || (v2 && !body.u16(skipped))) {
                ec = parse_error::bad_frame_length;
                return false;
            }
            frame.stream_id = id & 0x7FFFFFFFu;
            if (frame.stream_id == 0) {
                ec = parse_error::bad_stream_id;
                return false;
            }
            frame.http_type = frame.control_type == SPDY_SYN_REPLY ? HTTP_RESPONSE
                                                                   : (request ? HTTP_REQUEST : HTTP_RESPONSE);
            frame.last_chunk = (flags & SPDY_FLAG_FIN) != 0;
            if (!parse_header_block(frame, ec, *decompressor, request, body.current(), body.remaining()))
                return false;
            break;
        case SPDY_RST_STREAM:
            if (frame_length != 8 || !body.u32(id)) {
                ec = parse_error::bad_frame_length;
                return false;
            }
            frame.stream_id = id & 0x7FFFFFFFu;
            frame.http_type = HTTP_NONE;
            frame.last_chunk = true;  // the stream is over
            break;
        default:
            // SETTINGS, NOOP, PING, GOAWAY, WINDOW_UPDATE, CREDENTIAL: nothing for a stream.
            frame.http_type = HTTP_NONE;
            break;
    }
    if (frame_end >= available) {
        m_read_ptr = data + available;
        return true;
    }
    m_read_ptr = data + frame_end;
    return boost::indeterminate;
}

}  // namespace dozi::spdy
