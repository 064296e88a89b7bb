#include "dozi/tcp/timed_socket.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <cerrno>

namespace dozi::tcp {

using boost::system::error_code;

bool timed_socket::make_non_blocking(error_code& ec) {
    if (!m_socket.is_open()) {
        ec = boost::asio::error::bad_descriptor;
        return false;
    }
    if (!m_socket.non_blocking()) m_socket.non_blocking(true, ec);
    return !ec;
}

bool timed_socket::wait(bool for_reading, error_code& ec) {
    pollfd pfd{};
    pfd.fd = m_socket.native_handle();
    pfd.events = for_reading ? POLLIN : POLLOUT;
    for (;;) {
        int timeout_ms = -1;
        if (m_deadline != clock::time_point::max()) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(m_deadline - clock::now());
            if (left.count() <= 0) {
                ec = boost::asio::error::timed_out;
                return false;
            }
            timeout_ms = left.count() > 0x7fffffff ? 0x7fffffff : static_cast<int>(left.count());
        }
        const int r = ::poll(&pfd, 1, timeout_ms);
        if (r > 0) {
            ec.clear();
            return true;
        }
        if (r == 0) {
            ec = boost::asio::error::timed_out;
            return false;
        }
        if (errno != EINTR) {
            ec = error_code(errno, boost::system::system_category());
            return false;
        }
    }
}

void timed_socket::connect(const boost::asio::ip::tcp::endpoint& ep, error_code& ec) {
    m_socket.open(ep.protocol(), ec);
    if (ec || !make_non_blocking(ec)) return;
    if (::connect(m_socket.native_handle(), ep.data(), static_cast<socklen_t>(ep.size())) == 0) {
        ec.clear();
        return;
    }
    if (errno != EINPROGRESS && errno != EINTR) {
        ec = error_code(errno, boost::system::system_category());
        return;
    }
    if (!wait(false, ec)) return;
    int err = 0;
    socklen_t len = sizeof(err);
    if (::getsockopt(m_socket.native_handle(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
    ec = err ? error_code(err, boost::system::system_category()) : error_code();
}

}  // namespace dozi::tcp
