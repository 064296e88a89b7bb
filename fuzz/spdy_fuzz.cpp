// SPDY frames of captured traffic: the frame parser and the header
// decompressor. Input: one byte of options (bit 0: direction, bit 1: start
// with a fresh decompressor per input chunk), then frames back to back; the
// bytes are parsed frame by frame as the flow handler does.
#include <dozi/spdy/parser.hpp>

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const bool request = data[0] & 1;
    const char* pos = reinterpret_cast<const char*>(data + 1);
    std::size_t remaining = size - 1;
    dozi::spdy::decompressor_ptr inflater;
    dozi::spdy::parser parser;
    std::uint32_t streams = 0;
    while (remaining > 0) {
        if (data[0] & 2) inflater.reset();
        dozi::spdy::parser::get_spdy_frame_type(pos, remaining);
        dozi::spdy::parser::is_spdy_control_frame(pos, remaining);
        dozi::spdy::parser::get_control_frame_stream_id(pos, remaining);
        dozi::spdy::http_protocol_info frame;
        boost::system::error_code ec;
        std::uint32_t length = static_cast<std::uint32_t>(remaining);
        const boost::tribool r = parser.parse(frame, ec, inflater, pos, length, streams++ % 2048, request);
        if (r == false) break;
        if (frame.http_type == dozi::spdy::HTTP_DATA && length > remaining - frame.data_offset)
            __builtin_trap();
        if (r == true) break;
        const char* next = parser.get_read_ptr();
        if (next <= pos || next > pos + remaining) __builtin_trap();
        remaining -= static_cast<std::size_t>(next - pos);
        pos = next;
    }
    return 0;
}
