// Incremental HTTP/1.x parser for captured traffic: one message at a time,
// fed in pieces of any size, with gaps where the capture lost bytes.
//
// Results are three-state: false (the message has an error, ec says which),
// true (the message is complete), indeterminate (more data is needed). A call
// consumes only the bytes of the current message; what follows it stays in
// the read buffer (bytes_available), so after reset() the next parse() goes on
// with the next message of the same buffer (keep-alive, pipelining).
#pragma once

#include <dozi/http/message.hpp>
#include <dozi/http/request.hpp>
#include <dozi/http/response.hpp>

#include <boost/logic/tribool.hpp>
#include <boost/system/error_code.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <type_traits>

namespace dozi::http {

enum class parser_error {
    bad_start_line = 1,  // request line or status line
    bad_version,         // not "HTTP/" digit "." digit
    bad_header,          // a field line without a valid name and ":"
    header_too_large,    // header block (or trailer block) past the bound
    too_many_headers,    // more fields than the bound
    bad_content_length,  // not a number, or several different numbers
    bad_chunk_size,      // chunk-size line not hexadecimal, or too large
    bad_chunk_end,       // chunk data not followed by a line end
    missing_data,        // bytes lost where the message's framing cannot be followed
};

const boost::system::error_category& parser_category();
inline boost::system::error_code make_error_code(parser_error e) {
    return {static_cast<int>(e), parser_category()};
}

class parser {
public:
    static constexpr std::size_t DEFAULT_MAX_CONTENT_LENGTH = 1024 * 1024;
    static constexpr std::size_t DEFAULT_MAX_HEADER_SIZE = 64 * 1024;
    static constexpr std::size_t DEFAULT_MAX_HEADERS = 256;
    // Longest chunk-size line (size and extensions).
    static constexpr std::size_t MAX_CHUNK_LINE = 4096;

    // Each body byte as it passes, kept or not (chunk framing removed).
    using body_callback = std::function<void(std::string_view)>;

    explicit parser(bool is_request, std::size_t max_content_length = DEFAULT_MAX_CONTENT_LENGTH)
        : m_is_request(is_request), m_max_content_length(max_content_length) {}

    bool is_parsing_request() const { return m_is_request; }

    // settings (kept by reset)
    std::size_t get_max_content_length() const { return m_max_content_length; }
    // Body bytes past this are parsed but not kept; the message says truncated.
    void set_max_content_length(std::size_t n) { m_max_content_length = n; }
    void set_max_header_size(std::size_t n) { m_max_header_size = n; }
    void set_max_headers(std::size_t n) { m_max_headers = n; }
    bool get_save_raw_headers() const { return m_save_raw_headers; }
    // Keeps the header block as received (start line to the empty line) in the message.
    void set_save_raw_headers(bool b) { m_save_raw_headers = b; }
    bool get_save_start_line() const { return m_save_start_line; }
    // Keeps only the start line as received (with its line end) as the
    // message's raw headers, for a reader that needs the line as sent and
    // not the whole block. Saving raw headers takes precedence.
    void set_save_start_line(bool b) { m_save_start_line = b; }
    bool get_fields_only() const { return m_fields_only; }
    // For a reader that needs only the method, version, status code and
    // header fields: the resource, query string, query parameters, cookies
    // and status message are left out of the message. Framing is the same.
    void set_fields_only(bool b) { m_fields_only = b; }
    void set_body_callback(body_callback cb) { m_body_callback = std::move(cb); }

    // The bytes the next parse() reads. The parser keeps only a pointer: the
    // bytes must stay until they are consumed or the buffer is replaced.
    void set_read_buffer(const char* data, std::size_t length) {
        m_read_ptr = data;
        m_read_end = data + length;
    }
    std::size_t bytes_available() const { return static_cast<std::size_t>(m_read_end - m_read_ptr); }
    const char* get_read_ptr() const { return m_read_ptr; }

    // Parses from the read buffer into m (a request or a response, as the
    // parser was made). For a response, m's request method says whether a
    // body can follow (none after HEAD).
    boost::tribool parse(message& m, boost::system::error_code& ec);
    boost::tribool parse(message& m, const char* data, std::size_t length, boost::system::error_code& ec) {
        set_read_buffer(data, length);
        return parse(m, ec);
    }

    // `length` bytes were lost. Inside a body of known length (or inside a
    // chunk) they are skipped and the message becomes partial. Anywhere else
    // (header, chunk framing, between messages) the message cannot go on:
    // false with missing_data. A gap that covers the end of a message
    // completes it (true) and makes the next parse() fail with missing_data,
    // since the following message's start is unknown.
    boost::tribool parse_missing_data(message& m, std::size_t length, boost::system::error_code& ec);

    // Ends the header block of a message whose fields were set from outside
    // (or that has none, such as the answer to an HTTP/0.9 request): the
    // body's framing is taken from m's fields. True when m has no body.
    boost::tribool finish_header_parsing(message& m, boost::system::error_code& ec);

    // Completes m from what was parsed, at the end of the data: valid when its
    // header block was complete. A body that runs to the end of the connection
    // ends here; one whose end had not come is truncated.
    void finish(message& m);

    // Ready for the next message; the settings and the read buffer stay, and
    // so does a tunnel (after CONNECT or 101 the connection carries no HTTP).
    void reset();

    // After a 2xx answer to CONNECT or a 101, the rest of the connection is
    // not HTTP: further data is consumed and not parsed. The response parser
    // gets there by itself; a caller puts the request parser there.
    bool in_tunnel() const { return m_tunnel; }
    void enter_tunnel() { m_tunnel = true; }

    // Bytes of the read buffer the last call consumed.
    std::size_t get_bytes_last_read() const { return m_bytes_last_read; }
    // Bytes of the current message read so far (gaps not counted) and lost in gaps.
    std::uint64_t get_total_bytes_read() const { return m_bytes_read; }
    std::uint64_t get_missing_bytes() const { return m_bytes_missing; }
    // Body bytes of the current message seen (kept or not; gaps not counted).
    std::uint64_t get_content_bytes_read() const { return m_content_read; }
    // The start line and header block are complete (the body may follow).
    bool is_header_done() const;
    // A valid start line was read (or the header block was ended from
    // outside): what was parsed is a message, not stray bytes.
    bool is_start_line_done() const { return m_start_line_done; }

    // The first public IPv4 address in an X-Forwarded-For (or similar) field:
    // addresses in 10/8, 127/8, 172.16/12 and 192.168/16 are passed over.
    static bool parse_forwarded_for(std::string_view header, std::string& public_ip);

private:
    enum class state {
        idle,  // nothing of the message yet
        start_line,
        headers,
        body_length,  // Content-Length body
        body_close,   // body up to the end of the connection
        chunk_size,
        chunk_data,
        chunk_data_end,  // the line end after a chunk's data
        trailers,
        done,
        error,  // stays until reset
    };

    // The next line from the read buffer: true with the line (without its
    // line end) when one is complete; false when more data is needed, or with
    // too_long when the line would pass `limit`. A line split across calls
    // is gathered in m_line, which the caller clears once it used the line.
    bool read_line(std::size_t limit, std::string_view& line, bool& too_long, bool& had_cr);
    boost::tribool fail(parser_error e, boost::system::error_code& ec);
    boost::tribool parse_start_line(message& m, std::string_view line, boost::system::error_code& ec);
    boost::tribool parse_field(message& m, std::string_view line, boost::system::error_code& ec);
    boost::tribool end_of_headers(message& m, boost::system::error_code& ec);
    boost::tribool complete(message& m);
    void take_body(message& m, const char* data, std::size_t n);
    void finish_status(message& m, bool ended_early);

    bool m_is_request;
    std::size_t m_max_content_length;
    std::size_t m_max_header_size = DEFAULT_MAX_HEADER_SIZE;
    std::size_t m_max_headers = DEFAULT_MAX_HEADERS;
    bool m_save_raw_headers = false;
    bool m_save_start_line = false;
    bool m_fields_only = false;
    body_callback m_body_callback;

    const char* m_read_ptr = nullptr;
    const char* m_read_end = nullptr;

    state m_state = state::idle;
    std::string m_line;              // a line split across calls
    std::size_t m_line_bytes = 0;    // of the last line read, with its line end
    std::size_t m_header_bytes = 0;  // of the header block, or of the trailer block
    std::size_t m_header_count = 0;
    bool m_have_field = false;  // a field that an obsolete folded line may continue
    types::headers::iterator m_last_field;
    std::uint64_t m_body_remaining = 0;  // of the Content-Length body or the current chunk
    std::uint64_t m_content_read = 0;
    bool m_truncated = false;  // body bytes dropped past the maximum
    bool m_gap = false;
    bool m_lost_sync = false;  // a gap ran past the end of the last message
    bool m_tunnel = false;
    bool m_start_line_done = false;
    boost::system::error_code m_error;
    bool m_error_after_header = false;
    std::size_t m_bytes_last_read = 0;
    std::uint64_t m_bytes_read = 0;
    std::uint64_t m_bytes_missing = 0;
};

}  // namespace dozi::http

template <>
struct boost::system::is_error_code_enum<dozi::http::parser_error> : std::true_type {};
