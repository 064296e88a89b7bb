// The stream sender against a scripted configuration application on loopback
// (HTTP and HTTPS with a test CA): ping, vocabulary and stream pulls, the
// errors the controller logs, uploads and their headers, stream caches and
// expiry.
#include <marrowfin/ComponentConcepts.hpp>
#include <marrowfin/senders/StreamSender.hpp>
#include <marrowfin/streams/StreamService.hpp>

#include "streams/support/StreamsFixture.hpp"
#include "support/config_app.hpp"
#include "support/peers.hpp"

#include <expect_throw.hpp>

#include <ferrowind/ConfigManager.hpp>

#include <dozi/http/server.hpp>
#include <dozi/scheduler.hpp>

#include <gtest/gtest.h>
#include <zlib.h>
#include <boost/date_time/posix_time/posix_time.hpp>

#include <chrono>
#include <thread>

using ferrowind::ConfigGetter;
using ferrowind::StreamSender;
using ferrowind::X509Cert;
using sender_test::config_app;

static_assert(ferrowind::capture::components::StreamSenderComponent<StreamSender>);

namespace {

const char* const VOCAB_XML =
    R"(<FwConfig version="8.1.1"><Vocabulary id="extra"><Term id="test.pulled"><Type>string</Type></Term>)"
    R"(</Vocabulary></FwConfig>)";

std::string streamJson(const std::string& id, const std::string& extras = {}, const std::string& more = {}) {
    return R"({"id": ")" + id + R"(", "streamType": "event", "extras": {"eventType": "flow.tcp-event")" +
           extras + "}" + more + "}";
}

std::string gunzip(const std::string& data) {
    z_stream zs{};
    inflateInit2(&zs, 15 + 16);
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    zs.avail_in = static_cast<uInt>(data.size());
    std::string out;
    char block[4096];
    int rc;
    do {
        zs.next_out = reinterpret_cast<Bytef*>(block);
        zs.avail_out = sizeof block;
        rc = inflate(&zs, Z_NO_FLUSH);
        out.append(block, sizeof block - zs.avail_out);
    } while (rc == Z_OK);
    inflateEnd(&zs);
    return out;
}

std::string headerOf(const config_app::request& r, const std::string& name) {
    for (const auto& [n, v] : r.headers)
        if (n == name) return v;
    return "<none>";
}

struct StreamSenderTest : ::testing::Test {
    StreamSenderTest() : manager("sender-test.xml") { manager.setDataDirectory(dir.path().string()); }

    std::unique_ptr<StreamSender> makeSender(unsigned short port, bool tls = false,
                                             const std::string& host = "127.0.0.1") {
        auto s = std::make_unique<StreamSender>(ferrowind::CAPTURE_RUN_MODE_OTHER, false, host, port, tls);
        s->setConfigManager(manager);
        s->updateConfigSource();
        StreamSender::RequestLimits limits;
        limits.connect = limits.io = std::chrono::milliseconds(2000);
        limits.total = std::chrono::milliseconds(4000);
        s->setRequestLimits(limits);
        return s;
    }

    // A sender whose configuration is the stream list, already applied.
    std::unique_ptr<StreamSender> configured(config_app& app, const std::string& streams) {
        app.set("/ping", R"({"dateLastUpdated": "d1", "protocol": 2})");
        app.set("/streams/vocab", VOCAB_XML);
        app.set("/streams", streams);
        auto s = makeSender(app.port);
        EXPECT_FALSE(s->ping());
        std::string filter;
        s->updateConfig(vocab, filter);
        return s;
    }

    sender_test::temp_dir dir;
    ferrowind::ConfigManager manager;
    ferrowind::Vocabulary vocab{streamtest::vocabulary()};
};

std::vector<config_app::request> waitForPosts(const config_app& app, std::size_t n) {
    for (int i = 0; i < 200; ++i) {
        std::vector<config_app::request> posts;
        for (auto& r : app.requests())
            if (r.method == "POST") posts.push_back(r);
        if (posts.size() >= n) return posts;
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return {};
}

}  // namespace

TEST_F(StreamSenderTest, PingPullsVocabularyAndStreamsAndRetriesAFailedPull) {
    config_app app;
    app.set("/ping", R"({"dateLastUpdated": 1700000000, "protocol": 2})");
    app.set("/streams/vocab", VOCAB_XML);
    app.set("/streams", "[" + streamJson("b", R"(, "max": 0)", R"(, "marrowfin_groups": ["g1", "g2"])") + "]",
            500);
    auto s = makeSender(app.port);
    EXPECT_FALSE(s->ping());
    std::string filter;
    EXPECT_THROW_MESSAGE(s->updateConfig(vocab, filter), StreamSender::StreamConfigException,
                         "Unable to update streams config (sender=" + s->getId() +
                             "): /streams?marrowfinId=" + s->getMarrowfinId() + " status=500");
    // The vocabulary went in before the streams failed.
    EXPECT_NE(vocab.findTerm("test.pulled"), ferrowind::Vocabulary::UNDEFINED_TERM_REF);
    EXPECT_TRUE(s->getStreams().empty());
    // Not applied yet: the next ping asks again.
    EXPECT_FALSE(s->ping());
    app.set("/streams",
            "[" + streamJson("b", R"(, "max": 0)", R"(, "marrowfin_groups": ["g1", "g2"])") + "]");
    s->updateConfig(vocab, filter);
    ASSERT_EQ(s->getStreams().size(), 1u);
    EXPECT_EQ(s->getGroups(), (std::vector<std::string>{"g1", "g2"}));
    EXPECT_EQ(s->getDateLastUpdated(), "1700000000");
    EXPECT_TRUE(s->ping());

    const auto requests = app.requests();
    ASSERT_GE(requests.size(), 3u);
    EXPECT_EQ(requests[0].path, "/ping");
    EXPECT_EQ(requests[1].path, "/streams/vocab");
    EXPECT_EQ(requests[2].path, "/streams?marrowfinId=" + s->getMarrowfinId());
    // The configuration request's own headers, as sent.
    for (const auto& r : requests) {
        EXPECT_EQ(headerOf(r, "Host"), "127.0.0.1");
        EXPECT_EQ(headerOf(r, "Accept"), "application/json");
        EXPECT_EQ(headerOf(r, "User-Agent"), "Ondrell/8.1.1");
    }
}

TEST_F(StreamSenderTest, PingAndPullFailuresCarryTheirMessages) {
    config_app app;
    auto s = makeSender(app.port);
    const std::string id = s->getId();
    struct Case {
        std::string body;
        int status;
        std::string detail;
    } cases[] = {
        {R"({"dateLastUpdated": "x"})", 503, "/ping status=503"},
        {R"({"dateLastUpdated": ""})", 200, "JSON parsing error"},
        {"not json", 200, "JSON parsing error"},
    };
    for (const auto& c : cases) {
        app.set("/ping", c.body, c.status);
        EXPECT_THROW_MESSAGE(s->ping(), StreamSender::PingException,
                             "Unable to ping server (" + id + "): " + c.detail);
    }
    // Without "protocol" the source speaks version 1: no binary stream.
    app.set("/ping", R"({"dateLastUpdated": "d2"})");
    EXPECT_FALSE(s->ping());
    EXPECT_EQ(s->getRemoteProtocol(), 1u);
    app.set("/streams/vocab", "", 200);  // changes nothing
    app.set("/streams", R"([{"id": "bin", "streamType": "binary"}])");
    std::string filter;
    EXPECT_THROW_MESSAGE(s->updateConfig(vocab, filter), StreamSender::StreamConfigException,
                         "Unable to update streams config (sender=" + id +
                             "): Server has incompatible protocol version (this=2, server=1)");
    app.set("/streams", R"([{"id": "x"}])");
    EXPECT_THROW_MESSAGE(s->updateConfig(vocab, filter), StreamSender::StreamConfigException,
                         "Unable to update streams config (sender=" + id + "): Invalid streamType: ");
    app.set("/streams/vocab", "<FwConfig><Other/></FwConfig>");
    EXPECT_THROW_MESSAGE(s->updateConfig(vocab, filter), StreamSender::VocabConfigException,
                         "Unable to update vocabulary config (" + id +
                             "): Could not find element for specified resource: Vocabulary");

    auto refused = makeSender(sender_test::free_port());
    EXPECT_THROW_MESSAGE(refused->ping(), StreamSender::PingException,
                         "Unable to ping server (" + refused->getId() +
                             "): Unable to establish connection to 127.0.0.1: Connection refused");
}

TEST_F(StreamSenderTest, SilentOrOversizedSourceFailsWithinItsBounds) {
    config_app app;
    app.silence("/ping");
    auto s = makeSender(app.port);
    StreamSender::RequestLimits limits;
    limits.connect = limits.io = std::chrono::milliseconds(300);
    limits.total = std::chrono::milliseconds(600);
    limits.max_response_bytes = 1024;
    s->setRequestLimits(limits);
    EXPECT_THROW(s->ping(), StreamSender::PingException);

    config_app big;
    big.set("/ping", R"({"dateLastUpdated": ")" + std::string(4096, 'x') + R"("})");
    auto t = makeSender(big.port);
    t->setRequestLimits(limits);
    EXPECT_THROW(t->ping(), StreamSender::PingException);

    // A source that keeps the connection open without answering does not
    // stall the others past the bound: its own time-out ends the call.
    sender_test::silent_server silent;
    auto u = makeSender(silent.port);
    u->setRequestLimits(limits);
    EXPECT_THROW(u->ping(), StreamSender::PingException);
}

TEST_F(StreamSenderTest, HttpsWithTestCaChecksTheCertificateName) {
    sender_test::temp_dir pkiDir;
    sender_test::test_pki pki(pkiDir);
    config_app app(pki.server_cert, pki.server_key);
    app.set("/ping", R"({"dateLastUpdated": "d", "protocol": 2})");
    config_app other(pki.san_other_cert, pki.san_other_key);
    other.set("/ping", R"({"dateLastUpdated": "d", "protocol": 2})");

    struct Case {
        config_app* server;
        std::string host, caFile, commonName;
        bool ok;
    } cases[] = {
        {&app, "localhost", pki.ca_cert, "", true},  // no name: the host is checked
        {&app, "127.0.0.1", pki.ca_cert, "", true},  // address in the alternative names
        {&app, "localhost", pki.ca_cert, "localhost", true},
        {&app, "localhost", pki.ca_cert, "elsewhere.example", false},
        {&other, "localhost", pki.ca_cert, "elsewhere.example", true},  // alternative name
        {&other, "localhost", pki.ca_cert, "", true},                   // then the common name
        {&other, "localhost", pki.ca_cert, "nowhere.example", false},
        {&app, "localhost", "", "", false},  // default store: the test CA is not trusted
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host + " ca=" + c.caFile + " name=" + c.commonName);
        auto s = makeSender(c.server->port, true, c.host);
        s->setCaFile(c.caFile);
        s->setCommonName(c.commonName);
        if (c.ok) {
            EXPECT_FALSE(s->ping());
        } else {
            try {
                s->ping();
                ADD_FAILURE() << "ping passed";
            } catch (const StreamSender::PingException& e) {
                EXPECT_NE(std::string(e.what()).find("Unable to establish connection to " + c.host + ": "),
                          std::string::npos)
                    << e.what();
                if (!c.caFile.empty()) {
                    EXPECT_NE(std::string(e.what()).find("SSL certificate common name matching failed"),
                              std::string::npos)
                        << e.what();
                }
            }
        }
    }
}

TEST(X509Cert, WildcardsStandForOneWholeFirstLabel) {
    struct Case {
        const char* host;
        const char* pattern;
        bool match;
    } cases[] = {
        {"gamma.alpha.beta", "*.alpha.beta", true},
        {"alpha.beta", "*.alpha.beta", false},
        {"delta.gamma.alpha.beta", "*.alpha.beta", false},
        {"gamma.alpha.beta", "GAMMA.Alpha.BETA", true},
        {"mail.alpha.beta", "g*.alpha.beta", false},
        {"gamma", "*.alpha.beta", false},
        {"x.beta", "*.beta", false},
        {"", "", false},
        {"a.alpha.beta", "*.*.beta", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(X509Cert::matchHost(c.host, c.pattern), c.match) << c.host << " " << c.pattern;
}

TEST_F(StreamSenderTest, TemplateDirectoriesAreReadInNameOrder) {
    const std::string base = dir.file("templates");
    std::filesystem::create_directories(base + "/streams");
    std::filesystem::create_directories(base + "/mappings");
    ConfigGetter::ConfigInfo streams{ConfigGetter::KIND_JSON_DIRECTORY, base + "/streams", true,
                                     ConfigGetter::SOURCE_FILES};
    std::string out = "untouched";
    EXPECT_EQ(ConfigGetter::getResourceFileSystem(streams, out), 200);
    EXPECT_EQ(out, "[]");
    // Created in reverse order, read in name order; hidden and empty files add nothing.
    sender_test::write_file(base + "/streams/c.json", "C");
    sender_test::write_file(base + "/streams/b.json", "B");
    sender_test::write_file(base + "/streams/a.json", "A");
    sender_test::write_file(base + "/streams/.hidden.json", "H");
    sender_test::write_file(base + "/streams/empty.json", "");
    EXPECT_EQ(ConfigGetter::getResourceFileSystem(streams, out), 200);
    EXPECT_EQ(out, "[A,B,C]");
    sender_test::write_file(base + "/mappings/2", "<two/>");
    sender_test::write_file(base + "/mappings/1", "<one/>");
    ConfigGetter::ConfigInfo mappings{ConfigGetter::KIND_CONCATENATED, base + "/mappings", true,
                                      ConfigGetter::SOURCE_FILES};
    EXPECT_EQ(ConfigGetter::getResourceFileSystem(mappings, out), 200);
    EXPECT_EQ(out, "<one/><two/>");
    out = "untouched";
    streams.location = base + "/missing";
    EXPECT_EQ(ConfigGetter::getResourceFileSystem(streams, out), 404);
    EXPECT_EQ(out, "untouched");

    // A templated sender: one change, then never again.
    auto s = std::make_unique<StreamSender>(ferrowind::CAPTURE_RUN_MODE_OTHER, true, "127.0.0.1", 1, false);
    xmlNode* config = xmlNewNode(nullptr, BAD_CAST "ConfigTemplateLocation");
    xmlNodeSetContent(config, BAD_CAST base.c_str());
    s->setConfig(vocab, config);
    xmlFreeNode(config);
    sender_test::write_file(base + "/streams/a.json", streamJson("a"));
    sender_test::write_file(base + "/streams/b.json", streamJson("b"));
    std::filesystem::remove(base + "/streams/c.json");
    EXPECT_FALSE(s->ping());
    std::string filter, netflow;
    s->updateConfig(vocab, filter);
    EXPECT_EQ(s->getStreams().size(), 2u);
    s->updateNetFlowConfig(vocab, netflow);
    EXPECT_EQ(netflow, "<one/><two/>");
    EXPECT_TRUE(s->ping());
    EXPECT_TRUE(s->ping());
}

TEST_F(StreamSenderTest, StreamBodiesBufferGoesBackToItsStream) {
    // Uncompressed: the request posts the body's own buffer, which returns to
    // the stream's pool once the last holder of the request lets it go;
    // compressed: the body goes back at once, the request posting its gzip.
    auto s = makeSender(8889);
    for (const bool compressed : {false, true}) {
        SCOPED_TRACE(compressed);
        const auto stream = streamtest::makeRawStream(
            R"({"id": "s1", "extras": {"eventType": "flow.tcp-event", "compressed": )" +
            std::string(compressed ? "true" : "false") + "}}");
        const std::shared_ptr<TextPool> pool = stream->textPool();
        std::string body(4000, 'b');
        const char* const buffer = body.data();
        dozi::http::request_ptr r;
        s->generateRequest(r, *stream, std::move(body), 7);
        EXPECT_EQ(r->get_header("X-Events"), "7");
        const std::string sent =
            compressed ? gunzip(std::string(r->get_content_view())) : std::string(r->get_content_view());
        EXPECT_EQ(sent, std::string(4000, 'b'));
        EXPECT_EQ(r->get_content_length(), r->get_content_view().size());
        EXPECT_EQ(pool->size(), compressed ? 1u : 0u);
        if (!compressed) EXPECT_EQ(r->get_content_view().data(), buffer);
        dozi::http::request_ptr held = r;
        r.reset();
        EXPECT_EQ(pool->size(), compressed ? 1u : 0u);
        held.reset();
        ASSERT_EQ(pool->size(), 1u);
        const std::string back = pool->take();
        EXPECT_TRUE(back.empty());
        EXPECT_EQ(back.data(), buffer);
    }
}

TEST_F(StreamSenderTest, UploadRequestsCarryTheirHeaders) {
    auto s = makeSender(8889, false, "collector.example");
    dozi::http::request_ptr r;
    s->generateRequest(r, "/streams/s1", "x", true, 0);
    // No count, no key: no X-Events and no Agent headers; gzip even for one byte.
    EXPECT_FALSE(r->has_header("X-Events"));
    EXPECT_FALSE(r->has_header("Agent-Id"));
    EXPECT_FALSE(r->has_header("Agent-Key"));
    EXPECT_EQ(r->get_header("Content-Encoding"), "gzip");
    EXPECT_EQ(r->get_header("Host"), "collector.example");
    EXPECT_EQ(gunzip(std::string(r->get_content_view())), "x");
    EXPECT_EQ(r->get_content_length(), r->get_content_view().size());

    s->setKey("k");
    s->generateRequest(r, "/streams/s1", "body", false, 3);
    const std::vector<std::pair<std::string, std::string>> expected{
        {"X-Events", "3"},
        {"Content-Type", "application/json"},
        {"Accept", "application/json"},
        {"Host", "collector.example"},
        {"User-Agent", "Ondrell/8.1.1"},
        {"Agent-Id", s->getId()},
        {"Agent-Key", "k"},
    };
    EXPECT_EQ(r->get_headers().size(), expected.size());
    for (const auto& [name, value] : expected) EXPECT_EQ(r->get_header(name), value) << name;
    EXPECT_EQ(r->get_method(), "POST");
    EXPECT_EQ(std::string(r->get_content_view()), "body");
}

TEST_F(StreamSenderTest, RequestsGoOnTheWireWithExactlyTheirHeadersInOrder) {
    config_app app;
    auto s = configured(app, "[" + streamJson("plain", R"(, "max": 5)") + "," +
                                 streamJson("zipped", R"(, "max": 5, "compressed": true)") + "]");
    ASSERT_EQ(s->getStreams().size(), 2u);
    app.set("/streams/plain", "", 202);
    app.set("/streams/zipped", "", 202);
    s->start();
    auto stream = [&](const std::string& id) -> ferrowind::Stream& {
        for (const auto& st : s->getStreams())
            if (st->getId() == id) return *st;
        throw std::runtime_error("no stream " + id);
    };
    s->sendStreamData(stream("plain"), "{}\n{}\n{}\n", 3);
    const auto first = waitForPosts(app, 1);
    ASSERT_EQ(first.size(), 1u);
    // A key only now: the first upload had none to send.
    s->setKey("k");
    s->sendStreamData(stream("zipped"), "x", 0);
    const auto posts = waitForPosts(app, 2);
    ASSERT_EQ(posts.size(), 2u);

    EXPECT_EQ(posts[0].head,
              "POST /streams/plain HTTP/1.1\r\n"
              "X-Events: 3\r\n"
              "Content-Type: application/json\r\n"
              "Accept: application/json\r\n"
              "Host: 127.0.0.1\r\n"
              "User-Agent: Ondrell/8.1.1\r\n"
              "Connection: keep-alive\r\n"
              "Content-Length: 9\r\n\r\n");
    // No count: no X-Events; one byte is still sent compressed.
    EXPECT_EQ(posts[1].head,
              "POST /streams/zipped HTTP/1.1\r\n"
              "Content-Type: application/json\r\n"
              "Accept: application/json\r\n"
              "Host: 127.0.0.1\r\n"
              "User-Agent: Ondrell/8.1.1\r\n"
              "Agent-Id: " +
                  s->getId() +
                  "\r\n"
                  "Agent-Key: k\r\n"
                  "Content-Encoding: gzip\r\n"
                  "Connection: keep-alive\r\n"
                  "Content-Length: " +
                  std::to_string(posts[1].body.size()) + "\r\n\r\n");
    EXPECT_EQ(gunzip(posts[1].body), "x");

    // The configuration requests: Host alone, then Accept and User-Agent.
    const auto requests = app.requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests[0].head,
              "GET /ping HTTP/1.1\r\n"
              "Host: 127.0.0.1\r\n"
              "Accept: application/json\r\n"
              "User-Agent: Ondrell/8.1.1\r\n"
              "Connection: close\r\n"
              "Content-Length: 0\r\n\r\n");
    s->stop();
}

TEST_F(StreamSenderTest, WithoutANetflowResourceNothingIsAskedNorLoggedAsAnError) {
    config_app app;
    auto s = configured(app, "[" + streamJson("one") + "]");
    const std::size_t asked = app.requests().size();
    sender_test::log_capture log("stream.StreamSender");
    std::string text = "kept";
    s->updateNetFlowConfig(vocab, text);
    EXPECT_EQ(text, "kept");
    EXPECT_EQ(app.requests().size(), asked);
    EXPECT_FALSE(log.contains(log4cplus::ERROR_LOG_LEVEL, "Bad response status"));
}

TEST_F(StreamSenderTest, EventsReachTheSourceAsBatchesAndOnlyAcceptedBytesCount) {
    config_app app;
    auto s = configured(app, "[" + streamJson("one", R"(, "max": 1)") + "," +
                                 streamJson("two", R"(, "max": 2, "compressed": true)") + "," +
                                 streamJson("quiet", "", R"(, "statsOnly": true)") + "]");
    ASSERT_EQ(s->getStreams().size(), 3u);
    // Not running: dropped.
    s->process(streamtest::EventBuilder().get());
    EXPECT_EQ(s->getStreams()[0]->getCount() + s->getStreams()[1]->getCount(), 0u);

    app.set("/streams/one", "", 202);
    app.set("/streams/two", "", 202);
    s->start();
    ASSERT_TRUE(s->isRunning());
    s->process(streamtest::EventBuilder().get());
    s->process(streamtest::EventBuilder().get());
    const auto posts = waitForPosts(app, 3);
    ASSERT_EQ(posts.size(), 3u);
    for (const auto& p : posts) {
        EXPECT_EQ(headerOf(p, "Host"), "127.0.0.1");
        EXPECT_EQ(headerOf(p, "Agent-Key"), "<none>");
        if (p.path == "/streams/one") {
            EXPECT_EQ(headerOf(p, "X-Events"), "1");
            EXPECT_EQ(p.body.find('\n'), std::string::npos);  // one event: no line feed
        } else {
            EXPECT_EQ(p.path, "/streams/two");
            EXPECT_EQ(headerOf(p, "Content-Encoding"), "gzip");
            EXPECT_EQ(headerOf(p, "X-Events"), "2");
            const std::string body = gunzip(p.body);
            EXPECT_EQ(std::count(body.begin(), body.end(), '\n'), 2);
            EXPECT_EQ(body.back(), '\n');
        }
    }
    // The stats-only stream sent nothing.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(waitForPosts(app, 3).size(), 3u);
    std::uint64_t sent = 0;
    for (const auto& p : posts) sent += p.body.size();
    for (int i = 0; i < 200 && s->getBytesSent() != sent; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(s->getBytesSent(), sent);

    // A refused upload is not counted as sent.
    app.set("/streams/one", "", 404);
    s->process(streamtest::EventBuilder().get());
    waitForPosts(app, 4);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(s->getBytesSent(), sent);
    s->stop();
    s->stop();
    EXPECT_FALSE(s->isRunning());
}

TEST_F(StreamSenderTest, CacheChecksExpiryAndStopFlushWhatStreamsHold) {
    config_app app;
    app.set("/streams/late", "", 202);
    app.set("/streams/soon", "", 202);
    app.set("/streams/never", "", 202);
    auto s = configured(
        app, "[" + streamJson("late", R"(, "max": 0, "interval": 2)", R"(, "expirationDate": 30)") + "," +
                 streamJson("never", R"(, "max": 0, "interval": 5)") + "," +
                 streamJson("soon", R"(, "max": 5, "interval": 100)", R"(, "expirationDate": 10)") + "]");
    ASSERT_EQ(s->getStreams().size(), 3u);
    EXPECT_EQ(s->getStreams()[0]->getId(), "soon");
    EXPECT_EQ(s->getStreams()[1]->getId(), "late");
    EXPECT_EQ(s->getStreams()[2]->getId(), "never");
    s->start();
    for (int i = 0; i < 3; ++i) s->process(streamtest::EventBuilder().get());
    // With max 0 only the interval counts, in whole seconds.
    const auto lastFlush = s->getStreams()[1]->getLastFlush();
    s->checkCacheTimeouts(lastFlush + boost::posix_time::milliseconds(1900));
    EXPECT_EQ(s->getStreams()[1]->getCount(), 3u);
    s->checkCacheTimeouts(lastFlush + boost::posix_time::milliseconds(2000));
    EXPECT_EQ(s->getStreams()[1]->getCount(), 0u);
    EXPECT_EQ(s->getStreams()[2]->getCount(), 3u);
    ASSERT_EQ(waitForPosts(app, 1).size(), 1u);

    // At 20 only "soon" goes, and what it cached is sent first.
    s->expireStreams(20);
    ASSERT_EQ(s->getStreams().size(), 2u);
    EXPECT_EQ(s->getStreams()[0]->getId(), "late");
    auto posts = waitForPosts(app, 2);
    ASSERT_EQ(posts.size(), 2u);
    EXPECT_EQ(posts[1].path, "/streams/soon");
    EXPECT_EQ(headerOf(posts[1], "X-Events"), "3");

    // Stop pops the rest before the output goes; what it could not deliver
    // by then is stored and replayed by the next sender of the same
    // configuration, also a new object (as after a restart). A request still
    // waiting for its answer at the stop is both sent and stored: delivery
    // is at least once, so a batch may come twice ("soon" too, when its
    // answer had not come back), never not at all.
    s->stop();
    s.reset();
    auto again = makeSender(app.port);
    again->start();
    again->scheduleRecovery();
    const auto hasNever = [](const std::vector<config_app::request>& all) {
        for (std::size_t i = 2; i < all.size(); ++i)
            if (all[i].path == "/streams/never") return true;
        return false;
    };
    posts = waitForPosts(app, 3);
    for (std::size_t n = 4; !posts.empty() && !hasNever(posts) && n <= 6; ++n) posts = waitForPosts(app, n);
    ASSERT_GE(posts.size(), 3u);
    EXPECT_TRUE(hasNever(posts));
    for (std::size_t i = 2; i < posts.size(); ++i) {
        EXPECT_TRUE(posts[i].path == "/streams/never" || posts[i].path == "/streams/soon") << posts[i].path;
        EXPECT_EQ(headerOf(posts[i], "X-Events"), "3");
    }
}

TEST_F(StreamSenderTest, FailoverDirectoryFollowsTheConfigurationNotTheRun) {
    auto a = makeSender(9000);
    auto b = makeSender(9000);
    auto c = makeSender(9001);
    EXPECT_NE(a->getId(), b->getId());
    EXPECT_EQ(a->getFailoverDirectoryName(), b->getFailoverDirectoryName());
    EXPECT_NE(a->getFailoverDirectoryName(), c->getFailoverDirectoryName());
    auto evil = makeSender(9000, false, "../x/y");
    EXPECT_EQ(evil->getFailoverDirectoryName().find('/'), std::string::npos);
}

// The forwarding sender against another instance's stream service: ping,
// vocabulary and stream list are read as the service writes them.
TEST_F(StreamSenderTest, PullsItsConfigurationFromAStreamService) {
    dozi::single_service_scheduler sched;
    dozi::http::server web(sched, 0);
    StreamService service;
    service.set_resource("/streams");
    ferrowind::Vocabulary served(streamtest::vocabulary());
    ferrowind::Vocabulary::Term term;
    term.id = "test.forwarded";
    term.type = ferrowind::Vocabulary::TYPE_STRING;
    served.addTerm(term);
    service.updateVocabulary(served);
    service.addCallbackStream("capture", [](const std::vector<ferrowind::EventPtr>&) {});
    web.add_resource("/streams", std::ref(service));
    web.add_redirect("/ping", "/streams/ping");
    web.start();

    auto s = makeSender(static_cast<unsigned short>(web.get_port()));
    // A stand-in of the binary kind that keeps what the entry says: only the list is under test.
    struct ListedStream : ferrowind::Stream {
        const char* getType() const override { return "binary"; }
        void parseConfig(yajl_val config, const ferrowind::Vocabulary&) override {
            const char* id[] = {"id", nullptr};
            const char* compressed[] = {"extras", "compressed", nullptr};
            ferrowind::YajlParser::getString(m_id, config, id);
            m_compressed = ferrowind::YajlParser::getBool(config, compressed);
        }
    };
    auto factory = std::make_shared<ferrowind::StreamFactory>();
    factory->registerKind(
        "binary", [](const ferrowind::StreamFactory::Options&) { return std::make_shared<ListedStream>(); });
    s->setStreamFactory(factory);
    EXPECT_FALSE(s->ping());
    EXPECT_EQ(s->getRemoteProtocol(), 2u);
    std::string filter;
    ferrowind::Vocabulary mine;
    s->updateConfig(mine, filter);
    EXPECT_NE(mine.findTerm("test.forwarded"), ferrowind::Vocabulary::UNDEFINED_TERM_REF);
    ASSERT_EQ(s->getStreams().size(), 1u);
    EXPECT_EQ(s->getStreams()[0]->getId(), "capture");
    EXPECT_TRUE(s->getStreams()[0]->isCompressed());
    EXPECT_TRUE(s->ping());
    web.stop(true);
    sched.shutdown();
}
