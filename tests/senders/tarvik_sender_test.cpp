// The indexer sender base, through the event-collector sender: App location,
// API-version check, App key, capture-address filters (each checked by
// tcpdump), and the agent's log records as events.
#include <marrowfin/senders/TarvikSenderHTTPEventCollector.hpp>

#include "support/config_app.hpp"
#include "support/peers.hpp"
#include "support/sender_fixture.hpp"

#include <expect_throw.hpp>

#include <ferrowind/ConfigManager.hpp>
#include <ferrowind/Vocabulary.hpp>

#include <gtest/gtest.h>
#include <log4cplus/logger.h>
#include <log4cplus/loggingmacros.h>
#include <boost/date_time/posix_time/posix_time.hpp>

using ferrowind::StreamSender;
using ferrowind::TarvikLogAppender;
using ferrowind::TarvikSender;
using ferrowind::TarvikSenderHTTPEventCollector;
using sender_test::config_app;
using sender_test::options;

namespace tarvik_base_test {

// libpcap's own compiler is the judge of a capture filter.
bool tcpdumpAccepts(const std::string& filter) {
    sender_test::temp_dir dir;
    return sender_test::run_program({"tcpdump", "-i", "lo", "-d", filter}, dir.file("tcpdump.out")) == 0;
}

struct LogCapture {
    LogCapture() : appender(new dozi_test::capture_appender) {
        log4cplus::Logger::getRoot().addAppender(log4cplus::SharedAppenderPtr(appender.get()));
    }
    ~LogCapture() {
        log4cplus::Logger::getRoot().removeAppender(log4cplus::SharedAppenderPtr(appender.get()));
    }
    log4cplus::helpers::SharedObjectPtr<dozi_test::capture_appender> appender;
};

}  // namespace tarvik_base_test

using tarvik_base_test::LogCapture;
using tarvik_base_test::tcpdumpAccepts;

TEST(TarvikSenderLocation, SchemesHostsPortsAndResourceBase) {
    struct Case {
        const char* uri;
        bool httpsByDefault;
        const char* result;  // "ok", "false" or "throw"
        const char* host;
        unsigned port;
        bool https;
        const char* ping;
    };
    const Case cases[] = {
        {"https://h1:8089", false, "ok", "h1", 8089, true, "/en-us/custom/ondrell_app/ping/"},
        {"https://h1:8089/x/y", false, "ok", "h1", 8089, true, "/x/y/ping/"},
        {"HTTP://h1/x/y/", false, "ok", "h1", 80, false, "/x/y/ping/"},
        {"https://[::1]", false, "ok", "::1", 443, true, "/en-us/custom/ondrell_app/ping/"},
        {"ftp://h1:21", false, "throw", "", 0, false, ""},
        {"h1:8089", false, "throw", "", 0, false, ""},
        {"https://:8089", false, "false", "", 0, false, ""},
        {"https://h1:80a", false, "false", "", 0, false, ""},
        // With an App key configured a location without a scheme means HTTPS.
        {"h1:8089", true, "ok", "h1", 8089, true, "/en-us/custom/ondrell_app/ping/"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.uri);
        TarvikSenderHTTPEventCollector sender(1, false);
        if (std::string(c.result) == "throw") {
            EXPECT_THROW_MESSAGE(sender.parseOndrellAppLocation(c.uri, c.httpsByDefault),
                                 TarvikSender::InvalidAppLocationException,
                                 "ondrell_app_location must match format http{s}://host:port");
            continue;
        }
        const bool ok = sender.parseOndrellAppLocation(c.uri, c.httpsByDefault);
        if (std::string(c.result) == "false") {
            EXPECT_FALSE(ok);
            EXPECT_EQ(sender.getHost(), TarvikSender::DEFAULT_TARVIK_SERVER);
            continue;
        }
        ASSERT_TRUE(ok);
        EXPECT_EQ(sender.getHost(), c.host);
        EXPECT_EQ(sender.getPort(), c.port);
        EXPECT_EQ(sender.isEncrypted(), c.https);
        EXPECT_EQ(sender.getResourcePing(), c.ping);
        EXPECT_EQ(sender.getResourceIndexers(),
                  std::string(c.ping).substr(0, std::string(c.ping).size() - 5) + "indexers");
    }
}

TEST(TarvikSenderLocation, ConfigurationErrors) {
    ferrowind::Vocabulary vocabulary;
    {
        TarvikSenderHTTPEventCollector sender(1, false);
        options none{{"TarvikHost", "h"}};
        EXPECT_THROW_MESSAGE(sender.setConfig(vocabulary, none.first()),
                             TarvikSender::MissingAppLocationException,
                             "ondrell_app_location may not be empty");
    }
    {
        TarvikSenderHTTPEventCollector sender(1, false);
        options bad{{"OndrellAppLocation", "https://:1"}};
        EXPECT_THROW(sender.setConfig(vocabulary, bad.first()), TarvikSender::InvalidAppLocationException);
    }
    {
        TarvikSenderHTTPEventCollector sender(1, false);
        options index{{"OndrellAppLocation", "https://h:1"}, {"TarvikIndex", "bad index"}};
        EXPECT_THROW_MESSAGE(
            sender.setConfig(vocabulary, index.first()), TarvikSender::InvalidIndexException,
            "Invalid index (must contain only alphanumeric characters, '-' and '_'): bad index");
    }
    {
        TarvikSenderHTTPEventCollector sender(1, true);
        options local{{"TarvikHost", "h"}};
        EXPECT_THROW(sender.setConfig(vocabulary, local.first()),
                     TarvikSender::MissingProductTemplateLocationException);
        sender_test::temp_dir empty;
        options emptyDir{{"ConfigTemplateLocation", empty.path().string()}};
        EXPECT_THROW(sender.setConfig(vocabulary, emptyDir.first()),
                     TarvikSender::InvalidProductTemplateLocationException);
    }
    {
        TarvikSenderHTTPEventCollector sender(1, false);
        options good{{"OndrellAppLocation", "https://h:1"},
                     {"TarvikIndex", "main-1_x"},
                     {"TarvikHost", "$decideOnStartup"},
                     {"StatsCollectionInterval", "5"}};
        sender.setConfig(vocabulary, good.first());
        EXPECT_EQ(sender.getDefaultIndex(), "main-1_x");
        EXPECT_EQ(sender.getTarvikHost(), ferrowind::Utilities::getHostName("http"));
        EXPECT_EQ(sender.getStatsInterval(), 5u);
    }
}

TEST(TarvikSenderPing, ApiVersionsAreCheckedOnEveryPing) {
    config_app app;
    LogCapture log;
    ferrowind::Vocabulary vocabulary;
    TarvikSenderHTTPEventCollector sender(1, false);
    options o{{"OndrellAppLocation", "http://127.0.0.1:" + std::to_string(app.port)}, {"TarvikHost", "h"}};
    sender.setConfig(vocabulary, o.first());
    const std::string ping = "/en-us/custom/ondrell_app/ping";
    const char* const warning = "Ping response is missing \"api_versions\" data";

    app.set(ping, R"({"dateLastUpdated": "1"})");
    EXPECT_FALSE(sender.ping());
    EXPECT_EQ(log.appender->count(log4cplus::WARN_LOG_LEVEL, warning), 8u);

    app.set(ping, R"({"dateLastUpdated": "1", "api_versions": {"streams": 0, "indexers": 1, "ping": 1,
        "captureipaddresses": 1, "httpinputs": 1, "marrowfingroups": 1, "users": 1, "vocabularies": 1}})");
    EXPECT_FALSE(sender.ping());
    EXPECT_EQ(log.appender->count(log4cplus::WARN_LOG_LEVEL, warning), 8u);

    app.set(ping, R"({"dateLastUpdated": "1", "api_versions": {"streams": 2}})");
    const std::string message =
        "Ondrell App streams controller API version (2) > max supported version (1) of StreamSender.";
    EXPECT_THROW_MESSAGE(sender.ping(), StreamSender::FatalException,
                         "Stream sender (id = " + sender.getId() + "): " + message);
    EXPECT_TRUE(log.appender->contains(log4cplus::FATAL_LOG_LEVEL, message));
}

TEST(TarvikSenderAppKey, SentOnlyOverHttps) {
    sender_test::temp_dir dir;
    sender_test::test_pki pki(dir);
    ::setenv("SSL_CERT_FILE", pki.ca_cert.c_str(), 1);
    config_app plain;
    config_app secure(pki.server_cert, pki.server_key);
    ferrowind::Vocabulary vocabulary;
    const std::string ping = "/en-us/custom/ondrell_app/ping";
    for (config_app* app : {&plain, &secure}) app->set(ping, R"({"dateLastUpdated": "1"})");

    LogCapture log;
    TarvikSenderHTTPEventCollector overHttp(1, false);
    options o1{{"OndrellAppLocation", "http://127.0.0.1:" + std::to_string(plain.port)},
               {"AuthToken", "s3cret"}};
    overHttp.setConfig(vocabulary, o1.first());
    overHttp.ping();
    EXPECT_EQ(overHttp.getAppKey(), "");
    EXPECT_TRUE(log.appender->contains(log4cplus::WARN_LOG_LEVEL,
                                       "Authorization token is set in configuration file"));
    for (const auto& r : plain.requests())
        for (const auto& [name, value] : r.headers) EXPECT_NE(name, "X-ONDRELL-APP-KEY");

    TarvikSenderHTTPEventCollector overHttps(1, false);
    options o2{{"OndrellAppLocation", "https://localhost:" + std::to_string(secure.port)},
               {"AuthToken", "s3cret"}};
    overHttps.setConfig(vocabulary, o2.first());
    overHttps.ping();
    const auto requests = secure.requests();
    ASSERT_EQ(requests.size(), 1u);
    std::string key;
    for (const auto& [name, value] : requests[0].headers)
        if (name == "X-ONDRELL-APP-KEY") key = value;
    EXPECT_EQ(key, "czNjcmV0");  // base64 of the token
    // The token itself never reaches the log.
    for (const auto& [level, text] : log.appender->records())
        EXPECT_EQ(text.find("s3cret"), std::string::npos);
    ::unsetenv("SSL_CERT_FILE");
}

TEST(TarvikSenderCaptureFilter, AddressEntries) {
    struct Case {
        const char* entry;
        const char* term;  // "" when skipped
    };
    const Case cases[] = {
        {"10.0.0.1", "host 10.0.0.1"},
        {"10.1.*.*", "net 10.1.0.0 mask 255.255.0.0"},
        {"*.*.*.*", "net 0.0.0.0 mask 0.0.0.0"},
        {"10.0.0.0/8", "net 10.0.0.0/8"},
        {"0.0.0.0/0", "net 0.0.0.0/0"},
        {"fe80::1", "host fe80::1"},
        {"fe80::/10", "net fe80::/10"},
        {"2001:db8::/32", "net 2001:db8::/32"},
        {"300.1.1.1", ""},
        {"a.b.c", ""},
        {"12", ""},
        {"+1.2.3.4", ""},
        {"10.0.0.1/8", ""},  // host bits set: libpcap refuses it
        {"10.0.0.0/33", ""},
        {"10.0.0.0/", ""},
        {"10.1.*x.*", ""},
        {"fe80::1/10", ""},
        {"fe80::/129", ""},
        {"1.2.3.4 or host 5.6.7.8", ""},
        {"1.2.3.4/8 or tcp", ""},
        {"", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.entry);
        std::string term = "stale";
        const bool accepted = TarvikSender::parseIPAddress(c.entry, term);
        EXPECT_EQ(accepted, c.term[0] != '\0');
        if (!accepted) continue;
        EXPECT_EQ(term, c.term);
        EXPECT_TRUE(tcpdumpAccepts(term));
    }
}

TEST(TarvikSenderCaptureFilter, ListsFromTheApp) {
    config_app app;
    LogCapture log;
    ferrowind::Vocabulary vocabulary;
    TarvikSenderHTTPEventCollector sender(1, false);
    options o{{"OndrellAppLocation", "http://127.0.0.1:" + std::to_string(app.port)}};
    sender.setConfig(vocabulary, o.first());
    const std::string resource = "/en-us/custom/ondrell_app/captureipaddresses";
    struct Case {
        const char* json;
        const char* filter;  // nullptr: CaptureFilterConfigException, filter unchanged
    };
    const Case cases[] = {
        {R"([{"id": "whitelist", "ipAddresses": ["10.0.0.1", "10.1.*.*"]}, {"id": "blacklist"}])",
         "((host 10.0.0.1 or net 10.1.0.0 mask 255.255.0.0))"},
        {R"([{"id": "whitelist", "ipAddresses": []}, {"id": "blacklist", "ipAddresses": ["10.0.0.0/8"]}])",
         "(not (net 10.0.0.0/8))"},
        {R"([{"id": "whitelist", "ipAddresses": ["10.0.0.1", "300.1.1.1"]},
             {"id": "blacklist", "ipAddresses": ["10.0.0.0/8", "fe80::1"]}])",
         "((host 10.0.0.1) or not (net 10.0.0.0/8 or host fe80::1))"},
        {R"([{"id": "whitelist"}, {"id": "blacklist"}])", ""},
        {R"([{"id": "whitelist"}, {"id": "blacklist"}, {"id": "blacklist"}])", nullptr},
        {R"([{"id": "whitelist"}, {"id": "greylist"}])", nullptr},
        {R"([{"id": "whitelist", "ipAddresses": [1]}, {"id": "blacklist"}])", nullptr},
        {R"({"id": "whitelist"})", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.json);
        app.set(resource, c.json);
        std::string filter = "unchanged";
        if (c.filter == nullptr) {
            EXPECT_THROW(sender.updateCaptureFilterConfig(filter),
                         StreamSender::CaptureFilterConfigException);
            EXPECT_EQ(filter, "unchanged");
            continue;
        }
        sender.updateCaptureFilterConfig(filter);
        EXPECT_EQ(filter, c.filter);
        if (!filter.empty()) EXPECT_TRUE(tcpdumpAccepts(filter));
    }
    EXPECT_TRUE(
        log.appender->contains(log4cplus::WARN_LOG_LEVEL, "Skipping invalid capture address \"300.1.1.1\""));

    app.set(resource, "[]", 500);
    std::string filter = "unchanged";
    EXPECT_THROW_MESSAGE(
        sender.updateCaptureFilterConfig(filter), StreamSender::CaptureFilterConfigException,
        "Unable to update capture filter config (" + sender.getId() + "): " + resource + "/ status=500");
    // An empty body leaves the filter as it was.
    app.set(resource, "");
    sender.updateCaptureFilterConfig(filter);
    EXPECT_EQ(filter, "unchanged");
}

TEST(TarvikLogAppender, RecordsAsEvents) {
    const auto time = boost::posix_time::ptime(
        boost::gregorian::date(2023, 11, 14),
        boost::posix_time::time_duration(22, 13, 20) + boost::posix_time::microseconds(123456));
    EXPECT_EQ(TarvikLogAppender::makeLogEvent(time, 1, "h1", "WARN", "say \"hi\"\nbye"),
              R"({"index":"_internal","source":"stream","sourcetype":"stream:log","host":"h1",)"
              R"("time":1700000000.1229999065,"event":{"timestamp":"2023-11-14T22:13:20.123456Z",)"
              R"("agentMode":1,"level":"WARN","message":"say \"hi\"\nbye"}})");
    const auto whole = boost::posix_time::ptime(boost::gregorian::date(2023, 11, 14),
                                                boost::posix_time::time_duration(22, 13, 20));
    EXPECT_EQ(TarvikLogAppender::makeLogEvent(whole, 0, "h1", "INFO", "m"),
              R"({"timestamp":"2023-11-14T22:13:20Z","agentMode":0,"level":"INFO","message":"m"})");
    EXPECT_EQ(TarvikLogAppender::makeLogEvent(whole, 1, "", "INFO", "m"),
              R"({"index":"_internal","source":"stream","sourcetype":"stream:log","time":1700000000.0,)"
              R"("event":{"timestamp":"2023-11-14T22:13:20Z","agentMode":1,"level":"INFO","message":"m"}})");
}

TEST(TarvikLogAppender, KeepsTheFirst1025Records) {
    log4cplus::helpers::SharedObjectPtr<TarvikLogAppender> appender(new TarvikLogAppender(0, "h"));
    log4cplus::Logger logger = log4cplus::Logger::getInstance("test.TarvikLogAppender");
    logger.setLogLevel(log4cplus::INFO_LOG_LEVEL);
    logger.addAppender(log4cplus::SharedAppenderPtr(appender.get()));
    for (int i = 0; i < 2000; ++i) LOG4CPLUS_INFO(logger, "record " << i);
    logger.removeAppender(log4cplus::SharedAppenderPtr(appender.get()));
    const std::vector<std::string> records = appender->takeRecords();
    ASSERT_EQ(records.size(), 1025u);
    for (std::size_t i = 0; i < records.size(); ++i)
        EXPECT_NE(records[i].find("\"message\":\"record " + std::to_string(i) + "\""), std::string::npos);
    EXPECT_TRUE(appender->takeRecords().empty());
}
