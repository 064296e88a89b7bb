// Builds the response to one request and sends it on the request's
// connection. When the bytes are out (or writing failed) the finished handler
// runs; without one the connection is finished (kept alive or closed).
#pragma once

#include <dozi/http/request.hpp>
#include <dozi/http/response.hpp>
#include <dozi/tcp/connection.hpp>

#include <boost/system/error_code.hpp>

#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>

namespace dozi::http {

class response_writer : public std::enable_shared_from_this<response_writer> {
public:
    using finished_handler_t = std::function<void(const boost::system::error_code&)>;

    static std::shared_ptr<response_writer> create(const tcp::connection_ptr& conn, const request& req,
                                                   finished_handler_t handler = {}) {
        return std::shared_ptr<response_writer>(new response_writer(conn, req, std::move(handler)));
    }
    static std::shared_ptr<response_writer> create(const tcp::connection_ptr& conn, const request_ptr& req,
                                                   finished_handler_t handler = {}) {
        return create(conn, *req, std::move(handler));
    }

    response& get_response() { return m_response; }
    const tcp::connection_ptr& get_connection() const { return m_connection; }

    // Appends to the body; without any write the response's own content is sent.
    response_writer& write(std::string_view data) {
        m_payload.append(data);
        m_has_payload = true;
        return *this;
    }
    template <class T>
    response_writer& operator<<(const T& value) {
        std::ostringstream out;
        out << value;
        return write(out.str());
    }
    void clear() {
        m_payload.clear();
        m_has_payload = false;
    }

    // Sends status line, headers (with Content-Length and Connection set) and
    // body; a response to HEAD gets no body. Call once.
    void send();

    // The bytes send() puts on the wire.
    std::string serialize();

private:
    response_writer(const tcp::connection_ptr& conn, const request& req, finished_handler_t handler)
        : m_connection(conn), m_response(req), m_finished(std::move(handler)) {
        m_response.set_version_major(req.get_version_major());
        m_response.set_version_minor(req.get_version_minor());
    }

    tcp::connection_ptr m_connection;
    response m_response;
    finished_handler_t m_finished;
    std::string m_payload;
    bool m_has_payload = false;
};

using response_writer_ptr = std::shared_ptr<response_writer>;

}  // namespace dozi::http
