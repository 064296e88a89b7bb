// Shared by the client's readers: Beast parsers set up for our limits, and
// the transfer of a parsed Beast message into our message types.
#pragma once

#include <dozi/http/message_io.hpp>

#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include <memory>

namespace dozi::http::wire {

namespace bhttp = boost::beast::http;

using request_parser = bhttp::request_parser<bhttp::string_body>;
using response_parser = bhttp::response_parser<bhttp::string_body>;

template <class Parser>
void set_limits(Parser& p, std::uint64_t max_content_length) {
    p.header_limit(static_cast<std::uint32_t>(MAX_HEADER_SIZE));
    // no limit is the largest one: Beast 1.74 compares a length against an
    // empty limit as if it were exceeded
    p.body_limit(max_content_length);
}

// A response parser that knows whether the request allows a body.
std::unique_ptr<response_parser> make_response_parser(const response& res,
                                                      std::uint64_t max_content_length);

// A 2xx answer to CONNECT ends with its header: the tunnel follows.
bool ends_with_header(const response& res, unsigned status);

// Keep-alive after a complete response: not when the server closes, nor
// when the body ran to the end of the connection.
void update_lifecycle(tcp::connection& conn, const response& res, const response_parser& p);

void take(request_parser& p, request& req);
// res keeps its request method.
void take(response_parser& p, response& res);

}  // namespace dozi::http::wire
