// TCP socket whose blocking operations end after a deadline.
#pragma once

#include <boost/asio/error.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>

#include <chrono>
#include <cstddef>
#include <utility>

namespace dozi::tcp {

// The next layer of a connection's TLS stream. Asynchronous operations go
// straight to the socket; blocking ones run the socket non-blocking and wait
// with poll() until the deadline, so that a silent peer cannot hold the
// calling thread (asio's own blocking calls wait without limit).
class timed_socket {
public:
    using socket_type = boost::asio::ip::tcp::socket;
    using executor_type = socket_type::executor_type;
    using lowest_layer_type = socket_type::lowest_layer_type;
    using clock = std::chrono::steady_clock;

    template <class Executor>
    explicit timed_socket(const Executor& ex) : m_socket(ex) {}

    executor_type get_executor() noexcept { return m_socket.get_executor(); }
    lowest_layer_type& lowest_layer() noexcept { return m_socket.lowest_layer(); }
    const lowest_layer_type& lowest_layer() const noexcept { return m_socket.lowest_layer(); }
    socket_type& socket() noexcept { return m_socket; }

    // Deadline of the blocking operations that follow; time_point::max() waits forever.
    void set_deadline(clock::time_point deadline) noexcept { m_deadline = deadline; }

    // Blocking connect bounded by the deadline; the socket must be closed.
    void connect(const boost::asio::ip::tcp::endpoint& ep, boost::system::error_code& ec);

    template <class MutableBuffers>
    std::size_t read_some(const MutableBuffers& buffers, boost::system::error_code& ec) {
        if (!make_non_blocking(ec)) return 0;
        for (;;) {
            const std::size_t n = m_socket.read_some(buffers, ec);
            if (!would_block(ec) || !wait(true, ec)) return n;
        }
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
        if (!make_non_blocking(ec)) return 0;
        for (;;) {
            const std::size_t n = m_socket.write_some(buffers, ec);
            if (!would_block(ec) || !wait(false, ec)) return n;
        }
    }
    template <class ConstBuffers>
    std::size_t write_some(const ConstBuffers& buffers) {
        boost::system::error_code ec;
        const std::size_t n = write_some(buffers, ec);
        if (ec) throw boost::system::system_error(ec);
        return n;
    }

    template <class MutableBuffers, class Handler>
    auto async_read_some(const MutableBuffers& buffers, Handler&& handler) {
        return m_socket.async_read_some(buffers, std::forward<Handler>(handler));
    }
    template <class ConstBuffers, class Handler>
    auto async_write_some(const ConstBuffers& buffers, Handler&& handler) {
        return m_socket.async_write_some(buffers, std::forward<Handler>(handler));
    }

private:
    static bool would_block(const boost::system::error_code& ec) {
        return ec == boost::asio::error::would_block || ec == boost::asio::error::try_again;
    }
    bool make_non_blocking(boost::system::error_code& ec);
    // Waits until the socket can be read (or written); false with ec set on
    // time-out or failure.
    bool wait(bool for_reading, boost::system::error_code& ec);

    socket_type m_socket;
    clock::time_point m_deadline = clock::time_point::max();
};

}  // namespace dozi::tcp
