#include <dozi/error.hpp>
#include <dozi/http/response_writer.hpp>
#include <dozi/http/server.hpp>
#include <dozi/scheduler.hpp>

#include "support/http_test_support.hpp"
#include "support/log_capture.hpp"

#include <gtest/gtest.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <poll.h>

#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

using namespace dozi::http;
using dozi_test::curl;

namespace {

// Answers with a text made by `make` from the request.
server::request_handler_t reply(std::function<std::string(const request&)> make) {
    return [make](const request_ptr& req, const dozi::tcp::connection_ptr& conn) {
        auto writer = response_writer::create(conn, *req);
        writer->get_response().add_header(types::HEADER_CONTENT_TYPE, types::CONTENT_TYPE_TEXT);
        writer->write(make(*req));
        writer->send();
    };
}

// A raw client: what the server answers until it ends the connection, or
// nullopt when it still holds it open after `limit`.
std::optional<std::string> read_until_closed(boost::asio::ip::tcp::socket& sock,
                                             std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::string out;
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        pollfd pfd{sock.native_handle(), POLLIN, 0};
        if (left.count() <= 0 || ::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
        char buf[4096];
        boost::system::error_code ec;
        const std::size_t n = sock.read_some(boost::asio::buffer(buf), ec);
        out.append(buf, n);
        if (ec) return out;
    }
}

class HttpServer : public ::testing::Test {
protected:
    HttpServer() : web(sched, boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0)) {
        sched.set_num_threads(2);
    }
    ~HttpServer() override {
        web.stop(true);
        sched.shutdown();
    }
    std::string url(const std::string& path, const char* scheme = "http") const {
        return std::string(scheme) + "://127.0.0.1:" + std::to_string(web.get_port()) + path;
    }

    dozi::single_service_scheduler sched;
    server web;
};

}  // namespace

TEST_F(HttpServer, DispatchesToLongestPrefixAfterRedirects) {
    web.add_resource("/a", reply([](const request& r) { return "a " + r.get_resource(); }));
    web.add_resource("/a/b/", reply([](const request& r) { return "ab " + r.get_resource(); }));
    web.add_resource("", reply([](const request& r) {
                         return "fallback " + r.get_resource() + " from " + r.get_original_resource();
                     }));
    web.add_redirect("", "/index.html");
    web.add_redirect("/old", "/a/b/x");
    web.add_redirect("/older", "/old");
    web.start();

    const std::pair<const char*, const char*> cases[] = {
        {"/a", "a /a"},
        {"/a/", "a /a/"},
        {"/a/x", "a /a/x"},
        {"/a/b", "ab /a/b"},
        {"/a/b/c/d", "ab /a/b/c/d"},
        {"/ab", "fallback /ab from /ab"},  // a prefix ends at a "/"
        {"/", "fallback /index.html from /"},
        {"/old", "ab /a/b/x"},
        {"/older/", "ab /a/b/x"},  // redirects chain
        {"/zzz?q=1", "fallback /zzz from /zzz"},
    };
    for (const auto& [path, expected] : cases) {
        auto res = curl({url(path)});
        EXPECT_EQ(200u, res.status) << path;
        EXPECT_EQ(expected, res.body) << path;
    }
}

TEST_F(HttpServer, RequestCarriesMethodQueryCookiesAndFormBody) {
    web.add_resource("/echo", reply([](const request& r) {
                         std::string out = r.get_method() + "|" + r.get_query_string() + "|";
                         auto qs = r.get_queries().equal_range("X");
                         for (auto it = qs.first; it != qs.second; ++it) out += it->second + ",";
                         out += "|" + r.get_cookie("SID") + "|" + r.get_header("x-custom") + "|" +
                                std::string(r.get_content_view()) + "|" + r.get_remote_ip().to_string();
                         return out;
                     }));
    web.start();
    auto res = curl(
        {"-H", "Cookie: sid=abc; other=1", "-H", "X-Custom: v", "-d", "x=3&y=4", url("/echo?x=1&x=%32")});
    EXPECT_EQ(200u, res.status);
    EXPECT_EQ("POST|x=1&x=%32|1,2,3,|abc|v|x=3&y=4|127.0.0.1", res.body);
    EXPECT_EQ("text/plain", res.header("Content-Type"));
    EXPECT_EQ(std::to_string(res.body.size()), res.header("Content-Length"));
}

TEST_F(HttpServer, StandardErrorPages) {
    dozi_test::log_capture log("dozi.http.server");
    web.add_resource("/ro", [](const request_ptr& req, const dozi::tcp::connection_ptr& conn) {
        server::handle_method_not_allowed(req, conn, "GET, POST");
    });
    web.add_resource("/nolist", [](const request_ptr& req, const dozi::tcp::connection_ptr& conn) {
        server::handle_method_not_allowed(req, conn);
    });
    web.add_resource("/deny", [](const request_ptr& req, const dozi::tcp::connection_ptr& conn) {
        server::handle_forbidden_request(req, conn, "no <access>");
    });
    web.add_resource("/bad", [](const request_ptr& req, const dozi::tcp::connection_ptr& conn) {
        server::handle_bad_request(req, conn);
    });
    web.add_resource("/throw", [](const request_ptr&, const dozi::tcp::connection_ptr&) -> void {
        throw std::runtime_error("broken <handler>");
    });
    web.add_redirect("/loop1", "/loop2");
    web.add_redirect("/loop2", "/loop1");
    web.start();

    auto not_found = curl({url("/missing%3Cscript%3E")});
    EXPECT_EQ(404u, not_found.status);
    EXPECT_EQ("text/html", not_found.header("Content-Type"));
    EXPECT_NE(std::string::npos, not_found.body.find("/missing%3Cscript%3E was not found"));

    auto put = curl({"-X", "PUT", url("/ro")});
    EXPECT_EQ(405u, put.status);
    EXPECT_EQ("GET, POST", put.header("Allow"));
    EXPECT_NE(std::string::npos, put.body.find("The requested method PUT is not allowed"));
    auto nolist = curl({"-X", "DELETE", url("/nolist")});
    EXPECT_EQ(405u, nolist.status);
    EXPECT_EQ("", nolist.header("Allow"));

    auto deny = curl({url("/deny")});
    EXPECT_EQ(403u, deny.status);
    EXPECT_NE(std::string::npos, deny.body.find("no &lt;access&gt;"));
    EXPECT_EQ(400u, curl({url("/bad")}).status);

    // an exception that escapes a handler: logged, answered with 500 and its text
    auto err = curl({url("/throw")});
    EXPECT_EQ(500u, err.status);
    EXPECT_NE(std::string::npos, err.body.find("broken &lt;handler&gt;"));
    EXPECT_TRUE(log.contains(log4cplus::ERROR_LOG_LEVEL, "broken <handler>"));

    auto loop = curl({url("/loop1")});
    EXPECT_EQ(500u, loop.status);
    EXPECT_NE(std::string::npos, loop.body.find("Maximum number of redirects"));

    // a request that does not parse
    std::string out;
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket sock(io);
    sock.connect({boost::asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(web.get_port())});
    boost::asio::write(sock, boost::asio::buffer(std::string("GET / HTTP/1.1\r\nBad Header\r\n\r\n")));
    boost::system::error_code ec;
    char buf[4096];
    for (std::size_t n; (n = sock.read_some(boost::asio::buffer(buf), ec)) > 0 && !ec;) out.append(buf, n);
    EXPECT_EQ(0u, out.find("HTTP/1.1 400 Bad Request\r\n")) << out;
    EXPECT_NE(std::string::npos, out.find("Connection: close\r\n"));
}

TEST_F(HttpServer, RejectsBodiesOverTheMaximum) {
    web.set_max_content_length(1000);
    web.add_resource("/post", reply([](const request& r) { return std::to_string(r.get_content_length()); }));
    web.start();

    auto at_limit = curl({"--data-binary", std::string(1000, 'x'), url("/post")});
    EXPECT_EQ(200u, at_limit.status);
    EXPECT_EQ("1000", at_limit.body);

    // large enough that the client is still sending when the answer comes
    dozi_test::scratch_dir dir("bodies");
    const std::string big = "@" + dir.write("big", std::string(5000000, 'y')).string();
    struct Case {
        const char* what;
        std::vector<std::string> args;
    } cases[] = {
        {"announced length, body sent at once", {"-H", "Expect:", "--data-binary", big}},
        {"100-continue", {"-H", "Expect: 100-continue", "--data-binary", big}},
        {"chunked", {"-H", "Expect:", "-H", "Transfer-Encoding: chunked", "--data-binary", big}},
    };
    for (auto& c : cases) {
        c.args.push_back(url("/post"));
        auto res = curl(c.args);
        EXPECT_EQ(413u, res.status) << c.what << ": " << res.stderr_text;
        EXPECT_EQ("close", res.header("Connection")) << c.what;
    }
    // the server goes on serving
    EXPECT_EQ(200u, curl({"--data-binary", "abc", url("/post")}).status);
}

TEST_F(HttpServer, KeepsConnectionsAliveUnlessAskedToClose) {
    web.add_resource("", reply([](const request&) { return "x"; }));
    web.start();
    std::string out;
    ASSERT_EQ(0, dozi_test::run_program({"curl", "-s", "-w", "%{num_connects} ", "-o", "/dev/null", url("/1"),
                                         "-o", "/dev/null", url("/2"), "-o", "/dev/null", url("/3")},
                                        &out));
    EXPECT_EQ("1 0 0 ", out);  // one connection for three requests

    auto http10 = curl({"-0", url("/")});
    EXPECT_EQ("close", http10.header("Connection"));
    EXPECT_EQ(0u, http10.headers.find("HTTP/1.0 200 OK"));
    auto close = curl({"-H", "Connection: close", url("/")});
    EXPECT_EQ("close", close.header("Connection"));
    EXPECT_EQ("Keep-Alive", curl({url("/")}).header("Connection"));

    // HEAD: the length of the body, without the body
    auto head = curl({"-I", url("/")});
    EXPECT_EQ(200u, head.status);
    EXPECT_EQ("1", head.header("Content-Length"));
    EXPECT_EQ("", head.body);
}

TEST_F(HttpServer, ServesHttpsFromPemKeyFile) {
    dozi_test::scratch_dir dir("https");
    auto pem = dozi_test::make_self_signed_pem(dir);
    EXPECT_THROW(web.set_ssl_key_file((dir.path() / "missing.pem").string()), dozi::error::ssl_setup);
    EXPECT_FALSE(web.get_ssl_flag());
    web.set_ssl_key_file(pem.string());
    EXPECT_TRUE(web.get_ssl_flag());
    web.add_resource("/a", reply([](const request& r) { return "secure " + r.get_resource(); }));
    web.start();

    const std::string https = "https://localhost:" + std::to_string(web.get_port()) + "/a";
    const std::string resolve = "localhost:" + std::to_string(web.get_port()) + ":127.0.0.1";
    auto res = curl({"--cacert", (dir.path() / "cert.pem").string(), "--resolve", resolve, https});
    EXPECT_EQ(0, res.exit_code) << res.stderr_text;
    EXPECT_EQ(200u, res.status);
    EXPECT_EQ("secure /a", res.body);

    // plain HTTP to the TLS port gets no HTTP answer
    auto plain = curl({url("/a")});
    EXPECT_EQ(0u, plain.status);
    // and an unverified certificate is refused by the client
    EXPECT_NE(0, curl({"--resolve", resolve, https}).exit_code);
}

TEST_F(HttpServer, StopWaitsForRequestsInFlightAndClosesIdleConnections) {
    std::promise<void> entered, release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> handler_done{false};
    web.add_resource("/slow", [&](const request_ptr& req, const dozi::tcp::connection_ptr& conn) {
        entered.set_value();
        released.wait();
        handler_done = true;
        auto writer = response_writer::create(conn, *req);
        writer->write("done");
        writer->send();
    });
    web.start();

    // an idle connection that never sends a request
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket idle(io);
    idle.connect({boost::asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(web.get_port())});

    auto client = std::async(std::launch::async, [&] { return curl({url("/slow")}); });
    entered.get_future().wait();
    std::atomic<bool> stop_called{false};
    auto stopper = std::async(std::launch::async, [&] {
        stop_called = true;
        web.stop(true);
        return handler_done.load();
    });
    while (!stop_called) std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    release.set_value();

    EXPECT_TRUE(stopper.get()) << "stop returned before the request in flight was answered";
    auto res = client.get();
    EXPECT_EQ(200u, res.status);
    EXPECT_EQ("done", res.body);
    EXPECT_EQ("close", res.header("Connection"));
    EXPECT_EQ(0u, web.get_connections());
    EXPECT_FALSE(web.is_listening());
    // the idle connection was closed by the server
    char byte;
    boost::system::error_code ec;
    idle.read_some(boost::asio::buffer(&byte, 1), ec);
    EXPECT_EQ(boost::asio::error::eof, ec);
    // and nothing listens any more
    EXPECT_NE(0, curl({url("/slow")}).exit_code);
}

TEST_F(HttpServer, BindFailureIsReportedAndServerRestarts) {
    web.add_resource("", reply([](const request&) { return "ok"; }));
    web.start();
    server second(sched, web.get_endpoint());
    EXPECT_THROW(second.start(), boost::system::system_error);
    EXPECT_FALSE(second.is_listening());

    web.stop(true);
    web.start();  // same port again
    EXPECT_EQ("ok", curl({url("/")}).body);
}

TEST_F(HttpServer, HostileRequestsEndInsteadOfHoldingMemoryOrTheConnection) {
    web.set_max_content_length(std::size_t(1) << 62);
    web.set_read_timeout(std::chrono::milliseconds(300));
    web.add_resource("",
                     reply([](const request& r) { return "ok " + std::to_string(r.get_content_length()); }));
    web.start();

    const std::string chunked = "POST /x HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n";
    const struct {
        const char* what;
        std::string bytes;
        bool half_close;     // the client ends its side after sending
        const char* answer;  // how the server's answer begins
    } cases[] = {
        // nothing is reserved for the announced size; the missing rest ends it
        {"huge announced length",
         "POST /x HTTP/1.1\r\nHost: a\r\nContent-Length: 2305843009213693952\r\n\r\nabc", true, ""},
        // a chunk line, or a trailer, that never ends is refused, not buffered without bound
        {"endless chunk extension", chunked + "1;" + std::string(1 << 20, 'e'), false,
         "HTTP/1.1 400 Bad Request\r\n"},
        {"endless trailer", chunked + "1\r\nx\r\n0\r\nX-T: " + std::string(1 << 20, 't'), false,
         "HTTP/1.1 400 Bad Request\r\n"},
        // silent clients are dropped after the read time-out
        {"no request at all", "", false, ""},
        {"header never finished", "GET / HTTP/1.1\r\nHost: a\r\n", false, ""},
    };
    for (const auto& c : cases) {
        boost::asio::io_context io;
        boost::asio::ip::tcp::socket sock(io);
        sock.connect(
            {boost::asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(web.get_port())});
        boost::system::error_code ec;
        boost::asio::write(sock, boost::asio::buffer(c.bytes), ec);
        if (c.half_close) sock.shutdown(boost::asio::ip::tcp::socket::shutdown_send, ec);
        const auto answer = read_until_closed(sock);
        ASSERT_TRUE(answer.has_value()) << c.what << ": the server kept the connection";
        EXPECT_EQ(0u, answer->find(c.answer)) << c.what << ": " << answer->substr(0, 100);
    }
    // the server goes on serving, and a request in time is not cut short
    EXPECT_EQ("ok 3", curl({"--data-binary", "abc", url("/")}).body);
}

namespace {

// Sends `bytes` on a fresh connection and returns what came back before close.
std::optional<std::string> exchange_raw(unsigned port, const std::string& bytes,
                                        std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket sock(io);
    sock.connect({boost::asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)});
    boost::system::error_code ec;
    boost::asio::write(sock, boost::asio::buffer(bytes), ec);
    return read_until_closed(sock, limit);
}

}  // namespace

TEST_F(HttpServer, BodiesAreReadOnlyAfterTheFilterAndWithinTheResourceLimit) {
    std::atomic<int> handled{0};
    web.add_resource("/small", reply([&](const request& r) {
                         ++handled;
                         return std::to_string(r.get_content_length());
                     }),
                     100);
    web.add_resource("", reply([&](const request& r) {
                         ++handled;
                         return std::to_string(r.get_content_length());
                     }));
    web.add_redirect("/alias", "/small");
    web.set_header_filter([](const request_ptr& req, const dozi::tcp::connection_ptr& conn) {
        if (req->get_header("X-Pass") == "yes") return true;
        server::handle_forbidden_request(req, conn, "no pass for " + req->get_resource());
        return false;
    });
    web.start();

    const std::string pass = "X-Pass: yes";
    EXPECT_EQ("100", curl({"-H", pass, "--data-binary", std::string(100, 'x'), url("/small")}).body);
    EXPECT_EQ("1000", curl({"-H", pass, "--data-binary", std::string(1000, 'x'), url("/other")}).body);
    struct Case {
        const char* what;
        std::vector<std::string> args;
        unsigned status;
    } cases[] = {
        {"over the resource's limit",
         {"-H", pass, "--data-binary", std::string(101, 'x'), url("/small")},
         413},
        {"through a redirect", {"-H", pass, "--data-binary", std::string(101, 'x'), url("/alias")}, 413},
        {"chunked over the limit",
         {"-H", pass, "-H", "Transfer-Encoding: chunked", "--data-binary", std::string(500, 'x'),
          url("/small")},
         413},
        {"filtered before the body", {"--data-binary", std::string(50, 'x'), url("/alias")}, 403},
    };
    handled = 0;
    for (auto& c : cases) {
        auto res = curl(c.args);
        EXPECT_EQ(c.status, res.status) << c.what << ": " << res.stderr_text;
        EXPECT_EQ("close", res.header("Connection")) << c.what;
    }
    EXPECT_EQ(0, handled);
    // the filter saw the resource after the redirect
    EXPECT_NE(std::string::npos, curl({url("/alias")}).body.find("no pass for /small"));
    // a refused body that is still on its way does not cost the client the answer
    const auto refused =
        exchange_raw(web.get_port(), "POST /x HTTP/1.1\r\nHost: a\r\nContent-Length: 900000\r\n\r\n" +
                                         std::string(200000, 'z'));
    ASSERT_TRUE(refused.has_value());
    EXPECT_EQ(0u, refused->find("HTTP/1.1 403 Forbidden\r\n")) << refused->substr(0, 100);
}

TEST_F(HttpServer, OnlyALoneChunkedTransferCodingIsAccepted) {
    web.add_resource("", reply([](const request& r) { return "got " + std::string(r.get_content_view()); }));
    web.start();
    const std::string tail = "\r\n\r\n3\r\nabc\r\n0\r\n\r\nGET / HTTP/1.1\r\nHost: a\r\n\r\n";
    for (const char* coding : {"gzip, chunked", "chunked, chunked", "identity", "gzip"}) {
        const auto out = exchange_raw(
            web.get_port(), "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: " + std::string(coding) + tail);
        ASSERT_TRUE(out.has_value()) << coding;
        EXPECT_EQ(0u, out->find("HTTP/1.1 400 Bad Request\r\n")) << coding << ": " << out->substr(0, 80);
        // closed after the refusal: the pipelined request is never answered
        EXPECT_EQ(std::string::npos, out->find("HTTP/1.1 200")) << coding;
    }
    const auto both =
        exchange_raw(web.get_port(),
                     "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\nTransfer-Encoding: chunked" + tail);
    ASSERT_TRUE(both.has_value());
    EXPECT_EQ(0u, both->find("HTTP/1.1 400 Bad Request\r\n"));
    EXPECT_EQ("got abc", curl({"-H", "Transfer-Encoding: chunked", "--data-binary", "abc", url("/")}).body);
}

TEST_F(HttpServer, SlowClientsAreClosedAtTheRequestDeadline) {
    dozi_test::log_capture log("dozi.http.server");
    web.set_request_timeout(std::chrono::milliseconds(800));
    web.add_resource("", reply([](const request& r) { return "ok " + std::string(r.get_content_view()); }));
    web.start();
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket sock(io);
    sock.connect({boost::asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(web.get_port())});
    boost::asio::write(
        sock, boost::asio::buffer(std::string("POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 50\r\n\r\n")));
    // a byte now and then, well within the read time-out
    const auto start = std::chrono::steady_clock::now();
    boost::system::error_code ec;
    for (int i = 0; i < 50 && !ec; ++i) {
        boost::asio::write(sock, boost::asio::buffer("x", 1), ec);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        pollfd pfd{sock.native_handle(), POLLIN, 0};
        if (::poll(&pfd, 1, 0) > 0) break;
    }
    const auto answer = read_until_closed(sock, std::chrono::seconds(5));
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ("", *answer);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
    EXPECT_TRUE(log.contains(log4cplus::WARN_LOG_LEVEL, "not complete in time"));
    // a request in time is served, and its keep-alive connection outlives the deadline of the first
    EXPECT_EQ("ok abc", curl({"--data-binary", "abc", url("/")}).body);
}

TEST_F(HttpServer, ConnectionsOverTheCapAreClosed) {
    web.set_max_connections(3);
    web.add_resource("", reply([](const request&) { return "ok"; }));
    web.start();
    boost::asio::io_context io;
    std::vector<boost::asio::ip::tcp::socket> held;
    for (int i = 0; i < 3; ++i) {
        held.emplace_back(io);
        held.back().connect(
            {boost::asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(web.get_port())});
    }
    while (web.get_connections() < 3) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const auto refused = exchange_raw(web.get_port(), "GET / HTTP/1.1\r\nHost: a\r\n\r\n");
    ASSERT_TRUE(refused.has_value());
    EXPECT_EQ("", *refused);
    held.clear();
    while (web.get_connections() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ("ok", curl({url("/")}).body);
}

TEST(HttpServerText, ErrorPagesHidePathsAndLogsCutThem) {
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"A key with the specified name is already in the keystore: /opt/mf/local/keystore.db",
         "A key with the specified name is already in the keystore: keystore.db"},
        {"open '/etc/x/y.pem' failed: (/var/a/b)", "open 'y.pem' failed: (b)"},
        {"resource /keystore answers", "resource /keystore answers"},
        {"a/b/c is relative", "a/b/c is relative"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(c.out, server::hide_paths(c.in)) << c.in;
    EXPECT_EQ("/short", server::log_path("/short"));
    const std::string cut = server::log_path("/" + std::string(5000, 'a'));
    EXPECT_EQ(server::LOG_PATH_MAX + 3, cut.size());
    EXPECT_EQ("...", cut.substr(cut.size() - 3));
}
