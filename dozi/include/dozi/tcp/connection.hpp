// A TCP connection that may speak TLS, with connect and read time-outs.
#pragma once

#include "dozi/tcp/timed_socket.hpp"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

namespace dozi::tcp {

class connection;
using connection_ptr = std::shared_ptr<connection>;

// TLS client context that verifies the server: the certificate chain against
// ca_file, or against the system's trusted certificates when it is empty.
// A CA file that cannot be loaded throws boost::system::system_error
// ("load_verify_file: ...").
std::shared_ptr<boost::asio::ssl::context> make_client_ssl_context(const std::string& ca_file = {});

// The one context of the connections that never speak TLS (the stream needs
// one), made at the first call: building it takes milliseconds, so the
// program's start may call this early on a thread of its own.
std::shared_ptr<boost::asio::ssl::context> plain_ssl_context();

// One transport of the HTTP server or client. All asynchronous work of a
// connection (initiations, completions, time-outs, cancel()) runs on its own
// strand, get_executor(), so handlers of one connection never run at the same
// time even when several threads run the I/O context, and work posted there
// (a close, say) is ordered with them. A connection is used either
// asynchronously or with the blocking calls, never both at once; blocking
// calls do not need the I/O context to run.
//
// Time-outs (zero: none): the connect time-out bounds each connect attempt
// and, for async_connect, name resolution (the blocking connect resolves with
// the system resolver's own time-outs, which asio cannot cut short); the read
// time-out bounds every later wait for the peer (TLS handshake, each read and
// each write). An operation that runs out of time fails with
// boost::asio::error::timed_out.
class connection : public std::enable_shared_from_this<connection> {
public:
    enum lifecycle_type { LIFECYCLE_CLOSE, LIFECYCLE_KEEPALIVE, LIFECYCLE_PIPELINED };

    using ssl_context_type = boost::asio::ssl::context;
    using ssl_socket_type = boost::asio::ssl::stream<timed_socket>;
    using socket_type = boost::asio::ip::tcp::socket;
    using executor_type = socket_type::executor_type;
    using endpoint_type = boost::asio::ip::tcp::endpoint;
    using duration = std::chrono::steady_clock::duration;
    using connection_handler = std::function<void(const connection_ptr&)>;
    using read_buffer_type = boost::beast::flat_buffer;
    // Most bytes the read buffer holds at a time. A parser consumes a body as
    // it comes, so only a header block (64 KiB at most), a chunk line or a
    // trailer waits here whole; one that outgrows this fails the read with
    // http::error::buffer_overflow instead of growing without bound.
    static constexpr std::size_t READ_BUFFER_MAX = 256 * 1024;

    // ssl_context may be null for a connection that never speaks TLS.
    // finished_handler is what finish() calls (the owner's "done with this
    // exchange" hook).
    static connection_ptr create(boost::asio::io_context& io,
                                 std::shared_ptr<ssl_context_type> ssl_context = {}, bool ssl_flag = false,
                                 connection_handler finished_handler = {}) {
        return connection_ptr(
            new connection(io, std::move(ssl_context), ssl_flag, std::move(finished_handler)));
    }

    connection(const connection&) = delete;
    connection& operator=(const connection&) = delete;
    ~connection();

    // State, readable from any thread: the connection is open from a
    // successful connect or accept until close().
    bool is_open() const noexcept { return m_open.load(std::memory_order_acquire); }
    // Shuts the socket down and closes it; errors are ignored.
    void close();
    // Cancels pending operations (they complete with operation_aborted).
    void cancel();
    // The current exchange is over: calls the finished handler, or closes
    // the connection when there is none.
    void finish();

    void set_lifecycle(lifecycle_type t) noexcept { m_lifecycle.store(t); }
    lifecycle_type get_lifecycle() const noexcept { return m_lifecycle.load(); }
    bool get_keep_alive() const noexcept { return get_lifecycle() != LIFECYCLE_CLOSE; }
    bool get_pipelined() const noexcept { return get_lifecycle() == LIFECYCLE_PIPELINED; }

    bool get_ssl_flag() const noexcept { return m_ssl_flag; }
    void set_ssl_flag(bool flag) noexcept { m_ssl_flag = flag; }

    // 0.0.0.0:0 while not connected.
    endpoint_type get_remote_endpoint() const;
    boost::asio::ip::address get_remote_ip() const { return get_remote_endpoint().address(); }
    unsigned short get_remote_port() const { return get_remote_endpoint().port(); }

    void set_connect_timeout(duration d) noexcept { m_connect_timeout = d; }
    void set_read_timeout(duration d) noexcept { m_read_timeout = d; }
    duration get_connect_timeout() const noexcept { return m_connect_timeout; }
    duration get_read_timeout() const noexcept { return m_read_timeout; }

    // Host the TLS handshake asks for (SNI) and that the server's certificate
    // must match (X509_check_host, or the address for an IP literal). Empty:
    // only the chain is verified.
    void set_server_name(const std::string& host) { m_server_name = host; }
    const std::string& get_server_name() const noexcept { return m_server_name; }

    boost::asio::io_context& get_io_service() noexcept { return m_io; }
    ssl_context_type& get_ssl_context() noexcept { return *m_ssl_context; }
    // the strand itself: callable from any thread, also while a connect
    // replaces the stream
    executor_type get_executor() noexcept { return executor_type(m_strand); }
    ssl_socket_type& get_ssl_socket() noexcept { return *m_stream; }
    socket_type& get_socket() noexcept { return m_stream->next_layer().socket(); }
    // Bytes read past the end of the last message, kept for the next one.
    read_buffer_type& get_read_buffer() noexcept { return m_read_buffer; }

    // ---- asynchronous client operations; handlers run on the strand ----

    // Handler: void(const boost::system::error_code&)
    template <class Handler>
    void async_connect(const endpoint_type& ep, Handler handler);
    // Resolves host and tries its addresses in turn.
    template <class Handler>
    void async_connect(const std::string& host, unsigned short port, Handler handler);
    // Switches to TLS (set_ssl_flag(true)) and verifies the server.
    template <class Handler>
    void async_handshake_client(Handler handler);
    // Server side: accepts the next connection of `acceptor` into this one
    // (the handler runs on the acceptor's executor), then runs the TLS
    // handshake, which completes at once when the TLS flag is not set.
    template <class Handler>
    void async_accept(boost::asio::ip::tcp::acceptor& acceptor, Handler handler) {
        acceptor.async_accept(get_socket(), [self = shared_from_this(), handler = std::move(handler)](
                                                const boost::system::error_code& ec) mutable {
            if (!ec) self->accepted();
            handler(ec);
        });
    }
    template <class Handler>
    void async_handshake_server(Handler handler);

    // Stream operations (Beast's AsyncReadStream/AsyncWriteStream); TLS
    // when the ssl flag is set. Handler: void(error_code, std::size_t)
    template <class MutableBuffers, class Handler>
    void async_read_some(const MutableBuffers& buffers, Handler&& handler);
    template <class ConstBuffers, class Handler>
    void async_write_some(const ConstBuffers& buffers, Handler&& handler);
    // Writes all of buffers.
    template <class ConstBuffers, class Handler>
    void async_write(const ConstBuffers& buffers, Handler handler) {
        boost::asio::async_write(*this, buffers, std::move(handler));
    }

    // ---- blocking client operations ----

    boost::system::error_code connect(const endpoint_type& ep);
    boost::system::error_code connect(const std::string& host, unsigned short port);
    boost::system::error_code handshake_client();

    template <class MutableBuffers>
    std::size_t read_some(const MutableBuffers& buffers, boost::system::error_code& ec) {
        m_stream->next_layer().set_deadline(deadline(m_read_timeout));
        return m_ssl_flag ? m_stream->read_some(buffers, ec) : m_stream->next_layer().read_some(buffers, ec);
    }
    template <class MutableBuffers>
    std::size_t read_some(const MutableBuffers& buffers) {
        boost::system::error_code ec;
        const std::size_t n = read_some(buffers, ec);
        if (ec) throw boost::system::system_error(ec);
        return n;
    }
    template <class ConstBuffers>
    std::size_t write_some(const ConstBuffers& buffers, boost::system::error_code& ec) {
        m_stream->next_layer().set_deadline(deadline(m_read_timeout));
        return m_ssl_flag ? m_stream->write_some(buffers, ec)
                          : m_stream->next_layer().write_some(buffers, ec);
    }
    template <class ConstBuffers>
    std::size_t write_some(const ConstBuffers& buffers) {
        boost::system::error_code ec;
        const std::size_t n = write_some(buffers, ec);
        if (ec) throw boost::system::system_error(ec);
        return n;
    }
    // Writes all of buffers; the read time-out bounds each wait.
    template <class ConstBuffers>
    std::size_t write(const ConstBuffers& buffers, boost::system::error_code& ec) {
        return boost::asio::write(*this, buffers, ec);
    }

private:
    using strand_type = boost::asio::strand<boost::asio::io_context::executor_type>;
    using stream_ptr = std::shared_ptr<ssl_socket_type>;

    // Time-out of the operation in flight in one direction. A generation
    // number tells the expiry of an old wait from the current one.
    struct op_timer {
        explicit op_timer(const strand_type& s) : timer(s) {}
        boost::asio::steady_timer timer;
        unsigned generation = 0;
        bool expired = false;
    };

    connection(boost::asio::io_context& io, std::shared_ptr<ssl_context_type> ssl_context, bool ssl_flag,
               connection_handler finished_handler);

    static std::chrono::steady_clock::time_point deadline(duration d);

    // On the strand: starts the time-out and returns its generation.
    unsigned arm(op_timer& t, duration d);
    // On the strand: stops the time-out; true when it expired first.
    bool disarm(op_timer& t, unsigned generation);
    // A fresh stream when the current one has been used; TLS state cannot be reused.
    void renew_stream();
    void set_open(bool open, const endpoint_type& remote = {});
    // TLS settings of a client handshake: verification, SNI, expected host.
    boost::system::error_code prepare_client_handshake();
    void on_connected(const stream_ptr& stream, const boost::system::error_code& ec);
    void accepted();

    template <class Handler>
    struct resolve_connect_op;

    boost::asio::io_context& m_io;
    strand_type m_strand;
    std::shared_ptr<ssl_context_type> m_ssl_context;
    stream_ptr m_stream;
    bool m_stream_used = false;
    boost::asio::ip::tcp::resolver m_resolver;
    op_timer m_read_timer;
    op_timer m_write_timer;
    read_buffer_type m_read_buffer{READ_BUFFER_MAX};
    connection_handler m_finished_handler;
    std::string m_server_name;
    std::atomic<bool> m_ssl_flag;
    std::atomic<lifecycle_type> m_lifecycle{LIFECYCLE_CLOSE};  // ended from any thread
    // the state other threads read, so that they never touch the socket
    std::atomic<bool> m_open{false};
    duration m_connect_timeout{};
    duration m_read_timeout{};
    mutable std::mutex m_remote_mutex;
    endpoint_type m_remote;
};

// ---------------------------------------------------------------------------

template <class Handler>
void connection::async_connect(const endpoint_type& ep, Handler handler) {
    boost::asio::dispatch(m_strand, [self = shared_from_this(), ep, handler = std::move(handler)]() mutable {
        self->renew_stream();
        auto stream = self->m_stream;
        auto& sock = stream->next_layer().socket();
        boost::system::error_code ec;
        sock.open(ep.protocol(), ec);
        if (ec) {
            handler(ec);
            return;
        }
        self->set_open(true);
        const unsigned gen = self->arm(self->m_read_timer, self->m_connect_timeout);
        sock.async_connect(
            ep, [self, stream, gen, handler = std::move(handler)](boost::system::error_code ec) mutable {
                if (self->disarm(self->m_read_timer, gen) && ec) ec = boost::asio::error::timed_out;
                self->on_connected(stream, ec);
                handler(ec);
            });
    });
}

template <class Handler>
struct connection::resolve_connect_op {
    using results_type = boost::asio::ip::tcp::resolver::results_type;

    connection_ptr self;
    Handler handler;
    results_type results;
    results_type::const_iterator next;

    void start(const std::string& host, unsigned short port) {
        const unsigned gen = self->arm(self->m_read_timer, self->m_connect_timeout);
        auto& resolver = self->m_resolver;
        resolver.async_resolve(
            host, std::to_string(port), boost::asio::ip::tcp::resolver::numeric_service,
            [op = std::move(*this), gen](const boost::system::error_code& ec, results_type results) mutable {
                op.resolved(gen, ec, std::move(results));
            });
    }

    void resolved(unsigned gen, boost::system::error_code ec, results_type r) {
        if (self->disarm(self->m_read_timer, gen) && ec) ec = boost::asio::error::timed_out;
        if (!ec && r.empty()) ec = boost::asio::error::host_not_found;
        if (ec) {
            handler(ec);
            return;
        }
        results = std::move(r);
        next = results.begin();
        attempt(ec);
    }

    // Tries the next address; ec is the error of the attempt before.
    void attempt(boost::system::error_code ec) {
        if (next == results.end()) {
            handler(ec);
            return;
        }
        const endpoint_type ep = next->endpoint();
        ++next;
        auto c = self;
        c->async_connect(ep, [op = std::move(*this)](const boost::system::error_code& ec) mutable {
            if (ec && ec != boost::asio::error::operation_aborted) {
                op.attempt(ec);
            } else {
                op.handler(ec);
            }
        });
    }
};

template <class Handler>
void connection::async_connect(const std::string& host, unsigned short port, Handler handler) {
    // An address needs no resolver: asio would start a thread of its own
    // and read the system's name-service files only to hand it back.
    boost::system::error_code parse_error;
    const auto address = boost::asio::ip::make_address(host, parse_error);
    if (!parse_error) {
        async_connect(endpoint_type(address, port), std::move(handler));
        return;
    }
    boost::asio::dispatch(m_strand,
                          [self = shared_from_this(), host, port, handler = std::move(handler)]() mutable {
                              resolve_connect_op<Handler> op{self, std::move(handler), {}, {}};
                              op.start(host, port);
                          });
}

template <class Handler>
void connection::async_handshake_client(Handler handler) {
    boost::asio::dispatch(m_strand, [self = shared_from_this(), handler = std::move(handler)]() mutable {
        self->m_ssl_flag = true;
        if (const auto ec = self->prepare_client_handshake()) {
            handler(ec);
            return;
        }
        auto stream = self->m_stream;
        const unsigned gen = self->arm(self->m_read_timer, self->m_read_timeout);
        stream->async_handshake(
            boost::asio::ssl::stream_base::client,
            [self, stream, gen, handler = std::move(handler)](boost::system::error_code ec) mutable {
                if (self->disarm(self->m_read_timer, gen) && ec) ec = boost::asio::error::timed_out;
                handler(ec);
            });
    });
}

template <class Handler>
void connection::async_handshake_server(Handler handler) {
    boost::asio::dispatch(m_strand, [self = shared_from_this(), handler = std::move(handler)]() mutable {
        if (!self->m_ssl_flag) {
            handler(boost::system::error_code());
            return;
        }
        auto stream = self->m_stream;
        const unsigned gen = self->arm(self->m_read_timer, self->m_read_timeout);
        stream->async_handshake(
            boost::asio::ssl::stream_base::server,
            [self, stream, gen, handler = std::move(handler)](boost::system::error_code ec) mutable {
                if (self->disarm(self->m_read_timer, gen) && ec) ec = boost::asio::error::timed_out;
                handler(ec);
            });
    });
}

template <class MutableBuffers, class Handler>
void connection::async_read_some(const MutableBuffers& buffers, Handler&& handler) {
    boost::asio::dispatch(
        m_strand, [self = shared_from_this(), buffers, handler = std::forward<Handler>(handler)]() mutable {
            auto stream = self->m_stream;
            const unsigned gen = self->arm(self->m_read_timer, self->m_read_timeout);
            auto done = [self, stream, gen, handler = std::move(handler)](boost::system::error_code ec,
                                                                          std::size_t n) mutable {
                if (self->disarm(self->m_read_timer, gen) && ec) ec = boost::asio::error::timed_out;
                handler(ec, n);
            };
            if (self->m_ssl_flag) {
                stream->async_read_some(buffers, std::move(done));
            } else {
                stream->next_layer().async_read_some(buffers, std::move(done));
            }
        });
}

template <class ConstBuffers, class Handler>
void connection::async_write_some(const ConstBuffers& buffers, Handler&& handler) {
    boost::asio::dispatch(
        m_strand, [self = shared_from_this(), buffers, handler = std::forward<Handler>(handler)]() mutable {
            auto stream = self->m_stream;
            const unsigned gen = self->arm(self->m_write_timer, self->m_read_timeout);
            auto done = [self, stream, gen, handler = std::move(handler)](boost::system::error_code ec,
                                                                          std::size_t n) mutable {
                if (self->disarm(self->m_write_timer, gen) && ec) ec = boost::asio::error::timed_out;
                handler(ec, n);
            };
            if (self->m_ssl_flag) {
                stream->async_write_some(buffers, std::move(done));
            } else {
                stream->next_layer().async_write_some(buffers, std::move(done));
            }
        });
}

}  // namespace dozi::tcp
