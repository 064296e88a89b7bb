// SPDY (versions 2 and 3) frame constants, the description of one parsed
// frame and the parser's error codes.
#pragma once

#include <boost/system/error_code.hpp>

#include <cstdint>
#include <map>
#include <string>

namespace dozi::spdy {

// What the first byte of a chunk announces.
enum frame_kind : int { SPDY_DATA = 0, SPDY_CONTROL = 1, SPDY_INVALID = 2 };

// Control frame types.
enum control_type : std::uint16_t {
    SPDY_SYN_STREAM = 1,
    SPDY_SYN_REPLY = 2,
    SPDY_RST_STREAM = 3,
    SPDY_SETTINGS = 4,
    SPDY_NOOP = 5,
    SPDY_PING = 6,
    SPDY_GOAWAY = 7,
    SPDY_HEADERS = 8,
    SPDY_WINDOW_UPDATE = 9,
    SPDY_CREDENTIAL = 10
};

constexpr std::uint16_t MIN_SPDY_VERSION = 1;
constexpr std::uint16_t MAX_SPDY_VERSION = 3;
constexpr std::uint8_t SPDY_FLAG_FIN = 0x01;
constexpr std::size_t SPDY_FRAME_HEADER_SIZE = 8;
// Bounds on outside input: decompressed header block, header pairs, open streams.
constexpr std::size_t MAX_UNCOMPRESSED_HEADER_BLOCK = 256 * 1024;
constexpr std::uint32_t MAX_HEADER_PAIRS = 1024;
constexpr std::uint32_t MAX_SPDY_STREAMS = 1024;

// What a frame carries for the stream it names.
enum http_type : int { HTTP_NONE = 0, HTTP_REQUEST = 1, HTTP_RESPONSE = 2, HTTP_DATA = 3 };

// The description of one parsed frame.
struct http_protocol_info {
    std::map<std::string, std::string> http_headers;  // name order
    int http_type = HTTP_NONE;
    std::uint16_t control_type = 0;  // 0 for a data frame
    std::uint16_t version = 0;       // control frames only
    bool last_chunk = false;         // FIN flag, or the stream was reset
    std::uint32_t stream_id = 0;
    std::uint32_t data_offset = 0;  // payload of a data frame, from the frame's start
    std::uint32_t data_size = 0;    // whole payload length of a data frame

    void clear() { *this = http_protocol_info(); }
};

enum class parse_error : int {
    incomplete_frame = 1,
    bad_version,
    bad_control_type,
    bad_frame_length,
    bad_stream_id,
    too_many_streams,
    header_block_too_large,
    bad_compression,
    bad_header_block,
};

const boost::system::error_category& spdy_category();
inline boost::system::error_code make_error_code(parse_error e) {
    return boost::system::error_code(static_cast<int>(e), spdy_category());
}

}  // namespace dozi::spdy

template <>
struct boost::system::is_error_code_enum<dozi::spdy::parse_error> : std::true_type {};
