// Parses the SPDY frames of captured traffic, one frame per call, reading
// only inside the bytes it is given. Control frames must arrive whole; a data
// frame may end beyond the chunk (the caller keeps track of the rest).
#pragma once

#include <dozi/spdy/decompressor.hpp>
#include <dozi/spdy/types.hpp>

#include <boost/logic/tribool.hpp>

#include <cstddef>
#include <cstdint>

namespace dozi::spdy {

class parser {
public:
    // SPDY_CONTROL (high bit of the first byte set), SPDY_DATA (first byte
    // 0x00) or SPDY_INVALID (anything else, or shorter than a frame header).
    static frame_kind get_spdy_frame_type(const char* data, std::size_t length);
    // Control bit set, version 1 to 3, type 1 to 10, whole header present.
    static bool is_spdy_control_frame(const char* data, std::size_t length);
    // Bytes 8-11 with the top bit cleared; 0 when the frame is shorter.
    static std::uint32_t get_control_frame_stream_id(const char* data, std::size_t length);
    // First four bytes with the top bit cleared.
    static std::uint32_t get_data_frame_stream_id(const char* data, std::size_t length);

    // Parses the frame at `data` (`length` bytes available) into `frame`.
    // `request`: the bytes come from the client (chooses the header context).
    // Results: false on a malformed frame (`ec` set); true when the frame
    // reaches the end of the bytes; indeterminate when more bytes follow it
    // (get_read_ptr() is the next frame). For a data frame, `length` is set
    // to the payload bytes present at data + frame.data_offset.
    boost::tribool parse(http_protocol_info& frame, boost::system::error_code& ec,
                         decompressor_ptr& decompressor, const char* data, std::uint32_t& length,
                         std::uint32_t current_stream_count, bool request = true);

    const char* get_read_ptr() const { return m_read_ptr; }

private:
    bool parse_header_block(http_protocol_info& frame, boost::system::error_code& ec, decompressor& inflater,
                            bool request, const char* block, std::size_t length);

    const char* m_read_ptr = nullptr;
};

}  // namespace dozi::spdy
