// The HTTP request sender against real peers on loopback: nginx (HTTP and
// HTTPS with a test CA), tinyproxy, the scripted status server and a server
// that never answers.
#include "support/peers.hpp"
#include "support/sender_fixture.hpp"

#include <marrowfin/senders/HTTPRequestSender.hpp>

#include <gtest/gtest.h>
#include <boost/lexical_cast.hpp>

#include <cstdlib>
#include <sstream>

using namespace sender_test;
using ferrowind::HTTPRequestSender;

namespace {

const char* SENDER_LOGGER = "stream.HTTPRequestSender";

TEST(HTTPRequestSenderConfig, OptionsDefaultsAndRefusals) {
    temp_dir dir;
    {
        HTTPRequestSender s(dir.file("data"), "127.0.0.1", 1, false, nullptr);
        auto& c = s.getConfig();
        EXPECT_EQ(s.getNumConnections(), 10);
        EXPECT_EQ(c.m_numThreads, 1);
        EXPECT_EQ(c.m_ioTimeout, 10u);
        EXPECT_EQ(c.m_maxIdle, 5u);
        EXPECT_EQ(c.m_maxLifetime, 300u);
        EXPECT_EQ(c.m_maxQueueSize, 100u);
        EXPECT_EQ(c.m_busyQueueSize, 10u);
        EXPECT_EQ(c.m_maxRedirects, 10);
        EXPECT_EQ(c.m_numRetries, 1);
        EXPECT_EQ(c.m_recoveryInterval, 60);
        EXPECT_EQ(c.m_maxFailoverSize, 1073741824ULL);
        EXPECT_FALSE(c.m_encryptFailover);
        EXPECT_EQ(c.m_proxyPort, 80);
    }
    struct Case {
        const char* name;
        const char* value;
        std::function<void(HTTPRequestSender&)> check;
    };
    const std::vector<Case> accepted{
        {"MaxQueueSize", "25", [](auto& s) { EXPECT_EQ(s.getConfig().m_busyQueueSize, 2u); }},
        {"MaxQueueSize", "5", [](auto& s) { EXPECT_EQ(s.getConfig().m_busyQueueSize, 0u); }},
        {"EncryptFailover", "True", [](auto& s) { EXPECT_FALSE(s.getConfig().m_encryptFailover); }},
        {"EncryptFailover", "yes", [](auto& s) { EXPECT_FALSE(s.getConfig().m_encryptFailover); }},
        {"EncryptFailover", "true", [](auto& s) { EXPECT_TRUE(s.getConfig().m_encryptFailover); }},
        {"NumThreads", "0", [](auto& s) { EXPECT_EQ(s.getConfig().m_numThreads, 1); }},
        {"NumConnections", "0", [](auto& s) { EXPECT_EQ(s.getNumConnections(), 1); }},
        {"NumConnections", "+3", [](auto& s) { EXPECT_EQ(s.getNumConnections(), 3); }},
        {"RecoveryInterval", "-1", [](auto& s) { EXPECT_EQ(s.getConfig().m_recoveryInterval, 65535); }},
    };
    for (const auto& c : accepted) {
        SCOPED_TRACE(std::string(c.name) + "=" + c.value);
        options o{{c.name, c.value}};
        HTTPRequestSender s(dir.file("data"), "127.0.0.1", 1, false, o.first());
        c.check(s);
    }
    for (auto [name, value] : std::vector<std::pair<const char*, const char*>>{{"MaxFailoverSize", "abc"},
                                                                               {"IoTimeout", "ten"},
                                                                               {"ProxyPort", "70000"},
                                                                               {"NumRetries", "1x"}}) {
        SCOPED_TRACE(std::string(name) + "=" + value);
        options o{{name, value}};
        EXPECT_THROW(HTTPRequestSender(dir.file("data"), "127.0.0.1", 1, false, o.first()),
                     boost::bad_lexical_cast);
    }
    // at least one connection per endpoint
    ferrowind::EndpointList eps{std::make_shared<ferrowind::Endpoint>("127.0.0.1", 1, false),
                                std::make_shared<ferrowind::Endpoint>("127.0.0.1", 2, false)};
    HTTPRequestSender two(dir.file("data"), eps, nullptr, 1, 0);
    EXPECT_EQ(two.getNumConnections(), 2);
}

TEST(HTTPRequestSenderConfig, StatisticsOfANewSender) {
    temp_dir dir;
    options o{{"NumConnections", "2"}};
    HTTPRequestSender s(dir.file("data"), "127.0.0.1", 1, false, o.first());
    EXPECT_EQ(
        connection_stats(s),
        "{\"connections\":[{\"id\":0,\"status\":\"closed\",\"workStatus\":\"idle\",\"lastConnect\":"
        "\"0000-00-00T00:00:00Z\",\"endpoint\":\"0.0.0.0:0\",\"numSent\":0,\"numErrors\":0,\"queueSize\":0},"
        "{\"id\":1,\"status\":\"closed\",\"workStatus\":\"idle\",\"lastConnect\":\"0000-00-00T00:00:00Z\","
        "\"endpoint\":\"0.0.0.0:0\",\"numSent\":0,\"numErrors\":0,\"queueSize\":0}]}");
    std::ostringstream xml;
    s.writeStats(xml);
    EXPECT_EQ(xml.str(),
              "<RequestsSent>0</RequestsSent>\n<RequestsQueued>0</RequestsQueued>\n<NumErrors>0</NumErrors>\n"
              "<OpenConnections>0</OpenConnections>\n<BusyConnections>0</BusyConnections>\n");
    ferrowind::YajlGen gen;
    gen.mapOpen();
    s.emitStats(gen);
    gen.mapClose();
    const unsigned char* buf;
    std::size_t len;
    yajl_gen_get_buf(gen.get(), &buf, &len);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(buf), len),
              "{\"requestsSent\":0,\"requestsQueued\":0,\"numErrors\":0,\"openConnections\":0,"
              "\"busyConnections\":0}");
}

TEST(HTTPRequestSenderConfig, DebugLogThatCannotBeOpenedIsSwitchedOff) {
    temp_dir dir;
    log_capture log(SENDER_LOGGER);
    write_file(dir.file("file"), "x");
    options o{{"DebugLogLevel", "1"}};
    // the data directory's parent is a file: the directory cannot be made
    HTTPRequestSender s(dir.file("file/data"), "127.0.0.1", 1, false, o.first());
    EXPECT_TRUE(log.contains(log4cplus::FATAL_LOG_LEVEL, "Unable to create data directory: "));
    EXPECT_EQ(s.getConfig().getLogLevel(), 0);
    ::mkdir(dir.file("d").c_str(), 0700);
    ::mkdir(dir.file("d/debug.log").c_str(), 0700);  // a directory where the file should be
    HTTPRequestSender t(dir.file("d"), "127.0.0.1", 1, false, o.first());
    EXPECT_TRUE(log.contains(log4cplus::ERROR_LOG_LEVEL,
                             "Unable to open debug log file: " + dir.file("d/debug.log")));
    EXPECT_EQ(t.getConfig().getLogLevel(), 0);
}

class NginxSender : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        s_nginx = new nginx_server(
            "    location = /moved { return 301 http://127.0.0.1:$server_port/target; }\n"
            "    location = /notmod { return 304; }\n"
            "    location = /loop { return 302 http://127.0.0.1:$server_port/loop; }\n"
            "    location = /relative { absolute_redirect off; return 302 /target; }\n"
            "    location /few { keepalive_requests 2; return 200 \"few\\n\"; }\n");
        // the test CA is the trusted store of the sender's TLS contexts
        ::setenv("SSL_CERT_FILE", s_nginx->ca_file().c_str(), 1);
    }
    static void TearDownTestSuite() {
        delete s_nginx;
        s_nginx = nullptr;
    }
    static nginx_server* s_nginx;
    temp_dir m_dir;
};
nginx_server* NginxSender::s_nginx = nullptr;

TEST_F(NginxSender, RoundRobinOverKeptAliveConnections) {
    options o{{"NumConnections", "10"}};
    HTTPRequestSender s(m_dir.file("data"), "127.0.0.1", s_nginx->http_port, false, o.first());
    for (int i = 0; i < 11; ++i) s.send(post("/events", "e" + std::to_string(i)));
    ASSERT_TRUE(wait_until([&] { return stats_of(s).requestsSent == 11; }));
    const std::string json = connection_stats(s);
    EXPECT_NE(json.find("{\"id\":0,\"status\":\"open\""), std::string::npos) << json;
    EXPECT_NE(json.find("\"numSent\":2"), std::string::npos) << json;  // connection 0 got the 11th
    EXPECT_EQ(stats_of(s).numErrors, 0u);
    EXPECT_EQ(stats_of(s).openConnections, 10);
    // every request on its own kept-alive transport: the 11th reused connection 0's
    const auto log = s_nginx->access_log(11);
    std::set<std::string> conns;
    for (const auto& line : log) conns.insert(line.at(0));
    EXPECT_EQ(conns.size(), 10u);
}

TEST_F(NginxSender, HttpsByNameWithVerificationAndHostHeader) {
    options o{{"NumConnections", "1"}};
    HTTPRequestSender s(m_dir.file("data"), "localhost", s_nginx->https_port, true, o.first());
    for (int i = 0; i < 3; ++i) s.send(post("/tls", "x"));
    ASSERT_TRUE(wait_until([&] { return stats_of(s).requestsSent == 3; }));
    EXPECT_EQ(stats_of(s).numErrors, 0u);
    const auto log = s_nginx->access_log(3);
    int tls = 0;
    for (const auto& line : log)
        if (line.size() > 7 && line[2] == "https" && line[4] == "/tls") {
            ++tls;
            EXPECT_EQ(line[7], "localhost");  // SNI
        }
    EXPECT_EQ(tls, 3);

    // a certificate for another name fails the handshake: a counted error
    log_capture cap(SENDER_LOGGER);
    options one{{"NumConnections", "1"}, {"NumRetries", "5"}};
    HTTPRequestSender bad(m_dir.file("bad"), "localhost", s_nginx->san_other_port, true, one.first());
    bad.send(post("/", "x"));
    ASSERT_TRUE(wait_until([&] { return stats_of(bad).numErrors >= 1; }));
    EXPECT_TRUE(cap.contains(log4cplus::WARN_LOG_LEVEL, "SSL handshake failed"));
}

TEST_F(NginxSender, RedirectsAndFinalStatuses) {
    log_capture cap(SENDER_LOGGER);
    options o{{"NumConnections", "1"}};
    HTTPRequestSender s(m_dir.file("data"), "127.0.0.1", s_nginx->http_port, false, o.first());
    std::mutex m;
    std::vector<std::pair<std::string, unsigned>> answers;
    s.getConfig().setResponseHandler([&](const auto& req, const auto& res) {
        std::lock_guard lock(m);
        answers.emplace_back(req->get_resource(), res->get_status_code());
        return true;
    });
    s.send(post("/moved", "a"));   // absolute Location: followed
    s.send(post("/notmod", "b"));  // 304 is final
    ASSERT_TRUE(wait_until([&] {
        std::lock_guard lock(m);
        return answers.size() == 2;
    }));
    {
        std::lock_guard lock(m);
        EXPECT_EQ(answers[0], std::make_pair(std::string("/target"), 200u));
        EXPECT_EQ(answers[1], std::make_pair(std::string("/notmod"), 304u));
    }
    EXPECT_EQ(stats_of(s).numErrors, 0u);
    EXPECT_TRUE(cap.contains(log4cplus::INFO_LOG_LEVEL, "(#0)x Automatically handling redirected request"));
    EXPECT_TRUE(cap.contains(log4cplus::INFO_LOG_LEVEL, "(#0) Closing connection after redirected request"));

    // an endless loop and a relative Location are counted errors
    for (const char* path : {"/loop", "/relative"}) {
        SCOPED_TRACE(path);
        options once{{"NumConnections", "1"}, {"NumRetries", "0"}};
        HTTPRequestSender t(m_dir.file(path + 1), "127.0.0.1", s_nginx->http_port, false, once.first());
        t.send(post(path, "c"));
        ASSERT_TRUE(
            wait_until([&] { return t.getConnectionStatus(0) == HTTPRequestSender::STATUS_FAILOVER; }));
        EXPECT_EQ(stats_of(t).numErrors, 1u);
    }
    EXPECT_TRUE(cap.contains(log4cplus::WARN_LOG_LEVEL, "(#0) Maximum number of redirects exceeded"));
    EXPECT_TRUE(cap.contains(log4cplus::WARN_LOG_LEVEL, "(#0) Invalid redirect Location: /target"));
    // the first request and ten redirects reached nginx, not the eleventh
    int loops = 0;
    for (const auto& line : s_nginx->access_log(1))
        if (line.size() > 4 && line[4] == "/loop") ++loops;
    EXPECT_EQ(loops, 11);
}

TEST_F(NginxSender, ServerClosingIsNoError) {
    log_capture cap(SENDER_LOGGER);
    options o{{"NumConnections", "1"}};
    HTTPRequestSender s(m_dir.file("data"), "127.0.0.1", s_nginx->http_port, false, o.first());
    // keepalive_requests 2 closes every second exchange; /close says so itself
    for (int i = 0; i < 6; ++i) s.send(post("/few", "x"));
    s.send(post("/close", "y"));
    s.send(post("/few", "z"));
    ASSERT_TRUE(wait_until([&] { return stats_of(s).requestsSent == 8; }));
    EXPECT_EQ(stats_of(s).numErrors, 0u);
    EXPECT_TRUE(cap.contains(log4cplus::INFO_LOG_LEVEL, "(#0) Closing connection per server request"));
}

TEST_F(NginxSender, ThroughTinyproxy) {
    tinyproxy_server proxy;
    options o{
        {"NumConnections", "1"}, {"ProxyServer", "127.0.0.1"}, {"ProxyPort", std::to_string(proxy.port)}};
    HTTPRequestSender plain(m_dir.file("a"), "127.0.0.1", s_nginx->http_port, false, o.first());
    auto r = post("/viaproxy", "x");
    r->set_query_string("q=1");
    plain.send(r);
    HTTPRequestSender tls(m_dir.file("b"), "localhost", s_nginx->https_port, true, o.first());
    tls.send(post("/tunnel", "y"));
    ASSERT_TRUE(
        wait_until([&] { return stats_of(plain).requestsSent == 1 && stats_of(tls).requestsSent == 1; }));
    EXPECT_EQ(stats_of(plain).numErrors + stats_of(tls).numErrors, 0u);
    const std::string log = proxy.log();
    EXPECT_NE(log.find("POST http://127.0.0.1:" + std::to_string(s_nginx->http_port) + "/viaproxy?q=1"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("CONNECT localhost:" + std::to_string(s_nginx->https_port)), std::string::npos) << log;
    bool tunnelled = false;
    for (const auto& line : s_nginx->access_log(2))
        if (line.size() > 4 && line[2] == "https" && line[4] == "/tunnel") tunnelled = true;
    EXPECT_TRUE(tunnelled);

    // a proxy that wants credentials answers 407: a counted error
    tinyproxy_server locked("user secret");
    log_capture cap(SENDER_LOGGER);
    options p{{"NumConnections", "1"},
              {"NumRetries", "5"},
              {"ProxyServer", "127.0.0.1"},
              {"ProxyPort", std::to_string(locked.port)}};
    HTTPRequestSender refused(m_dir.file("c"), "localhost", s_nginx->https_port, true, p.first());
    refused.send(post("/", "z"));
    ASSERT_TRUE(wait_until([&] { return stats_of(refused).numErrors >= 1; }));
    EXPECT_TRUE(cap.contains(log4cplus::WARN_LOG_LEVEL, "(#0) Unable to establish SSL proxy connection"));
}

TEST(HTTPRequestSenderStatus, RetriesBusyAndFailingCollectorsDropsRefusedRequests) {
    struct Case {
        std::vector<int> script;
        std::size_t received;  // requests the server saw
        std::uint64_t errors;
        bool delivered;  // the last answer was accepted
    };
    // default handler: only 200 is accepted
    const std::vector<Case> cases{
        {{201}, 1, 1, false},       // rejected, not retried
        {{400}, 1, 1, false},       // refused: dropped
        {{503}, 2, 1, true},        // retried after back-off
        {{429}, 2, 1, true},        // likewise
        {{408, 500}, 2, 2, false},  // the second error in a row fails over to disk
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.script));
        temp_dir dir;
        status_server server(c.script);
        log_capture cap(SENDER_LOGGER);
        options o{{"NumConnections", "1"}};
        HTTPRequestSender s(dir.file("data"), "127.0.0.1", server.port, false, o.first());
        s.send(post("/services/collector", "event"));
        ASSERT_TRUE(wait_until(
            [&] { return server.requests().size() >= c.received && stats_of(s).numErrors >= c.errors; }));
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        EXPECT_EQ(server.requests().size(), c.received);
        EXPECT_EQ(stats_of(s).numErrors, c.errors);
        EXPECT_TRUE(cap.contains(log4cplus::ERROR_LOG_LEVEL,
                                 "(#0) HTTP request [http://127.0.0.1:" + std::to_string(server.port) +
                                     "/services/collector] response = " + std::to_string(c.script[0])));
        if (c.script.size() == 2) {
            EXPECT_EQ(s.getConnectionStatus(0), HTTPRequestSender::STATUS_FAILOVER);
            EXPECT_TRUE(cap.contains(log4cplus::ERROR_LOG_LEVEL, "(#0) Failing over to disk"));
        } else {
            EXPECT_EQ(s.getConnectionStatus(0), HTTPRequestSender::STATUS_NORMAL);
        }
    }
}

TEST(HTTPRequestSenderTimeouts, BlockedIdleAndOldTransports) {
    temp_dir dir;
    {
        // a server that accepts and never answers
        silent_server silent;
        log_capture cap(SENDER_LOGGER);
        options o{{"NumConnections", "1"}, {"IoTimeout", "1"}, {"NumRetries", "0"}};
        HTTPRequestSender s(dir.file("a"), "127.0.0.1", silent.port, false, o.first());
        s.send(post("/", "x"));
        ASSERT_TRUE(
            wait_until([&] { return s.getConnectionStatus(0) == HTTPRequestSender::STATUS_FAILOVER; }));
        // first silence retried on a new transport without counting, the second counted
        EXPECT_TRUE(cap.contains(log4cplus::INFO_LOG_LEVEL, "(#0) Error reading HTTP response: "));
        EXPECT_TRUE(cap.contains(log4cplus::WARN_LOG_LEVEL, "(#0) Error reading HTTP response: "));
        EXPECT_EQ(stats_of(s).numErrors, 1u);
    }
    status_server server;
    {
        log_capture cap(SENDER_LOGGER);
        options o{{"NumConnections", "1"}, {"MaxIdle", "1"}};
        HTTPRequestSender s(dir.file("b"), "127.0.0.1", server.port, false, o.first());
        s.send(post("/", "x"));
        ASSERT_TRUE(wait_until(
            [&] { return cap.contains(log4cplus::INFO_LOG_LEVEL, "(#0) Closing idle connection, age = "); }));
        EXPECT_EQ(stats_of(s).openConnections, 0);
    }
    {
        log_capture cap(SENDER_LOGGER);
        options o{{"NumConnections", "1"}, {"MaxLifetime", "1"}, {"MaxIdle", "0"}};
        HTTPRequestSender s(dir.file("c"), "127.0.0.1", server.port, false, o.first());
        s.send(post("/", "x"));
        ASSERT_TRUE(wait_until([&] { return stats_of(s).requestsSent == 1; }));
        std::this_thread::sleep_for(std::chrono::milliseconds(2100));
        s.send(post("/", "y"));
        ASSERT_TRUE(wait_until([&] { return stats_of(s).requestsSent == 2; }));
        EXPECT_TRUE(cap.contains(log4cplus::INFO_LOG_LEVEL, "(#0) Closing old connection, age = "));
        EXPECT_EQ(stats_of(s).numErrors, 0u);
    }
}

TEST(HTTPRequestSenderPool, BusyConnectionIsSkippedOnce) {
    // nothing is answered, so every request stays queued where it went
    silent_server silent(64);
    temp_dir dir;
    options o{{"NumConnections", "2"}, {"MaxQueueSize", "20"}, {"IoTimeout", "60"}};  // busy at 2
    HTTPRequestSender s(dir.file("data"), "127.0.0.1", silent.port, false, o.first());
    for (int i = 0; i < 6; ++i) s.send(post("/", std::to_string(i)));
    const std::string json = connection_stats(s);
    // 0,1,0,1 fill both to 2; then connection 0 is busy and skipped, and 1 takes
    // the request although it is busy too
    EXPECT_NE(json.find("\"id\":0,"), std::string::npos);
    EXPECT_EQ(stats_of(s).requestsQueued, 6u);
    EXPECT_EQ(stats_of(s).busyConnections, 2);
    EXPECT_NE(json.find("\"queueSize\":2}"), std::string::npos) << json;
    EXPECT_NE(json.find("\"queueSize\":4}"), std::string::npos) << json;
}

TEST(HTTPRequestSenderPool, NameResolutionFailureIsACountedError) {
    temp_dir dir;
    log_capture cap(SENDER_LOGGER);
    options o{{"NumConnections", "1"}, {"IoTimeout", "1"}, {"NumRetries", "0"}};
    HTTPRequestSender s(dir.file("data"), "no-such-host.invalid", 80, false, o.first());
    s.send(post("/", "x"));
    ASSERT_TRUE(wait_until([&] { return s.getConnectionStatus(0) == HTTPRequestSender::STATUS_FAILOVER; }));
    EXPECT_TRUE(
        cap.contains(log4cplus::WARN_LOG_LEVEL, "(#0) DNS lookup failed for \"no-such-host.invalid\": "));
}

TEST(HTTPRequestSenderRedirect, CredentialsStayWithTheirHost) {
    // the redirect target records the headers it gets
    status_server target;
    const std::string port = std::to_string(target.port);
    nginx_server nginx("    location = /away { return 307 http://localhost:" + port +
                       "/landed; }\n"
                       "    location = /same { return 307 http://127.0.0.1:" +
                       port + "/landed; }\n");
    temp_dir dir;
    options o{{"NumConnections", "1"}};
    HTTPRequestSender s(dir.file("data"), "127.0.0.1", nginx.http_port, false, o.first());
    for (const char* path : {"/away", "/same"}) {
        auto r = post(path, "x");
        r->add_header("Authorization", "Splunk secret-token");
        r->add_header("Agent-Key", "key-1");
        s.send(r);
    }
    ASSERT_TRUE(wait_until([&] { return target.requests().size() == 2; }));
    const auto reqs = target.requests();
    EXPECT_EQ(reqs[0].find("secret-token"), std::string::npos) << reqs[0];
    EXPECT_EQ(reqs[0].find("key-1"), std::string::npos) << reqs[0];
    EXPECT_NE(reqs[0].find("\"Host\": \"localhost:" + port + "\""), std::string::npos) << reqs[0];
    EXPECT_NE(reqs[1].find("secret-token"), std::string::npos) << reqs[1];  // same host keeps them
}

}  // namespace
