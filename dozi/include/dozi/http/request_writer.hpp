// Asynchronous writing of a request on a client connection.
#pragma once

#include <dozi/http/request.hpp>
#include <dozi/tcp/connection.hpp>

#include <boost/system/error_code.hpp>

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

namespace dozi::http {

class request_writer;
using request_writer_ptr = std::shared_ptr<request_writer>;

// Writes one request: the header block says keep-alive or close after the
// connection's lifecycle and gives the body's length (make_header_block), then
// the body. The writer keeps itself, the connection and the request alive
// until the handler has run (on the connection's strand). Each wait for the
// peer is bounded by the connection's read time-out.
class request_writer : public std::enable_shared_from_this<request_writer> {
public:
    using finished_handler = std::function<void(const boost::system::error_code&, std::size_t)>;

    static request_writer_ptr create(const tcp::connection_ptr& conn, const request_ptr& req,
                                     finished_handler handler = {}) {
        return request_writer_ptr(new request_writer(conn, req, std::move(handler)));
    }

    const tcp::connection_ptr& get_connection() const noexcept { return m_conn; }
    const request_ptr& get_request() const noexcept { return m_request; }

    void send();
    void send(finished_handler handler) {
        m_handler = std::move(handler);
        send();
    }

private:
    request_writer(const tcp::connection_ptr& conn, const request_ptr& req, finished_handler handler)
        : m_conn(conn), m_request(req), m_handler(std::move(handler)) {}

    void finished(const boost::system::error_code& ec, std::size_t bytes);

    tcp::connection_ptr m_conn;
    request_ptr m_request;
    finished_handler m_handler;
    std::string m_header;
};

}  // namespace dozi::http
