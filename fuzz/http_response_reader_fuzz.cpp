// Whatever a collector or the configuration application answers: the
// response reader of the senders on a real loopback connection, one response
// after another while the connection stays open, as a sender reads them.
#include <dozi/http/request.hpp>
#include <dozi/http/response.hpp>
#include <dozi/http/response_reader.hpp>
#include <dozi/tcp/connection.hpp>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

struct Loopback {
    asio::io_context io;
    tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
};

Loopback& loopback() {
    static Loopback* l = new Loopback;
    return *l;
}

struct Exchange {
    dozi::tcp::connection_ptr conn;
    dozi::http::request req;
    bool headers_only = false;
    std::uint64_t max = dozi::http::NO_CONTENT_LIMIT;
    int left = 4;

    void read() {
        auto reader = dozi::http::response_reader::create(
            conn, req,
            [this](const dozi::http::response_ptr& res, const dozi::tcp::connection_ptr&,
                   const boost::system::error_code& ec) {
                if (!ec && res->get_content_buffer_size() > max) {
                    std::abort();  // a body over the bound must fail the read
                }
                if (ec || !conn->get_keep_alive() || --left == 0) {
                    conn->close();
                    return;
                }
                read();
            });
        reader->set_headers_only(headers_only);
        if (max != dozi::http::NO_CONTENT_LIMIT) reader->set_max_content_length(max);
        reader->receive();
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    // byte 0: the request's method, headers only, the body bound; the rest
    // is what the server sends before it closes.
    Loopback& l = loopback();
    static const char* methods[] = {"GET", "POST", "HEAD", "CONNECT"};
    static const std::uint64_t bounds[] = {dozi::http::NO_CONTENT_LIMIT, 0, 16, 4096};
    Exchange ex;
    ex.req.set_method(methods[data[0] & 3]);
    ex.req.set_resource("/");
    ex.headers_only = data[0] & 4;
    ex.max = bounds[(data[0] >> 3) & 3];
    ex.conn = dozi::tcp::connection::create(l.io);
    ex.conn->set_read_timeout(std::chrono::seconds(10));

    tcp::socket peer(l.io);
    const asio::const_buffer answer(data + 1, size - 1);
    l.acceptor.async_accept(peer, [&](const boost::system::error_code& ec) {
        if (ec) return;
        asio::async_write(peer, answer, [&](const boost::system::error_code&, std::size_t) {
            boost::system::error_code ignored;
            peer.shutdown(tcp::socket::shutdown_send, ignored);
        });
    });
    ex.conn->async_connect(l.acceptor.local_endpoint(), [&](const boost::system::error_code& ec) {
        if (ec) {
            l.acceptor.cancel();
            return;
        }
        ex.read();
    });
    l.io.run();
    l.io.restart();
    return 0;
}
