#include <dozi/http/request_writer.hpp>
#include <dozi/http/response_reader.hpp>

#include "wire.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/http/read.hpp>

#include <array>

namespace dozi::http {

using boost::system::error_code;
namespace bhttp = boost::beast::http;

// ---- request_writer ----

void request_writer::send() {
    error_code ec;
    m_header = make_header_block(*m_request, m_conn->get_keep_alive(), ec);
    if (ec) {
        // report on the strand like every other outcome
        boost::asio::post(m_conn->get_executor(), [self = shared_from_this(), ec] { self->finished(ec, 0); });
        return;
    }
    const std::array<boost::asio::const_buffer, 2> buffers{
        boost::asio::buffer(m_header), boost::asio::buffer(m_request->get_content_view())};
    m_conn->async_write(
        buffers, [self = shared_from_this()](const error_code& ec, std::size_t n) { self->finished(ec, n); });
}

void request_writer::finished(const error_code& ec, std::size_t bytes) {
    if (m_handler) m_handler(ec, bytes);
}

// ---- response_reader ----

struct response_reader::parser_holder {
    std::unique_ptr<wire::response_parser> parser;
};

response_reader::response_reader(const tcp::connection_ptr& conn, const request& req,
                                 finished_handler handler)
    : m_conn(conn),
      m_response(std::make_shared<response>(req)),
      m_handler(std::move(handler)),
      m_parser(std::make_unique<parser_holder>()) {}

response_reader::~response_reader() = default;

void response_reader::receive() {
    m_parser->parser = wire::make_response_parser(*m_response, m_max_content_length);
    bhttp::async_read_header(
        *m_conn, m_conn->get_read_buffer(), *m_parser->parser,
        [self = shared_from_this()](const error_code& ec, std::size_t) { self->header_read(ec); });
}

void response_reader::header_read(const error_code& ec) {
    auto& p = *m_parser->parser;
    if (ec) {
        finished(ec);
        return;
    }
    if (m_headers_only || wire::ends_with_header(*m_response, p.get().result_int())) {
        wire::take(p, *m_response);
        m_response->set_remote_ip(m_conn->get_remote_ip());
        finished(ec);
        return;
    }
    bhttp::async_read(
        *m_conn, m_conn->get_read_buffer(), p,
        [self = shared_from_this()](const error_code& ec, std::size_t) { self->body_read(ec); });
}

void response_reader::body_read(const error_code& ec) {
    if (!ec) {
        auto& p = *m_parser->parser;
        wire::take(p, *m_response);
        m_response->set_remote_ip(m_conn->get_remote_ip());
        wire::update_lifecycle(*m_conn, *m_response, p);
    }
    finished(ec);
}

void response_reader::finished(const error_code& ec) {
    if (ec) m_conn->set_lifecycle(tcp::connection::LIFECYCLE_CLOSE);
    if (m_handler) m_handler(m_response, m_conn, ec);
}

}  // namespace dozi::http
