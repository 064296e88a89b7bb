#include <dozi/http/response_writer.hpp>

#include <boost/asio/buffer.hpp>
#include <boost/asio/dispatch.hpp>

namespace dozi::http {

std::string response_writer::serialize() {
    if (m_response.get_status_message().empty())
        m_response.set_status_message(types::get_response_message(m_response.get_status_code()));
    const std::string& body = m_has_payload ? m_payload : std::string(m_response.get_content_view());
    const bool keep_alive = m_connection && m_connection->get_keep_alive();

    m_response.change_header(types::HEADER_CONNECTION, keep_alive ? "Keep-Alive" : "close");
    const unsigned code = m_response.get_status_code();
    const bool no_body_allowed = (code >= 100 && code < 200) || code == types::RESPONSE_CODE_NO_CONTENT ||
                                 code == types::RESPONSE_CODE_NOT_MODIFIED;
    if (no_body_allowed) {
        m_response.delete_header(types::HEADER_CONTENT_LENGTH);
    } else {
        // a response to HEAD announces the length of the body it leaves out
        m_response.change_header(types::HEADER_CONTENT_LENGTH, std::to_string(body.size()));
    }
    m_response.delete_header(types::HEADER_TRANSFER_ENCODING);

    std::string out = m_response.get_first_line();
    out += types::STRING_CRLF;
    for (const auto& [name, value] : m_response.get_headers()) {
        out += name;
        out += types::HEADER_NAME_VALUE_DELIMITER;
        out += value;
        out += types::STRING_CRLF;
    }
    out += types::STRING_CRLF;
    if (!m_response.is_content_length_implied()) out += body;
    return out;
}

void response_writer::send() {
    auto self = shared_from_this();
    // the connection's operations all run on its strand
    boost::asio::dispatch(m_connection->get_executor(), [self] {
        auto data = std::make_shared<std::string>(self->serialize());
        self->m_connection->async_write(
            boost::asio::buffer(*data), [self, data](const boost::system::error_code& ec, std::size_t) {
                if (ec) self->m_connection->set_lifecycle(tcp::connection::LIFECYCLE_CLOSE);
                if (self->m_finished) {
                    self->m_finished(ec);
                } else {
                    self->m_connection->finish();
                }
            });
    });
}

}  // namespace dozi::http
