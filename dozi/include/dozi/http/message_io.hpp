// HTTP/1.x messages on the wire: writing and reading them on streams (the
// failover records and the debug log) and on client connections.
#pragma once

#include <dozi/http/message.hpp>
#include <dozi/http/request.hpp>
#include <dozi/http/response.hpp>
#include <dozi/tcp/connection.hpp>

#include <boost/system/error_code.hpp>

#include <cstddef>
#include <cstdint>
#include <istream>
#include <limits>
#include <ostream>
#include <string>

namespace dozi::http {

// Largest header block (start line and fields) a reader accepts.
inline constexpr std::size_t MAX_HEADER_SIZE = 64 * 1024;

// Start line, header fields and the blank line of msg as it is sent: the
// "Connection" field says keep-alive or close, and "Content-Length" is the
// body's length (a response that can have no body — to HEAD, 1xx, 204, 304 —
// keeps its fields as they are). Fields are written in the message's table
// order (the values of one name in their order); the cookie table is not
// written, only the fields. A start line or field holding CR or LF would make
// the bytes mean another message: that fails with invalid_argument.
std::string make_header_block(const message& msg, bool keep_alive, boost::system::error_code& ec);

// Writes msg as it goes on a connection (header block and body unless
// headers_only). Returns the bytes written; a stream failure sets ec to EIO.
std::size_t write_message(std::ostream& out, const message& msg, boost::system::error_code& ec,
                          bool headers_only = false, bool keep_alive = true);

// Reads exactly one message (header block and body by Content-Length or
// chunked framing) and leaves the stream just behind it. The message is
// cleared first (a response keeps its request method, which tells whether a
// body can follow). Errors: http::error::end_of_stream when the stream is at
// its end, partial_message when it ends inside the message, Beast's parser
// errors for malformed input. Returns !ec.
bool read_message(std::istream& in, request& req, boost::system::error_code& ec,
                  std::uint64_t max_content_length = NO_CONTENT_LIMIT);
bool read_message(std::istream& in, response& res, boost::system::error_code& ec,
                  std::uint64_t max_content_length = NO_CONTENT_LIMIT);

// Blocking exchange on a client connection, bounded by the connection's read
// time-out. send_message writes the message with the connection's keep-alive
// state; receive_message reads one response (headers only when asked, and for
// a 2xx answer to CONNECT, whose tunnel begins right after the header) and
// sets the connection's lifecycle from it. Bytes read past the response stay
// in the connection's read buffer.
std::size_t send_message(tcp::connection& conn, const message& msg, boost::system::error_code& ec,
                         bool headers_only = false);
bool receive_message(tcp::connection& conn, response& res, boost::system::error_code& ec,
                     bool headers_only = false, std::uint64_t max_content_length = NO_CONTENT_LIMIT);

}  // namespace dozi::http
