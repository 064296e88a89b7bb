// Request/response exchanges of the HTTP client with real peers: nginx over
// HTTP and HTTPS (keep-alive, redirect, chunked bodies), tinyproxy for proxied
// requests and CONNECT tunnels, and loopback sockets for framing and time-outs.
#include <dozi/http/message_io.hpp>
#include <dozi/http/request_writer.hpp>
#include <dozi/http/response_reader.hpp>
#include <dozi/tcp/connection.hpp>

#include "support/client_peers.hpp"

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>

#include <optional>

using namespace std::chrono_literals;
using boost::system::error_code;
using dozi::tcp::connection;
using dozi::tcp::connection_ptr;
using namespace dozi::http;
namespace asio = boost::asio;

namespace {

void run_http(asio::io_context& io) {
    io.restart();
    io.run_for(30s);  // a safety net only
}

enum class mode { blocking, async };

struct exchange_result {
    error_code write_ec, read_ec;
    response_ptr res;
};

// Writes req (unless it is null) and reads one response on conn.
exchange_result exchange(mode m, asio::io_context& io, const connection_ptr& conn, const request_ptr& req,
                         const request& answered = request()) {
    exchange_result r;
    if (m == mode::blocking) {
        if (req) send_message(*conn, *req, r.write_ec);
        if (r.write_ec) return r;
        r.res = std::make_shared<response>(req ? *req : answered);
        receive_message(*conn, *r.res, r.read_ec);
        return r;
    }
    auto read = [&r, conn, &answered, req] {
        response_reader::create(conn, req ? *req : answered,
                                [&r](const response_ptr& res, const connection_ptr&, const error_code& ec) {
                                    r.read_ec = ec;
                                    r.res = res;
                                })
            ->receive();
    };
    if (req) {
        request_writer::create(conn, req, [&r, read](const error_code& ec, std::size_t) {
            r.write_ec = ec;
            if (!ec) read();
        })->send();
    } else {
        read();
    }
    run_http(io);
    return r;
}

// A connected (and for TLS, verified) keep-alive connection.
connection_ptr open(mode m, asio::io_context& io, unsigned short port, const std::string& ca_file = "",
                    const std::string& server_name = "localhost") {
    auto conn =
        connection::create(io, ca_file.empty() ? nullptr : dozi::tcp::make_client_ssl_context(ca_file));
    conn->set_connect_timeout(10s);
    conn->set_read_timeout(10s);
    conn->set_server_name(server_name);
    conn->set_lifecycle(connection::LIFECYCLE_KEEPALIVE);
    error_code ec;
    if (m == mode::blocking) {
        ec = conn->connect("127.0.0.1", port);
        if (!ec && !ca_file.empty()) ec = conn->handshake_client();
    } else {
        std::optional<error_code> done;
        conn->async_connect("127.0.0.1", port, [&](const error_code& e) {
            if (e || ca_file.empty()) {
                done = e;
                return;
            }
            conn->async_handshake_client([&](const error_code& e2) { done = e2; });
        });
        run_http(io);
        ec = done.value_or(asio::error::timed_out);
    }
    EXPECT_FALSE(ec) << ec.message();
    return conn;
}

request_ptr get(const std::string& resource) {
    auto req = std::make_shared<request>(resource);
    req->add_header(types::HEADER_HOST, "localhost");
    return req;
}

// Access-log lines whose request URI starts with prefix.
std::vector<std::vector<std::string>> logged(const client_test::nginx_server& nginx, std::size_t total,
                                             const std::string& prefix) {
    std::vector<std::vector<std::string>> out;
    for (auto& line : nginx.access_log(total))
        if (line.size() > 4 && line[4].rfind(prefix, 0) == 0) out.push_back(line);
    return out;
}

}  // namespace

class ClientHttp : public ::testing::Test {
protected:
    static void SetUpTestSuite() { nginx = new client_test::nginx_server(); }
    static void TearDownTestSuite() {
        delete nginx;
        nginx = nullptr;
    }
    static std::size_t logged_so_far;  // requests nginx has answered in this suite
    static client_test::nginx_server* nginx;
    asio::io_context io;
};
client_test::nginx_server* ClientHttp::nginx = nullptr;
std::size_t ClientHttp::logged_so_far = 0;

TEST_F(ClientHttp, KeepAliveReusesOneConnection) {
    for (const bool tls : {false, true}) {
        for (const mode m : {mode::blocking, mode::async}) {
            const std::string prefix =
                std::string("/ka-") + (tls ? "https-" : "http-") + (m == mode::async ? "async" : "blocking");
            SCOPED_TRACE(prefix);
            auto conn =
                tls ? open(m, io, nginx->https_port, nginx->ca_file()) : open(m, io, nginx->http_port);
            auto post = get(prefix + "/second");
            post->set_method(types::REQUEST_METHOD_POST);
            post->set_content(std::string(1000, 'x'));
            for (const auto& req : {get(prefix + "/first"), post, get(prefix + "/third?q=1")}) {
                const auto r = exchange(m, io, conn, req);
                ASSERT_FALSE(r.write_ec) << r.write_ec.message();
                ASSERT_FALSE(r.read_ec) << r.read_ec.message();
                EXPECT_EQ(200u, r.res->get_status_code());
                EXPECT_EQ("hello\n", r.res->get_content_view());
                EXPECT_EQ(asio::ip::make_address("127.0.0.1"), r.res->get_remote_ip());
                EXPECT_TRUE(conn->get_keep_alive());
            }
            logged_so_far += 3;
            const auto lines = logged(*nginx, logged_so_far, prefix);
            ASSERT_EQ(3u, lines.size());
            for (std::size_t i = 0; i < 3; ++i) {
                EXPECT_EQ(lines[0][0], lines[i][0]) << "same connection";
                EXPECT_EQ(std::to_string(i + 1), lines[i][1]) << "request number on it";
                EXPECT_EQ(tls ? "https" : "http", lines[i][2]);
                EXPECT_EQ(tls ? "localhost" : "-", lines[i][7]) << "server name sent";
            }
            EXPECT_EQ("POST", lines[1][3]);
            EXPECT_EQ("1000", lines[1][6]) << "body length announced";
            EXPECT_EQ("0", lines[0][6]);
            EXPECT_EQ(prefix + "/third?q=1", lines[2][4]);
        }
    }
}

TEST_F(ClientHttp, RedirectIsHandedToTheCaller) {
    auto conn = open(mode::async, io, nginx->https_port, nginx->ca_file());
    const auto r = exchange(mode::async, io, conn, get("/redirect"));
    ASSERT_FALSE(r.read_ec) << r.read_ec.message();
    EXPECT_EQ(302u, r.res->get_status_code());
    EXPECT_EQ("https://elsewhere.example:8443/target?x=1", r.res->get_header(types::HEADER_LOCATION));
    logged_so_far += 1;
    EXPECT_EQ(1u, logged(*nginx, logged_so_far, "/redirect").size()) << "not followed";
}

TEST_F(ClientHttp, ServerCloseEndsKeepAlive) {
    auto conn = open(mode::async, io, nginx->http_port);
    const auto r = exchange(mode::async, io, conn, get("/close"));
    ASSERT_FALSE(r.read_ec) << r.read_ec.message();
    EXPECT_EQ("bye\n", r.res->get_content_view());
    EXPECT_EQ("close", r.res->get_header(types::HEADER_CONNECTION));
    EXPECT_FALSE(conn->get_keep_alive());
    logged_so_far += 1;
}

TEST_F(ClientHttp, ChunkedBodyKeepsTheConnectionUsable) {
    auto conn = open(mode::async, io, nginx->https_port, nginx->ca_file());
    auto req = get("/gzip");
    req->add_header("Accept-Encoding", "gzip");
    auto r = exchange(mode::async, io, conn, req);
    ASSERT_FALSE(r.read_ec) << r.read_ec.message();
    EXPECT_TRUE(r.res->is_chunked());
    ASSERT_GE(r.res->get_content_view().size(), 2u);
    EXPECT_EQ("\x1f\x8b", r.res->get_content_view().substr(0, 2));
    r = exchange(mode::async, io, conn, get("/after-chunked"));
    ASSERT_FALSE(r.read_ec) << r.read_ec.message();
    EXPECT_EQ("hello\n", r.res->get_content_view());
    logged_so_far += 2;
    const auto lines = logged(*nginx, logged_so_far, "/after-chunked");
    ASSERT_EQ(1u, lines.size());
    EXPECT_EQ("2", lines[0][1]);
}

TEST_F(ClientHttp, ThroughAProxy) {
    client_test::tinyproxy_server proxy;
    const std::string target_http = "127.0.0.1:" + std::to_string(nginx->http_port);
    const std::string target_https = "127.0.0.1:" + std::to_string(nginx->https_port);

    // plain HTTP: the request line carries the absolute URL
    auto conn = open(mode::async, io, proxy.port);
    auto req = get("http://" + target_http + "/via-proxy");
    req->set_query_string("a=1");
    req->add_header(types::HEADER_PROXY_CONNECTION, "keep-alive");
    auto r = exchange(mode::async, io, conn, req);
    ASSERT_FALSE(r.read_ec) << r.read_ec.message() << proxy.log();
    EXPECT_EQ(200u, r.res->get_status_code());
    EXPECT_EQ("hello\n", r.res->get_content_view());

    // HTTPS: CONNECT, then TLS to the target through the tunnel
    auto tunnel = open(mode::async, io, proxy.port, "", "");
    tunnel->set_ssl_flag(false);
    auto connect = std::make_shared<request>(target_https);
    connect->set_method(types::REQUEST_METHOD_CONNECT);
    connect->add_header(types::HEADER_HOST, "127.0.0.1");
    connect->add_header(types::HEADER_USER_AGENT, "Ondrell/8.1.1");
    connect->add_header(types::HEADER_PROXY_CONNECTION, "keep-alive");
    r = exchange(mode::async, io, tunnel, connect);
    ASSERT_FALSE(r.read_ec) << r.read_ec.message();
    ASSERT_EQ(200u, r.res->get_status_code()) << proxy.log();

    // verified through the tunnel: this connection trusts only the system
    // store, which does not know the test CA
    std::optional<error_code> handshake;
    tunnel->set_server_name("localhost");
    tunnel->async_handshake_client([&](const error_code& e) { handshake = e; });
    run_http(io);
    ASSERT_TRUE(handshake.has_value());
    EXPECT_TRUE(*handshake);

    auto verified = connection::create(io, dozi::tcp::make_client_ssl_context(nginx->ca_file()));
    verified->set_read_timeout(10s);
    verified->set_lifecycle(connection::LIFECYCLE_KEEPALIVE);
    std::optional<error_code> connected;
    verified->async_connect("127.0.0.1", proxy.port, [&](const error_code& e) { connected = e; });
    run_http(io);
    ASSERT_EQ(error_code(), connected);
    r = exchange(mode::async, io, verified, connect);
    ASSERT_FALSE(r.read_ec) << r.read_ec.message();
    ASSERT_EQ(200u, r.res->get_status_code());
    verified->set_server_name("localhost");
    verified->async_handshake_client([&](const error_code& e) { handshake = e; });
    run_http(io);
    ASSERT_EQ(error_code(), handshake) << handshake->message();
    for (const char* resource : {"/tunnelled/1", "/tunnelled/2"}) {
        r = exchange(mode::async, io, verified, get(resource));
        ASSERT_FALSE(r.read_ec) << r.read_ec.message();
        EXPECT_EQ("hello\n", r.res->get_content_view());
    }
    logged_so_far += 3;
    auto lines = logged(*nginx, logged_so_far, "/tunnelled/");
    ASSERT_EQ(2u, lines.size());
    EXPECT_EQ(lines[0][0], lines[1][0]) << "one tunnel, kept alive";
    EXPECT_EQ("https", lines[0][2]);
    EXPECT_EQ("localhost", lines[0][7]);
    lines = logged(*nginx, logged_so_far, "/via-proxy");
    ASSERT_EQ(1u, lines.size());
    EXPECT_EQ("/via-proxy?a=1", lines[0][4]);

    // a CONNECT the proxy cannot serve: its answer, with its body, is the result
    auto refused = open(mode::async, io, proxy.port);
    auto bad = std::make_shared<request>(*connect);
    bad->set_resource("127.0.0.1:" + std::to_string(client_test::free_port()));
    r = exchange(mode::async, io, refused, bad);
    ASSERT_FALSE(r.read_ec) << r.read_ec.message();
    EXPECT_NE(200u, r.res->get_status_code());
}

TEST(ClientHttpTimeOut, SilentServerEndsTheExchange) {
    client_test::silent_server silent;
    asio::io_context io;
    for (const mode m : {mode::blocking, mode::async}) {
        auto conn = connection::create(io);
        conn->set_read_timeout(150ms);
        conn->set_lifecycle(connection::LIFECYCLE_KEEPALIVE);
        ASSERT_FALSE(conn->connect("127.0.0.1", silent.port));
        const auto r = exchange(m, io, conn, get("/"));
        EXPECT_FALSE(r.write_ec) << "the kernel takes the request";
        EXPECT_EQ(asio::error::timed_out, r.read_ec);
        EXPECT_FALSE(conn->get_keep_alive());
    }
}

TEST(ClientHttpFraming, ResponsesEndWhereTheirFramingSays) {
    const struct {
        const char* what;
        const char* method;
        std::string canned;
        std::string body;
        bool keep_alive;
    } cases[] = {
        {"length", "GET", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", "hello", true},
        {"HEAD with length", "HEAD", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n", "", true},
        {"no content", "GET", "HTTP/1.1 204 No Content\r\n\r\n", "", true},
        {"not modified", "GET", "HTTP/1.1 304 Not Modified\r\nContent-Length: 9\r\n\r\n", "", true},
        {"chunks", "GET",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nhe\r\n3\r\nllo\r\n0\r\n\r\n", "hello",
         true},
        {"to the end of the connection", "GET", "HTTP/1.0 200 OK\r\n\r\nuntil close", "until close", false},
        {"server closes", "GET", "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 2\r\n\r\nok", "ok",
         false},
    };
    asio::io_context io;
    for (const mode m : {mode::blocking, mode::async}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.what) + (m == mode::async ? " async" : " blocking"));
            client_test::scripted_server server({c.canned});
            auto conn = open(m, io, server.port);
            auto req = get("/");
            req->set_method(c.method);
            const auto r = exchange(m, io, conn, req);
            ASSERT_FALSE(r.read_ec) << r.read_ec.message();
            EXPECT_EQ(c.body, r.res->get_content_view());
            EXPECT_EQ(c.keep_alive, conn->get_keep_alive());
            const auto seen = server.requests();
            ASSERT_EQ(1u, seen.size());
            EXPECT_NE(std::string::npos, seen[0].find("\r\nConnection: keep-alive\r\n")) << seen[0];
        }
    }
}

TEST(ClientHttpFraming, BytesPastAResponseWaitForTheNextRead) {
    // both answers arrive in one segment after the first request
    client_test::scripted_server server(
        {"HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\noneHTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\ntwo"});
    asio::io_context io;
    auto conn = open(mode::async, io, server.port);
    auto r = exchange(mode::async, io, conn, get("/"));
    ASSERT_FALSE(r.read_ec) << r.read_ec.message();
    EXPECT_EQ("one", r.res->get_content_view());
    r = exchange(mode::blocking, io, conn, nullptr);
    ASSERT_FALSE(r.read_ec) << r.read_ec.message();
    EXPECT_EQ("two", r.res->get_content_view());
}
