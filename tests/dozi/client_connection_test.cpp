// Transport of the HTTP client: time-outs against loopback sockets that never
// answer, TLS verification against nginx with a test CA.
#include <dozi/tcp/connection.hpp>

#include "support/client_peers.hpp"

#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ssl/error.hpp>

#include <expect_throw.hpp>
#include <optional>

using namespace std::chrono_literals;
using boost::system::error_code;
using dozi::tcp::connection;
namespace asio = boost::asio;

namespace {

void run(asio::io_context& io) {
    io.restart();
    io.run_for(30s);  // a safety net only: every case ends long before
}

bool is_verify_failure(const error_code& ec) {
    return ec.category() == asio::error::get_ssl_category() &&
           ERR_GET_REASON(static_cast<unsigned long>(ec.value())) == SSL_R_CERTIFICATE_VERIFY_FAILED;
}

}  // namespace

TEST(ClientConnection, SilentServerReadEndsWithTimeOut) {
    client_test::silent_server silent;
    asio::io_context io;
    char buf[16];

    // blocking
    auto conn = connection::create(io);
    conn->set_read_timeout(150ms);
    ASSERT_FALSE(conn->connect("127.0.0.1", silent.port));
    EXPECT_TRUE(conn->is_open());
    EXPECT_EQ(silent.port, conn->get_remote_port());
    error_code ec;
    ASSERT_EQ(4u, conn->write(asio::buffer("ping", 4), ec));
    conn->read_some(asio::buffer(buf), ec);
    EXPECT_EQ(asio::error::timed_out, ec);

    // asynchronous
    auto aconn = connection::create(io);
    aconn->set_read_timeout(150ms);
    std::optional<error_code> connected, read;
    aconn->async_connect(
        asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), silent.port), [&](const error_code& e) {
            connected = e;
            if (!e)
                aconn->async_read_some(asio::buffer(buf),
                                       [&](const error_code& e2, std::size_t) { read = e2; });
        });
    run(io);
    ASSERT_EQ(error_code(), connected);
    EXPECT_EQ(error_code(asio::error::timed_out), read);
}

TEST(ClientConnection, CancelEndsPendingReadWithoutTimeOut) {
    client_test::silent_server silent;
    asio::io_context io;
    auto conn = connection::create(io);
    char buf[16];
    std::optional<error_code> read;
    conn->async_connect("localhost", silent.port, [&](const error_code& e) {
        ASSERT_FALSE(e);
        conn->async_read_some(asio::buffer(buf), [&](const error_code& e2, std::size_t) { read = e2; });
        conn->cancel();
    });
    run(io);
    EXPECT_EQ(error_code(asio::error::operation_aborted), read);
}

TEST(ClientConnection, ConnectEndsWithTimeOutWhenNobodyCompletesIt) {
    client_test::silent_server silent;
    silent.fill_backlog();
    asio::io_context io;

    auto conn = connection::create(io);
    conn->set_connect_timeout(150ms);
    EXPECT_EQ(asio::error::timed_out, conn->connect("127.0.0.1", silent.port));

    auto aconn = connection::create(io);
    aconn->set_connect_timeout(150ms);
    std::optional<error_code> connected;
    aconn->async_connect("127.0.0.1", silent.port, [&](const error_code& e) { connected = e; });
    run(io);
    EXPECT_EQ(error_code(asio::error::timed_out), connected);
}

TEST(ClientConnection, RefusedConnectIsReportedAtOnce) {
    const unsigned short port = client_test::free_port();
    asio::io_context io;
    auto conn = connection::create(io);
    conn->set_connect_timeout(10s);
    EXPECT_EQ(asio::error::connection_refused, conn->connect("127.0.0.1", port));
    EXPECT_EQ(0u, conn->get_remote_port());
    EXPECT_FALSE(conn->is_open());

    std::optional<error_code> connected;
    conn->async_connect("127.0.0.1", port, [&](const error_code& e) { connected = e; });
    run(io);
    EXPECT_EQ(error_code(asio::error::connection_refused), connected);
}

class ClientTls : public ::testing::Test {
protected:
    static void SetUpTestSuite() { nginx = new client_test::nginx_server(); }
    static void TearDownTestSuite() {
        delete nginx;
        nginx = nullptr;
    }
    static client_test::nginx_server* nginx;
};
client_test::nginx_server* ClientTls::nginx = nullptr;

TEST_F(ClientTls, VerifiesChainAndHostName) {
    struct tls_case {
        const char* what;
        bool test_ca;  // else the system's trusted certificates
        std::string name;
        unsigned short port;
        bool accepted;
    };
    const tls_case cases[] = {
        {"name in the alternative names", true, "localhost", nginx->https_port, true},
        {"address in the alternative names", true, "127.0.0.1", nginx->https_port, true},
        {"no name asked: chain only", true, "", nginx->https_port, true},
        {"other name", true, "wrong.example", nginx->https_port, false},
        {"other address", true, "127.0.0.2", nginx->https_port, false},
        {"CA unknown to the system store", false, "localhost", nginx->https_port, false},
        {"common name ignored when alternative names exist", true, "localhost", nginx->san_other_port, false},
        {"the alternative name of that certificate", true, "elsewhere.example", nginx->san_other_port, true},
    };
    asio::io_context io;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto conn =
            connection::create(io, dozi::tcp::make_client_ssl_context(c.test_ca ? nginx->ca_file() : ""));
        conn->set_read_timeout(10s);
        conn->set_server_name(c.name);
        ASSERT_FALSE(conn->connect("127.0.0.1", c.port));
        const error_code ec = conn->handshake_client();
        if (c.accepted) {
            EXPECT_FALSE(ec) << ec.message();
            EXPECT_TRUE(conn->get_ssl_flag());
        } else {
            EXPECT_TRUE(is_verify_failure(ec)) << ec.message();
        }
    }
}

TEST_F(ClientTls, AsyncHandshakeVerifiesToo) {
    asio::io_context io;
    const auto ctx = dozi::tcp::make_client_ssl_context(nginx->ca_file());
    std::map<std::string, error_code> results;
    for (const std::string name : {"localhost", "wrong.example"}) {
        auto conn = connection::create(io, ctx);
        conn->set_server_name(name);
        conn->set_read_timeout(10s);
        conn->async_connect("127.0.0.1", nginx->https_port, [&results, conn, name](const error_code& e) {
            ASSERT_FALSE(e);
            conn->async_handshake_client(
                [&results, conn, name](const error_code& e2) { results[name] = e2; });
        });
    }
    run(io);
    ASSERT_EQ(2u, results.size());
    EXPECT_FALSE(results["localhost"]) << results["localhost"].message();
    EXPECT_TRUE(is_verify_failure(results["wrong.example"])) << results["wrong.example"].message();
}

TEST(ClientTlsContext, UnreadableCaFileThrows) {
    EXPECT_TRUE(mftest::throwsMatching<boost::system::system_error>(
        [&] { dozi::tcp::make_client_ssl_context("/nonexistent/ca.pem"); },
        [&](const boost::system::system_error& e) {
            EXPECT_NE(std::string::npos, std::string(e.what()).find("load_verify_file"));
        }));
}
