#include <dozi/tcp/connection.hpp>

namespace dozi::tcp {

namespace {
std::shared_ptr<boost::asio::ssl::context> or_default(std::shared_ptr<boost::asio::ssl::context> given) {
    if (given) return given;
    return std::make_shared<boost::asio::ssl::context>(boost::asio::ssl::context::tls_client);
}
}  // namespace

connection::connection(boost::asio::io_context& io, std::shared_ptr<ssl_context_type> ssl_context, bool ssl_flag,
                       connection_handler finished_handler)
    : m_io(io),
      m_ssl_context(or_default(std::move(ssl_context))),
      m_ssl_socket(boost::asio::make_strand(io), *m_ssl_context),
      m_ssl_flag(ssl_flag),
      m_finished_handler(std::move(finished_handler)) {}

void connection::close() {
    auto& sock = m_ssl_socket.lowest_layer();
    if (!sock.is_open()) return;
    boost::system::error_code ec;
    sock.shutdown(socket_type::shutdown_both, ec);
    sock.close(ec);
}

void connection::finish() {
    if (m_finished_handler) {
        m_finished_handler(shared_from_this());
    } else {
        close();
    }
}

boost::system::error_code connection::connect(const std::string& host, unsigned short port) {
    boost::system::error_code ec;
    boost::asio::ip::tcp::resolver resolver(m_io);
    auto results = resolver.resolve(host, std::to_string(port), ec);
    if (ec) return ec;
    boost::asio::connect(get_socket(), results, ec);
    return ec;
}

}  // namespace dozi::tcp
