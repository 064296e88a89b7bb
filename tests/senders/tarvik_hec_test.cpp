// The event-collector sender against a scripted App and scripted collectors
// on loopback (HTTPS with a test CA, plain HTTP only when allowed, through
// tinyproxy): indexer discovery and restarts, the upload's query string and
// headers, batches, internal events, and a missing token.
#include <marrowfin/ComponentConcepts.hpp>
#include <marrowfin/senders/TarvikSenderHTTPEventCollector.hpp>

#include "core/support/LogCapture.hpp"
#include "streams/support/StreamsFixture.hpp"
#include "support/config_app.hpp"
#include "support/peers.hpp"
#include "support/sender_fixture.hpp"

#include <expect_throw.hpp>

#include <ferrowind/ConfigManager.hpp>
#include <ferrowind/YajlParser.hpp>

#include <gtest/gtest.h>
#include <log4cplus/logger.h>
#include <log4cplus/loggingmacros.h>
#include <zlib.h>
#include <boost/date_time/posix_time/posix_time.hpp>

using ferrowind::SerializedEvent;
using ferrowind::SerializedEvents;
using ferrowind::TarvikSender;
using ferrowind::TarvikSenderHTTPEventCollector;
using sender_test::config_app;
using sender_test::options;

static_assert(ferrowind::capture::components::EventCollectorSenderComponent<TarvikSenderHTTPEventCollector,
                                                                            ferrowind::StreamSender>);

namespace tarvik_hec_test {

const char* const COLLECTOR = "/services/collector/event";
const char* const INDEXERS = "/en-us/custom/ondrell_app/indexers";

std::string inflateGzip(const std::string& data) {
    z_stream zs{};
    inflateInit2(&zs, 15 + 16);
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    zs.avail_in = static_cast<uInt>(data.size());
    std::string out;
    std::vector<char> block(1 << 16);
    int rc;
    do {
        zs.next_out = reinterpret_cast<Bytef*>(block.data());
        zs.avail_out = static_cast<uInt>(block.size());
        rc = inflate(&zs, Z_NO_FLUSH);
        out.append(block.data(), block.size() - zs.avail_out);
    } while (rc == Z_OK);
    inflateEnd(&zs);
    return out;
}

std::string header(const config_app::request& r, const std::string& name) {
    for (const auto& [n, v] : r.headers)
        if (n == name) return v;
    return "<none>";
}

std::vector<config_app::request> posts(const config_app& server) {
    std::vector<config_app::request> out;
    for (auto& r : server.requests())
        if (r.method == "POST") out.push_back(r);
    return out;
}

// A test CA, an App on plain HTTP and an HTTPS collector that accepts everything.
struct HecTest : ::testing::Test {
    HecTest() : pki(dir), collector(pki.server_cert, pki.server_key), manager("hec-test.xml") {
        ::setenv("SSL_CERT_FILE", pki.ca_cert.c_str(), 1);
        std::filesystem::create_directories(dir.file("data"));
        manager.setDataDirectory(dir.file("data"));
        collector.set(COLLECTOR, R"({"text":"Success","code":0})");
    }
    ~HecTest() override { ::unsetenv("SSL_CERT_FILE"); }

    std::string collectorUri() const { return "https://localhost:" + std::to_string(collector.port); }
    std::string indexers(const std::string& collectors,
                         const std::string& more = R"(, "token": "T0k")") const {
        return R"({"collectors": [)" + collectors + "]" + more + "}";
    }

    std::unique_ptr<TarvikSenderHTTPEventCollector> makeSender(
        std::initializer_list<std::pair<const std::string, std::string>> extra = {}) {
        options o{{"OndrellAppLocation", "http://127.0.0.1:" + std::to_string(app.port)},
                  {"TarvikIndex", "main"},
                  {"TarvikHost", "my host"},
                  {"MarrowfinId", "agent 7"}};
        for (const auto& [k, v] : extra) o.set(k, v);
        auto s = std::make_unique<TarvikSenderHTTPEventCollector>(1, false);
        s->setConfigManager(manager);
        s->setConfig(vocabulary, o.first());
        return s;
    }
    // Discovery as the controller's timer runs it.
    bool refresh(TarvikSenderHTTPEventCollector& s) {
        std::string body;
        return s.getIndexersConfig(body) && s.updateIndexers(body);
    }

    sender_test::temp_dir dir;
    sender_test::test_pki pki;
    config_app app;
    config_app collector;
    ferrowind::ConfigManager manager;
    ferrowind::Vocabulary vocabulary;
};

SerializedEvents eventsOfSizes(std::initializer_list<std::size_t> sizes) {
    SerializedEvents events;
    char c = 'a';
    for (std::size_t n : sizes) events.emplace_back(boost::posix_time::ptime(), std::string(n, c++));
    return events;
}

}  // namespace tarvik_hec_test

using tarvik_hec_test::COLLECTOR;
using tarvik_hec_test::HecTest;
using tarvik_hec_test::INDEXERS;

TEST_F(HecTest, StreamUploadCarriesQueryHeadersAndEnvelope) {
    app.set(INDEXERS, indexers("\"" + collectorUri() + "\""));
    auto sender = makeSender({{"HttpEventCollectorChannelID", "chan-1"}});
    ASSERT_TRUE(refresh(*sender));
    // The App was asked with the agent's id.
    ASSERT_FALSE(app.requests().empty());
    EXPECT_EQ(app.requests().back().path, std::string(INDEXERS) + "?marrowfinId=agent%207");
    sender->start();

    auto stream = streamtest::makeRawStream(
        R"({"id": "web", "streamType": "event", "source": "stream:http", "sourcetype": "stream:<http>",)"
        R"( "extras": {"eventType": "flow.tcp-event", "max": 1}, "fields": [{"name": "src", "term": "test.text"}]})");
    ferrowind::StreamCollection streams{stream};
    sender->updateStreams(streams);
    sender->process(streamtest::EventBuilder().text("test.text", "10.0.0.1").get());
    sender->flushStreams();
    ASSERT_TRUE(sender_test::wait_until([&] { return !tarvik_hec_test::posts(collector).empty(); }));

    const auto r = tarvik_hec_test::posts(collector).front();
    EXPECT_EQ(r.path, std::string(COLLECTOR) +
                          "?index=main&host=my%20host&source=stream%3Ahttp&sourcetype=stream%3A%3Chttp%3E");
    using tarvik_hec_test::header;
    EXPECT_EQ(header(r, "Authorization"), "Tarvik T0k");
    EXPECT_EQ(header(r, "__tarvik_app_name"), "Ondrell");
    EXPECT_EQ(header(r, "__tarvik_app_version"), "8.1.1");
    EXPECT_EQ(header(r, "X-Tarvik-Request-Channel"), "chan-1");
    EXPECT_EQ(header(r, "Content-Encoding"), "gzip");
    EXPECT_EQ(header(r, "User-Agent"), "Ondrell/8.1.1");
    const std::string body = tarvik_hec_test::inflateGzip(r.body);
    // One event alone: no trailing newline; the envelope names index, source, sourcetype and host.
    ferrowind::YajlParser parsed(body);
    const char* index[] = {"index", nullptr};
    const char* host[] = {"host", nullptr};
    const char* src[] = {"event", "src", nullptr};
    std::string value;
    ferrowind::YajlParser::getString(value, parsed.get(), index);
    EXPECT_EQ(value, "main");
    ferrowind::YajlParser::getString(value, parsed.get(), host);
    EXPECT_EQ(value, "my host");
    ferrowind::YajlParser::getString(value, parsed.get(), src);
    EXPECT_EQ(value, "10.0.0.1");
    EXPECT_NE(body.back(), '\n');
    // The collector's traffic stays out of the capture.
    std::string filter;
    sender->generateDefaultFilter(filter);
    EXPECT_EQ(filter, "not (host 127.0.0.1 and port " + std::to_string(app.port) +
                          ") and not (host localhost and port " + std::to_string(collector.port) + ")");
    sender->stop();
}

TEST_F(HecTest, CollectorHostsThatAreNoHostNeverReachTheCaptureFilter) {
    for (const char* host :
         {"localhost", "ingest-01.example.com", "a", "10.0.0.1", "::1", "fe80::1", "x1.y2"})
        EXPECT_TRUE(ferrowind::TarvikSender::isFilterHost(host)) << host;
    for (const char* host : {"", "127.0.0.1)\tor\t(tcp", "a b", "-a.b", "a-.b", "a..b", ".a", "a.", "a_b",
                             "[::1]", "host\n", "a;b"})
        EXPECT_FALSE(ferrowind::TarvikSender::isFilterHost(host)) << host;
    EXPECT_FALSE(ferrowind::TarvikSender::isFilterHost(std::string(64, 'a') + ".b"));

    // The App names a collector whose host widens the operator's filter.
    const std::string injected = R"("https://127.0.0.1)\tor\t(tcp\tport\t22:8088/")";
    app.set(INDEXERS, indexers("\"" + collectorUri() + "\", " + injected));
    auto sender = makeSender();
    testsupport::LogCapture log("stream.TarvikSenderHTTPEventCollector");
    ASSERT_TRUE(refresh(*sender));
    std::string filter = "udp";
    sender->generateDefaultFilter(filter);
    EXPECT_EQ(filter, "udp and not (host 127.0.0.1 and port " + std::to_string(app.port) +
                          ") and not (host localhost and port " + std::to_string(collector.port) + ")");
    EXPECT_TRUE(log.contains(
        "Collector host refused for the capture filter: \"127.0.0.1%29%09or%09%28tcp%09port%0922\""))
        << (log.lines().empty() ? "" : log.lines().back());
}

TEST_F(HecTest, BatchesStayBelowTheContentLimit) {
    app.set(INDEXERS, indexers("\"" + collectorUri() + "\""));
    auto sender = makeSender();
    ASSERT_TRUE(refresh(*sender));
    sender->start();
    auto stream = streamtest::makeRawStream(
        R"({"id": "s", "streamType": "event", "extras": {"eventType": "flow.tcp-event"}})");
    struct Case {
        std::initializer_list<std::size_t> events;
        std::vector<std::size_t> bodies;
    };
    const Case cases[] = {
        {{400000, 400000, 400000}, {800002, 400001}},
        // 499,500 + 499,499 = 998,999 joins: exactly 999,000 with the newlines.
        {{499499, 499499}, {999000}},
        {{499499, 499500}, {499500, 499501}},
        {{1000000, 10}, {1000001, 11}},
        {{10, 20}, {32}},
        {{7}, {7}},
    };
    ferrowind::StreamCollection streams{stream};
    sender->updateStreams(streams);
    std::size_t seen = 0;
    for (const Case& c : cases) {
        sender->sendStreamData(*stream, tarvik_hec_test::eventsOfSizes(c.events), c.events.size());
        ASSERT_TRUE(sender_test::wait_until(
            [&] { return tarvik_hec_test::posts(collector).size() >= seen + c.bodies.size(); }));
        const auto all = tarvik_hec_test::posts(collector);
        ASSERT_EQ(all.size(), seen + c.bodies.size());
        // Connections deliver in parallel: compare the set of sizes.
        std::multiset<std::size_t> got, want(c.bodies.begin(), c.bodies.end());
        for (std::size_t i = seen; i < all.size(); ++i) {
            const std::string body = tarvik_hec_test::inflateGzip(all[i].body);
            got.insert(body.size());
            if (c.events.size() > 1) EXPECT_EQ(body.back(), '\n');
            EXPECT_EQ(tarvik_hec_test::header(all[i], "X-Events"),
                      std::to_string(std::count(body.begin(), body.end(), '\n') == 0
                                         ? 1
                                         : std::count(body.begin(), body.end(), '\n')));
        }
        EXPECT_EQ(got, want);
        seen = all.size();
    }
    sender->stop();
}

TEST_F(HecTest, StatisticsAndLogRecordsGoToInternal) {
    app.set(INDEXERS, indexers("\"" + collectorUri() + "\""));
    auto sender = makeSender({{"StatsCollectionInterval", "60"}});
    ASSERT_TRUE(refresh(*sender));
    sender->start();
    const auto t0 = boost::posix_time::microsec_clock::universal_time();
    LOG4CPLUS_WARN(log4cplus::Logger::getInstance("test.hec"), "a record for the indexer");
    sender->checkCacheTimeouts(t0);
    sender->checkCacheTimeouts(t0 + boost::posix_time::seconds(59));
    sender->checkCacheTimeouts(t0 + boost::posix_time::seconds(60));
    std::size_t stats = 0, logs = 0;
    auto count = [&] {
        stats = logs = 0;
        for (const auto& r : tarvik_hec_test::posts(collector)) {
            const std::string body = tarvik_hec_test::inflateGzip(r.body);
            const std::string internal =
                std::string(COLLECTOR) + "?index=_internal&host=my%20host&source=stream";
            if (r.path == internal + "&sourcetype=stream%3Astats") {
                ++stats;
                EXPECT_EQ(body.rfind(R"({"index":"_internal","source":"stream","sourcetype":"stream:stats",)"
                                     R"("host":"my host","event":{"agentMode":1)",
                                     0),
                          0u)
                    << body;
            } else if (r.path == internal + "&sourcetype=stream%3Alog") {
                // Records logged while sending come in later batches.
                if (body.find("a record for the indexer") != std::string::npos) ++logs;
                EXPECT_EQ(body.back(), '\n');
            } else {
                ADD_FAILURE() << r.path;
            }
        }
        return stats == 2 && logs == 1;
    };
    // Statistics at once, then after the interval; the record once.
    EXPECT_TRUE(sender_test::wait_until(count)) << stats << " " << logs;
    sender->stop();
}

TEST_F(HecTest, IndexerListChanges) {
    auto sender = makeSender({{"HttpEventCollectorAllowPlainHttp", "true"}});
    sender->start();
    const std::string a = "\"" + collectorUri() + "\"";
    app.set(INDEXERS, indexers(a + R"(, "http://127.0.0.1")", R"(, "token": "T0k", "headerMeta": true)"));
    ASSERT_TRUE(refresh(*sender));
    ASSERT_EQ(sender->getEndpoints().size(), 2u);
    EXPECT_EQ(sender->getEndpoints()[1]->port, 80);
    EXPECT_TRUE(sender->getHeaderMeta());
    const auto* first = sender->getRequestSender();
    ASSERT_NE(first, nullptr);
    // The same body is not parsed again; the same collectors in another order do not restart.
    std::string body;
    EXPECT_FALSE(sender->getIndexersConfig(body));
    app.set(INDEXERS, indexers(R"("http://127.0.0.1", )" + a));
    EXPECT_TRUE(refresh(*sender));
    EXPECT_EQ(sender->getRequestSender(), first);
    // An empty list keeps the endpoints; a list of non-strings is an error.
    app.set(INDEXERS, indexers(""));
    EXPECT_FALSE(refresh(*sender));
    EXPECT_EQ(sender->getEndpoints().size(), 2u);
    app.set(INDEXERS, indexers("1"));
    EXPECT_THROW(refresh(*sender), ferrowind::YajlParser::JSONParseException);
    // Capitals in the scheme are refused; the changed list restarts the sender.
    app.set(INDEXERS, indexers(a + R"(, "HTTPS://h:1")"));
    EXPECT_TRUE(refresh(*sender));
    EXPECT_EQ(sender->getEndpoints().size(), 1u);
    EXPECT_TRUE(sender->isRunning());
    ferrowind::YajlGen gen;
    sender->emitConfig(gen);
    const unsigned char* buf = nullptr;
    std::size_t len = 0;
    yajl_gen_get_buf(gen.get(), &buf, &len);
    EXPECT_NE(std::string(reinterpret_cast<const char*>(buf), len)
                  .find(R"("type":"tarvik","indexers":[")" + collectorUri() + "\"]"),
              std::string::npos);
    app.set(INDEXERS, "", 503);
    EXPECT_THROW(refresh(*sender), ferrowind::StreamSender::ResponseStatusException);
    sender->stop();
}

TEST_F(HecTest, TokenNeverTravelsInTheClearOrToTheApp) {
    // No token anywhere: discovery fails with the clear error and nothing is posted.
    app.set(INDEXERS, indexers("\"" + collectorUri() + "\"", ""));
    auto sender = makeSender();
    sender->start();
    EXPECT_THROW_MESSAGE(
        refresh(*sender), TarvikSenderHTTPEventCollector::MissingTarvikTokenException,
        "HTTP Event Collector token is not configured with Ondrell App nor in marrowfin.conf file; "
        "cannot send events to Tarvik");
    auto stream = streamtest::makeRawStream(
        R"({"id": "s", "streamType": "event", "extras": {"eventType": "flow.tcp-event"}})");
    sender->sendStreamData(*stream, tarvik_hec_test::eventsOfSizes({5, 6}), 2);
    sender->sendStreamData(*stream, tarvik_hec_test::eventsOfSizes({7}), 1);
    EXPECT_EQ(sender->getNumHeld(), 2u);
    // A plain-HTTP collector is refused while the option is not set.
    app.set(INDEXERS, indexers(R"("http://127.0.0.1:)" + std::to_string(collector.port) + "\""));
    EXPECT_TRUE(refresh(*sender));
    EXPECT_TRUE(sender->getEndpoints().empty());
    EXPECT_EQ(sender->getNumHeld(), 2u);
    // With a collector and a token, what was held goes out, with the token.
    app.set(INDEXERS, indexers("\"" + collectorUri() + "\""));
    EXPECT_TRUE(refresh(*sender));
    EXPECT_EQ(sender->getNumHeld(), 0u);
    ASSERT_TRUE(sender_test::wait_until([&] { return tarvik_hec_test::posts(collector).size() == 2; }));
    for (const auto& r : tarvik_hec_test::posts(collector))
        EXPECT_EQ(tarvik_hec_test::header(r, "Authorization"), "Tarvik T0k");
    for (const auto& r : app.requests()) {
        EXPECT_EQ(r.method, "GET");
        EXPECT_EQ(tarvik_hec_test::header(r, "Authorization"), "<none>");
    }
    sender->stop();
}

TEST_F(HecTest, ChangedIndexersKeepQueuedRequests) {
    sender_test::status_server down;
    down.stop();
    app.set(INDEXERS, indexers(R"("http://127.0.0.1:)" + std::to_string(down.port) + "\""));
    auto sender = makeSender(
        {{"HttpEventCollectorAllowPlainHttp", "true"}, {"RecoveryInterval", "1"}, {"NumConnections", "1"}});
    ASSERT_TRUE(refresh(*sender));
    sender->start();
    auto stream = streamtest::makeRawStream(
        R"({"id": "s", "streamType": "event", "extras": {"eventType": "flow.tcp-event"}})");
    for (std::size_t n : {11, 12, 13})
        sender->sendStreamData(*stream, tarvik_hec_test::eventsOfSizes({n}), 1);
    // The collector list changes while they wait: the new sender sends them on.
    app.set(INDEXERS, indexers(R"("http://127.0.0.1:)" + std::to_string(down.port) + R"(", ")" +
                               collectorUri() + "\""));
    ASSERT_TRUE(refresh(*sender));
    down.start();
    ASSERT_TRUE(sender_test::wait_until(
        [&] { return down.bodies().size() + tarvik_hec_test::posts(collector).size() >= 3; },
        std::chrono::seconds(30)));
    sender->stop();
}

TEST_F(HecTest, UploadsThroughTinyproxy) {
    sender_test::tinyproxy_server proxy;
    app.set(INDEXERS, indexers("\"" + collectorUri() + "\""));
    auto sender = makeSender({{"ProxyServer", "127.0.0.1"}, {"ProxyPort", std::to_string(proxy.port)}});
    ASSERT_TRUE(refresh(*sender));
    sender->start();
    sender->checkCacheTimeouts(boost::posix_time::microsec_clock::universal_time());
    ASSERT_TRUE(sender_test::wait_until([&] { return !tarvik_hec_test::posts(collector).empty(); }));
    EXPECT_NE(proxy.log().find("CONNECT"), std::string::npos);
    sender->stop();
}
