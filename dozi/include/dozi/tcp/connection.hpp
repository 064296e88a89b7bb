// A TCP connection, plain or TLS, shared by the HTTP server and client.
// All of a connection's operations and completions run on its own strand, so
// it may be closed from any thread by posting to get_executor().
#pragma once

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include <atomic>
#include <functional>
#include <memory>
#include <string>

namespace dozi::tcp {

class connection : public std::enable_shared_from_this<connection> {
public:
    // What happens after the current exchange: close, wait for the next
    // request, or go on with the bytes of a pipelined request already read.
    enum lifecycle_type { LIFECYCLE_CLOSE, LIFECYCLE_KEEPALIVE, LIFECYCLE_PIPELINED };

    using socket_type = boost::asio::ip::tcp::socket;
    using ssl_context_type = boost::asio::ssl::context;
    using ssl_socket_type = boost::asio::ssl::stream<socket_type>;
    using executor_type = socket_type::executor_type;
    using connection_handler = std::function<void(const std::shared_ptr<connection>&)>;

    // A connection whose TLS side uses `ssl_context` (a default client
    // context when null); `finished_handler` is called by finish().
    static std::shared_ptr<connection> create(boost::asio::io_context& io,
                                              std::shared_ptr<ssl_context_type> ssl_context = {},
                                              bool ssl_flag = false, connection_handler finished_handler = {}) {
        return std::shared_ptr<connection>(
            new connection(io, std::move(ssl_context), ssl_flag, std::move(finished_handler)));
    }

    ~connection() { close(); }
    connection(const connection&) = delete;
    connection& operator=(const connection&) = delete;

    bool is_open() const { return m_ssl_socket.lowest_layer().is_open(); }
    // Shuts the socket down and closes it; errors are ignored.
    void close();
    // Cancels pending operations; they complete with operation_aborted.
    void cancel() {
        boost::system::error_code ec;
        m_ssl_socket.lowest_layer().cancel(ec);
    }
    // The current exchange is over: hands the connection to its finished
    // handler (the server then reads the next request or closes it).
    void finish();

    bool get_ssl_flag() const { return m_ssl_flag; }
    void set_ssl_flag(bool flag) { m_ssl_flag = flag; }
    void set_lifecycle(lifecycle_type t) { m_lifecycle = t; }
    lifecycle_type get_lifecycle() const { return m_lifecycle; }
    bool get_keep_alive() const { return m_lifecycle != LIFECYCLE_CLOSE; }
    bool get_pipelined() const { return m_lifecycle == LIFECYCLE_PIPELINED; }

    socket_type& get_socket() { return m_ssl_socket.next_layer(); }
    ssl_socket_type& get_ssl_socket() { return m_ssl_socket; }
    ssl_context_type& get_ssl_context() { return *m_ssl_context; }
    executor_type get_executor() { return m_ssl_socket.get_executor(); }
    boost::asio::io_context& get_io_service() { return m_io; }
    // Bytes read from the peer and not yet consumed (pipelined requests).
    boost::beast::flat_buffer& get_read_buffer() { return m_read_buffer; }

    boost::asio::ip::tcp::endpoint get_remote_endpoint() const {
        boost::system::error_code ec;
        return m_ssl_socket.lowest_layer().remote_endpoint(ec);
    }
    boost::asio::ip::address get_remote_ip() const { return get_remote_endpoint().address(); }
    unsigned short get_remote_port() const { return get_remote_endpoint().port(); }

    // Stream operations, over TLS when the flag is set (usable by asio and
    // Beast composed operations).
    template <class MutableBuffers, class Handler>
    auto async_read_some(const MutableBuffers& buffers, Handler&& handler) {
        if (m_ssl_flag) return m_ssl_socket.async_read_some(buffers, std::forward<Handler>(handler));
        return m_ssl_socket.next_layer().async_read_some(buffers, std::forward<Handler>(handler));
    }
    template <class ConstBuffers, class Handler>
    auto async_write_some(const ConstBuffers& buffers, Handler&& handler) {
        if (m_ssl_flag) return m_ssl_socket.async_write_some(buffers, std::forward<Handler>(handler));
        return m_ssl_socket.next_layer().async_write_some(buffers, std::forward<Handler>(handler));
    }
    template <class MutableBuffers>
    std::size_t read_some(const MutableBuffers& buffers, boost::system::error_code& ec) {
        if (m_ssl_flag) return m_ssl_socket.read_some(buffers, ec);
        return m_ssl_socket.next_layer().read_some(buffers, ec);
    }
    template <class ConstBuffers>
    std::size_t write_some(const ConstBuffers& buffers, boost::system::error_code& ec) {
        if (m_ssl_flag) return m_ssl_socket.write_some(buffers, ec);
        return m_ssl_socket.next_layer().write_some(buffers, ec);
    }
    // Writes all of `buffers`.
    template <class ConstBuffers, class Handler>
    void async_write(const ConstBuffers& buffers, Handler&& handler) {
        boost::asio::async_write(*this, buffers, std::forward<Handler>(handler));
    }

    // Accepts the next connection of `acceptor` into this one.
    template <class Handler>
    void async_accept(boost::asio::ip::tcp::acceptor& acceptor, Handler&& handler) {
        acceptor.async_accept(get_socket(), std::forward<Handler>(handler));
    }

    // TLS handshakes; without the TLS flag they complete at once.
    template <class Handler>
    void async_handshake_server(Handler&& handler) {
        async_handshake(boost::asio::ssl::stream_base::server, std::forward<Handler>(handler));
    }
    template <class Handler>
    void async_handshake_client(Handler&& handler) {
        async_handshake(boost::asio::ssl::stream_base::client, std::forward<Handler>(handler));
    }
    boost::system::error_code handshake_client() {
        boost::system::error_code ec;
        if (m_ssl_flag) m_ssl_socket.handshake(boost::asio::ssl::stream_base::client, ec);
        return ec;
    }

    // Connects to the first address of `host` that answers.
    boost::system::error_code connect(const std::string& host, unsigned short port);
    boost::system::error_code connect(const boost::asio::ip::tcp::endpoint& endpoint) {
        boost::system::error_code ec;
        get_socket().connect(endpoint, ec);
        return ec;
    }

private:
    connection(boost::asio::io_context& io, std::shared_ptr<ssl_context_type> ssl_context, bool ssl_flag,
               connection_handler finished_handler);

    template <class Handler>
    void async_handshake(boost::asio::ssl::stream_base::handshake_type type, Handler&& handler) {
        if (m_ssl_flag) {
            m_ssl_socket.async_handshake(type, std::forward<Handler>(handler));
        } else {
            boost::asio::post(get_executor(), [h = std::forward<Handler>(handler)]() mutable {
                h(boost::system::error_code());
            });
        }
    }

    boost::asio::io_context& m_io;
    std::shared_ptr<ssl_context_type> m_ssl_context;
    ssl_socket_type m_ssl_socket;
    bool m_ssl_flag;
    std::atomic<lifecycle_type> m_lifecycle{LIFECYCLE_CLOSE};  // the server may end it from any thread
    connection_handler m_finished_handler;
    boost::beast::flat_buffer m_read_buffer;
};

using connection_ptr = std::shared_ptr<connection>;

}  // namespace dozi::tcp
