// Client connections sharing one I/O context run by several threads: each
// connection's handlers, time-outs and cancellations stay on its strand, and
// its state can be read from other threads.
#include <dozi/http/request_writer.hpp>
#include <dozi/http/response_reader.hpp>
#include <dozi/tcp/connection.hpp>

#include "support/client_peers.hpp"

#include <gtest/gtest.h>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

using namespace std::chrono_literals;
using boost::system::error_code;
using dozi::tcp::connection;
using dozi::tcp::connection_ptr;
using namespace dozi::http;
namespace asio = boost::asio;

namespace {

// An I/O context run by four threads for the life of the object.
class io_pool {
public:
    io_pool() : m_guard(asio::make_work_guard(io)) {
        for (int i = 0; i < 4; ++i) m_threads.emplace_back([this] { io.run(); });
    }
    ~io_pool() {
        m_guard.reset();
        io.stop();
        for (auto& t : m_threads) t.join();
    }
    asio::io_context io;

private:
    asio::executor_work_guard<asio::io_context::executor_type> m_guard;
    std::vector<std::thread> m_threads;
};

// Counts finished jobs; wait() returns once all have reported.
class countdown {
public:
    explicit countdown(int n) : m_left(n) {}
    void done() {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (--m_left == 0) m_cv.notify_all();
    }
    bool wait() {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_cv.wait_for(lock, 60s, [this] { return m_left == 0; });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    int m_left;
};

// Runs `left` keep-alive exchanges one after the other on conn.
void chain(const connection_ptr& conn, int id, int left, std::atomic<int>& ok, countdown& finished) {
    if (left == 0) {
        finished.done();
        return;
    }
    auto req = std::make_shared<request>("/threads/" + std::to_string(id) + "/" + std::to_string(left));
    req->add_header(types::HEADER_HOST, "localhost");
    request_writer::create(conn, req,
                           [conn, req, id, left, &ok, &finished](const error_code& ec, std::size_t) {
                               if (ec) {
                                   finished.done();
                                   return;
                               }
                               response_reader::create(conn, *req,
                                                       [id, left, &ok, &finished](const response_ptr& res,
                                                                                  const connection_ptr& c,
                                                                                  const error_code& ec2) {
                                                           if (ec2 || res->get_content_view() != "hello\n") {
                                                               finished.done();
                                                               return;
                                                           }
                                                           ++ok;
                                                           chain(c, id, left - 1, ok, finished);
                                                       })
                                   ->receive();
                           })
        ->send();
}

}  // namespace

TEST(ClientThreads, ConnectionsShareAnIoContextRunByManyThreads) {
    client_test::nginx_server nginx;
    io_pool pool;
    constexpr int connections = 8, exchanges = 10;
    std::atomic<int> ok{0};
    countdown finished(connections);
    std::vector<connection_ptr> conns;
    for (int i = 0; i < connections; ++i) {
        const bool tls = i % 2 == 1;
        // a TLS context per connection, as the senders keep them (OpenSSL's
        // lazily filled certificate caches inside a shared context are
        // invisible to ThreadSanitizer and reported as races)
        auto conn =
            connection::create(pool.io, tls ? dozi::tcp::make_client_ssl_context(nginx.ca_file()) : nullptr);
        conn->set_read_timeout(20s);
        conn->set_server_name("localhost");
        conn->set_lifecycle(connection::LIFECYCLE_KEEPALIVE);
        conn->async_connect(
            "127.0.0.1", tls ? nginx.https_port : nginx.http_port,
            [conn, tls, i, &ok, &finished](const error_code& ec) {
                if (ec) {
                    finished.done();
                } else if (!tls) {
                    chain(conn, i, exchanges, ok, finished);
                } else {
                    conn->async_handshake_client([conn, i, &ok, &finished](const error_code& e) {
                        if (e) {
                            finished.done();
                        } else {
                            chain(conn, i, exchanges, ok, finished);
                        }
                    });
                }
            });
        conns.push_back(conn);
    }
    // statistics read the connections while they work
    for (int round = 0; round < 50; ++round)
        for (const auto& c : conns)
            (void)c->is_open(), (void)c->get_remote_endpoint(), (void)c->get_keep_alive();
    ASSERT_TRUE(finished.wait());
    EXPECT_EQ(connections * exchanges, ok.load());
    std::set<std::string> used;
    for (const auto& line : nginx.access_log(connections * exchanges)) used.insert(line.at(0));
    EXPECT_EQ(static_cast<std::size_t>(connections), used.size()) << "one transport per connection";
}

TEST(ClientThreads, TimeOutsAndCancelsFromOtherThreads) {
    client_test::silent_server silent(32);
    io_pool pool;
    constexpr int connections = 16;
    countdown finished(connections);
    std::mutex mutex;
    std::vector<error_code> results;
    std::vector<connection_ptr> conns;
    char sink[connections][16];
    for (int i = 0; i < connections; ++i) {
        auto conn = connection::create(pool.io);
        conn->set_read_timeout(i % 2 ? 50ms : 30s);
        ASSERT_FALSE(conn->connect("127.0.0.1", silent.port));
        conn->async_read_some(asio::buffer(sink[i]), [&](const error_code& ec, std::size_t) {
            {
                std::lock_guard<std::mutex> lock(mutex);
                results.push_back(ec);
            }
            finished.done();
        });
        conns.push_back(conn);
    }
    // the even ones have no near time-out: cancel them from this thread
    for (int i = 0; i < connections; i += 2) conns[i]->cancel();
    ASSERT_TRUE(finished.wait());
    int timed_out = 0, aborted = 0;
    for (const auto& ec : results) {
        timed_out += ec == asio::error::timed_out;
        aborted += ec == asio::error::operation_aborted;
    }
    EXPECT_EQ(connections / 2, timed_out);
    EXPECT_EQ(connections / 2, aborted);
}
