// Shared by the client's readers: Beast parsers set up for our limits, and
// the transfer of a parsed Beast message into our message types.
#pragma once

#include <dozi/http/message_io.hpp>

#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>

namespace dozi::http::wire {

namespace bhttp = boost::beast::http;

// A string body that does not take the announced length on trust. Beast's
// string_body reserves a Content-Length as soon as the header is read, before
// one byte of the body has come, so a hostile or damaged header ("Content-
// Length: 100000000000000") costs that much memory, or throws bad_alloc out of
// the reading code. This one reserves at most RESERVE_MAX and grows with what
// arrives; the body limit still refuses what is announced over it.
struct string_body {
    using value_type = std::string;
    static constexpr std::uint64_t RESERVE_MAX = 1024 * 1024;

    static std::uint64_t size(const value_type& body) { return body.size(); }

    class reader {
    public:
        template <bool isRequest, class Fields>
        reader(bhttp::header<isRequest, Fields>& header, value_type& body)
            : m_inner(header, body), m_body(body) {}

        void init(const boost::optional<std::uint64_t>& length, boost::system::error_code& ec) {
            ec = {};
            if (length && *length > m_body.max_size()) {
                ec = bhttp::error::buffer_overflow;
                return;
            }
            if (length) m_body.reserve(static_cast<std::size_t>(std::min(*length, RESERVE_MAX)));
        }
        template <class ConstBufferSequence>
        std::size_t put(const ConstBufferSequence& buffers, boost::system::error_code& ec) {
            return m_inner.put(buffers, ec);
        }
        void finish(boost::system::error_code& ec) { m_inner.finish(ec); }

    private:
        bhttp::string_body::reader m_inner;
        value_type& m_body;
    };

    using writer = bhttp::string_body::writer;
};

using request_parser = bhttp::request_parser<string_body>;
using response_parser = bhttp::response_parser<string_body>;

template <class Parser>
void set_limits(Parser& p, std::uint64_t max_content_length) {
    p.header_limit(static_cast<std::uint32_t>(MAX_HEADER_SIZE));
    // no limit is the largest one: Beast 1.74 compares a length against an
    // empty limit as if it were exceeded
    p.body_limit(max_content_length);
}

// A response parser that knows whether the request allows a body.
std::unique_ptr<response_parser> make_response_parser(const response& res, std::uint64_t max_content_length);

// A 2xx answer to CONNECT ends with its header: the tunnel follows.
bool ends_with_header(const response& res, unsigned status);

// Keep-alive after a complete response: not when the server closes, nor
// when the body ran to the end of the connection.
void update_lifecycle(tcp::connection& conn, const response& res, const response_parser& p);

void take(request_parser& p, request& req);
// res keeps its request method.
void take(response_parser& p, response& res);

}  // namespace dozi::http::wire
