#include "dozi/tcp/connection.hpp"

#include <boost/asio/post.hpp>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

namespace dozi::tcp {

using boost::system::error_code;

std::shared_ptr<boost::asio::ssl::context> make_client_ssl_context(const std::string& ca_file) {
    namespace ssl = boost::asio::ssl;
    auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
    ctx->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3);
    ctx->set_verify_mode(ssl::verify_peer);
    if (ca_file.empty()) {
        ctx->set_default_verify_paths();
    } else {
        ctx->load_verify_file(ca_file);
    }
    return ctx;
}

std::shared_ptr<boost::asio::ssl::context> plain_ssl_context() {
    static const auto ctx =
        std::make_shared<boost::asio::ssl::context>(boost::asio::ssl::context::tls_client);
    return ctx;
}

namespace {

// A message goes out in several writes (head, then body pieces): with
// Nagle's algorithm the last small piece waited for the peer's delayed
// acknowledgement of the others, up to 40 ms on each request or answer.
void no_delay(boost::asio::ip::tcp::socket& socket) {
    error_code ignored;  // not a TCP socket, or closed: nothing to do
    socket.set_option(boost::asio::ip::tcp::no_delay(true), ignored);
}

error_code last_ssl_error() {
    const unsigned long e = ::ERR_get_error();
    return error_code(static_cast<int>(e ? e : ERR_R_INTERNAL_ERROR), boost::asio::error::get_ssl_category());
}

}  // namespace

connection::connection(boost::asio::io_context& io, std::shared_ptr<ssl_context_type> ssl_context,
                       bool ssl_flag, connection_handler finished_handler)
    : m_io(io),
      m_strand(boost::asio::make_strand(io)),
      m_ssl_context(ssl_context ? std::move(ssl_context) : plain_ssl_context()),
      m_stream(std::make_shared<ssl_socket_type>(m_strand, *m_ssl_context)),
      m_resolver(m_strand),
      m_read_timer(m_strand),
      m_write_timer(m_strand),
      m_finished_handler(std::move(finished_handler)),
      m_ssl_flag(ssl_flag) {}

connection::~connection() {
    error_code ignored;
    get_socket().close(ignored);
}

std::chrono::steady_clock::time_point connection::deadline(duration d) {
    if (d <= duration::zero()) return std::chrono::steady_clock::time_point::max();
    return std::chrono::steady_clock::now() + d;
}

void connection::set_open(bool open, const endpoint_type& remote) {
    {
        std::lock_guard<std::mutex> lock(m_remote_mutex);
        m_remote = remote;
    }
    m_open.store(open, std::memory_order_release);
}

connection::endpoint_type connection::get_remote_endpoint() const {
    std::lock_guard<std::mutex> lock(m_remote_mutex);
    return m_remote;
}

void connection::close() {
    auto& sock = get_socket();
    if (sock.is_open()) {
        error_code ignored;
        sock.shutdown(socket_type::shutdown_both, ignored);
        sock.close(ignored);
    }
    set_open(false);
}

void connection::cancel() {
    boost::asio::post(m_strand, [self = shared_from_this()] {
        error_code ignored;
        self->get_socket().cancel(ignored);
        self->m_resolver.cancel();
    });
}

void connection::finish() {
    if (m_finished_handler) {
        m_finished_handler(shared_from_this());
    } else {
        close();
    }
}

void connection::renew_stream() {
    if (m_stream_used) {
        error_code ignored;
        get_socket().close(ignored);
        m_stream = std::make_shared<ssl_socket_type>(m_strand, *m_ssl_context);
    }
    m_stream_used = true;
    m_read_buffer.clear();
    set_open(false);
}

void connection::on_connected(const stream_ptr& stream, const error_code& ec) {
    if (stream != m_stream) return;
    error_code rec;
    if (ec) {
        // a failed attempt leaves nothing open
        stream->next_layer().socket().close(rec);
        set_open(false);
        return;
    }
    auto& socket = stream->next_layer().socket();
    no_delay(socket);
    const endpoint_type remote = socket.remote_endpoint(rec);
    set_open(true, remote);
}

void connection::accepted() {
    m_stream_used = true;
    no_delay(get_socket());
    error_code ec;
    const endpoint_type remote = get_socket().remote_endpoint(ec);
    if (get_socket().is_open()) set_open(true, ec ? endpoint_type() : remote);
}

unsigned connection::arm(op_timer& t, duration d) {
    const unsigned gen = ++t.generation;
    t.expired = false;
    if (d <= duration::zero()) return gen;
    t.timer.expires_after(d);
    t.timer.async_wait([self = shared_from_this(), &t, gen](const error_code& ec) {
        if (ec || gen != t.generation) return;
        t.expired = true;
        error_code ignored;
        self->get_socket().cancel(ignored);
        self->m_resolver.cancel();
    });
    return gen;
}

bool connection::disarm(op_timer& t, unsigned generation) {
    if (generation != t.generation) return false;
    t.timer.cancel();
    return t.expired;
}

error_code connection::prepare_client_handshake() {
    SSL* ssl = m_stream->native_handle();
    ::SSL_set_verify(ssl, SSL_VERIFY_PEER, ::SSL_get_verify_callback(ssl));
    if (m_server_name.empty()) return {};
    error_code ec;
    boost::asio::ip::make_address(m_server_name, ec);
    if (!ec) {
        // A literal address is matched against the IP entries; SNI carries names only.
        if (::X509_VERIFY_PARAM_set1_ip_asc(::SSL_get0_param(ssl), m_server_name.c_str()) != 1)
            return last_ssl_error();
        return {};
    }
    if (::SSL_set_tlsext_host_name(ssl, m_server_name.c_str()) != 1) return last_ssl_error();
    ::SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    if (::SSL_set1_host(ssl, m_server_name.c_str()) != 1) return last_ssl_error();
    return {};
}

error_code connection::connect(const endpoint_type& ep) {
    renew_stream();
    auto& layer = m_stream->next_layer();
    layer.set_deadline(deadline(m_connect_timeout));
    error_code ec;
    layer.connect(ep, ec);
    on_connected(m_stream, ec);
    return ec;
}

error_code connection::connect(const std::string& host, unsigned short port) {
    error_code ec;
    const auto address = boost::asio::ip::make_address(host, ec);
    if (!ec) return connect(endpoint_type(address, port));
    const auto results =
        m_resolver.resolve(host, std::to_string(port), boost::asio::ip::tcp::resolver::numeric_service, ec);
    if (ec) return ec;
    ec = boost::asio::error::host_not_found;
    for (const auto& entry : results) {
        ec = connect(entry.endpoint());
        if (!ec) break;
    }
    return ec;
}

error_code connection::handshake_client() {
    m_ssl_flag = true;
    if (auto ec = prepare_client_handshake()) return ec;
    m_stream->next_layer().set_deadline(deadline(m_read_timeout));
    error_code ec;
    m_stream->handshake(boost::asio::ssl::stream_base::client, ec);
    return ec;
}

}  // namespace dozi::tcp
