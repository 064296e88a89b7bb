// Asynchronous reading of a response on a client connection.
#pragma once

#include <dozi/http/message_io.hpp>
#include <dozi/http/request.hpp>
#include <dozi/http/response.hpp>
#include <dozi/tcp/connection.hpp>

#include <boost/system/error_code.hpp>

#include <cstdint>
#include <functional>
#include <memory>

namespace dozi::http {

class response_reader;
using response_reader_ptr = std::shared_ptr<response_reader>;

// Reads one response to `req` (a response to HEAD has no body; a 2xx answer
// to CONNECT ends with its header) with Content-Length, chunked or
// end-of-connection framing. A complete response sets the connection's
// lifecycle (keep-alive unless the server closes); a failed read sets it to
// close. The handler runs on the connection's strand; each wait for the peer
// is bounded by the connection's read time-out.
class response_reader : public std::enable_shared_from_this<response_reader> {
public:
    using finished_handler = std::function<void(const response_ptr&, const tcp::connection_ptr&,
                                                const boost::system::error_code&)>;

    static response_reader_ptr create(const tcp::connection_ptr& conn, const request& req,
                                      finished_handler handler) {
        return response_reader_ptr(new response_reader(conn, req, std::move(handler)));
    }
    ~response_reader();

    // Stop after the header (the body, if any, is left unread).
    void set_headers_only(bool b) noexcept { m_headers_only = b; }
    void set_max_content_length(std::uint64_t n) noexcept { m_max_content_length = n; }

    const tcp::connection_ptr& get_connection() const noexcept { return m_conn; }
    const response_ptr& get_response() const noexcept { return m_response; }

    void receive();

private:
    struct parser_holder;

    response_reader(const tcp::connection_ptr& conn, const request& req, finished_handler handler);

    void header_read(const boost::system::error_code& ec);
    void body_read(const boost::system::error_code& ec);
    void finished(const boost::system::error_code& ec);

    tcp::connection_ptr m_conn;
    response_ptr m_response;
    finished_handler m_handler;
    bool m_headers_only = false;
    std::uint64_t m_max_content_length = NO_CONTENT_LIMIT;
    std::unique_ptr<parser_holder> m_parser;
};

}  // namespace dozi::http
