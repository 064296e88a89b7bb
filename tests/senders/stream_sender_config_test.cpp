// A sender's XML settings, its configuration and statistics output, and the
// host facts.
#include <marrowfin/CaptureRunMode.hpp>
#include <marrowfin/senders/StreamSender.hpp>

#include "streams/support/StreamsFixture.hpp"
#include "support/config_app.hpp"

#include <expect_throw.hpp>

#include <ferrowind/YajlGen.hpp>
#include <ferrowind/YajlParser.hpp>

#include <gtest/gtest.h>
#include <sys/utsname.h>
#include <yajl/yajl_gen.h>

#include <set>
#include <sstream>

using ferrowind::StreamSender;

namespace {

// A sibling list of elements from (name, text) pairs; freed by the caller.
xmlNode* elements(const std::vector<std::pair<std::string, std::string>>& items) {
    xmlNode* first = nullptr;
    for (const auto& [name, text] : items) {
        xmlNode* node = xmlNewNode(nullptr, BAD_CAST name.c_str());
        xmlNodeSetContent(node, BAD_CAST text.c_str());
        if (first)
            xmlAddSibling(first, node);
        else
            first = node;
    }
    return first;
}

std::string generated(ferrowind::YajlGen& gen) {
    const unsigned char* buf = nullptr;
    std::size_t len = 0;
    yajl_gen_get_buf(gen.get(), &buf, &len);
    return std::string(reinterpret_cast<const char*>(buf), len);
}

// Keys of the top-level object, in order, with duplicates kept.
std::vector<std::string> topKeys(const std::string& json) {
    ferrowind::YajlParser parser(json);
    std::vector<std::string> keys;
    yajl_val root = parser.get();
    for (std::size_t i = 0; i < root->u.object.len; ++i) keys.emplace_back(root->u.object.keys[i]);
    return keys;
}

}  // namespace

TEST(StreamSenderConfig, ElementsAndTheirFallBacks) {
    const ferrowind::Vocabulary& vocab = streamtest::vocabulary();
    struct Case {
        bool tls;
        std::vector<std::pair<std::string, std::string>> items;
        std::string host;
        unsigned port;
        bool encrypted;
        bool startAllowed;
    } cases[] = {
        {false,
         {{"HttpHost", "plain.example"}, {"HttpsHost", "tls.example"}, {"HttpPort", "81"}},
         "plain.example",
         81,
         false,
         true},
        // The port fall-back follows the flag as it was before this call.
        {true,
         {{"Host", "h"}, {"Encrypted", "false"}, {"HttpsPort", "444"}, {"HttpPort", "81"}},
         "h",
         444,
         false,
         true},
        {false,
         {{"Host", "h"}, {"Port", "9"}, {"Encrypted", "TRUE"}, {"Running", "false"}},
         "h",
         9,
         false,
         false},
        {false, {{"Host", "h"}, {"EncryptConnections", "true"}, {"Running", "true"}}, "h", 8889, true, true},
        {false, {{"Host", "h"}, {"Port", ""}, {"Encrypted", ""}}, "h", 8889, false, true},  // empty counts as
                                                                                            // absent
    };
    for (const auto& c : cases) {
        StreamSender s(ferrowind::CAPTURE_RUN_MODE_OTHER, false, "orig", 8889, c.tls);
        xmlNode* config = elements(c.items);
        s.setConfig(vocab, config);
        xmlFreeNodeList(config);
        EXPECT_EQ(s.getHost(), c.host);
        EXPECT_EQ(s.getPort(), c.port);
        EXPECT_EQ(s.isEncrypted(), c.encrypted);
        EXPECT_EQ(s.isEnabled(), c.startAllowed);
    }

    // A TLS sender ignores HttpHost; with no host at all it refuses.
    StreamSender empty(ferrowind::CAPTURE_RUN_MODE_OTHER, false, "", 8889, true);
    xmlNode* config = elements({{"HttpHost", "plain.example"}});
    EXPECT_THROW_MESSAGE(empty.setConfig(vocab, config), StreamSender::EmptyHostException,
                         "StreamSender missing required Host parameter");
    xmlFreeNodeList(config);
    config = elements({{"Host", "h"}, {"Port", "70000"}});
    EXPECT_THROW(empty.setConfig(vocab, config), boost::bad_lexical_cast);
    xmlFreeNodeList(config);

    std::string filter;
    StreamSender f(ferrowind::CAPTURE_RUN_MODE_OTHER, false, "10.0.0.1", 8889, false);
    f.generateDefaultFilter(filter);
    EXPECT_EQ(filter, "not (host 10.0.0.1 and port 8889)");
    filter = "tcp";
    f.generateDefaultFilter(filter);
    EXPECT_EQ(filter, "tcp and not (host 10.0.0.1 and port 8889)");
}

TEST(StreamSenderConfig, StatisticsNameEachKeyOnceAndShowTheLastPing) {
    sender_test::config_app app;
    app.set("/ping", R"({"dateLastUpdated": "d1", "protocol": 2})", 500);
    ferrowind::ConfigManager manager("stats-test.xml");
    sender_test::temp_dir dir;
    manager.setDataDirectory(dir.path().string());
    StreamSender s(ferrowind::CAPTURE_RUN_MODE_OTHER, false, "127.0.0.1", app.port, false);
    s.setConfigManager(manager);
    s.updateConfigSource();
    s.setKey("secret");

    EXPECT_THROW(s.ping(), StreamSender::PingException);
    {
        ferrowind::YajlGen gen;
        s.emitStats(gen, true);
        const std::string json = generated(gen);
        EXPECT_NE(json.find(R"("lastErrorCode":-1,"lastErrorMsg":"/ping status=500")"), std::string::npos)
            << json;
        EXPECT_NE(json.find(R"("key":"")"), std::string::npos);  // never the key itself
        EXPECT_EQ(json.find("secret"), std::string::npos);
        EXPECT_EQ(json.find("requestsSent"), std::string::npos);  // stopped: no connection counters
    }

    app.set("/ping", R"({"dateLastUpdated": "d1", "protocol": 2})");
    EXPECT_FALSE(s.ping());
    s.start();
    ferrowind::YajlGen gen;
    s.emitStats(gen, true);
    const std::string json = generated(gen);
    const auto keys = topKeys(json);
    EXPECT_EQ(std::set<std::string>(keys.begin(), keys.end()).size(), keys.size()) << json;
    const std::vector<std::string> leading(keys.begin(), keys.begin() + 14);
    EXPECT_EQ(leading,
              (std::vector<std::string>{"id", "key", "name", "host", "port", "configTemplateName",
                                        "marrowfinId", "marrowfinGroups", "encrypted", "running",
                                        "dateLastUpdated", "numStreams", "numBytes", "lastErrorCode"}));
    for (const char* k :
         {"requestsSent", "requestsQueued", "numErrors", "openConnections", "busyConnections", "streams"})
        EXPECT_EQ(std::count(keys.begin(), keys.end(), k), 1) << k;
    EXPECT_EQ(json.find("lastErrorMsg"), std::string::npos);

    ferrowind::YajlGen config;
    s.emitConfig(config);
    const std::string configJson = generated(config);
    EXPECT_NE(configJson.find(R"("marrowfinGroups":["defaultgroup"])"), std::string::npos) << configJson;
    EXPECT_NE(configJson.find(R"("type":"stream"})"), std::string::npos) << configJson;

    std::ostringstream xml;
    s.writeStats(xml);
    EXPECT_EQ(
        xml.str().rfind("<Running>true</Running>\n<LastUpdated></LastUpdated>\n<NumStreams>0</NumStreams>\n"
                        "<NumBytes>0</NumBytes>\n",
                        0),
        0u)
        << xml.str();
    s.stop();
    std::ostringstream stopped;
    s.writeStats(stopped);
    EXPECT_EQ(stopped.str(),
              "<Running>false</Running>\n<LastUpdated></LastUpdated>\n<NumStreams>0</NumStreams>\n"
              "<NumBytes>0</NumBytes>\n");
}

TEST(StreamSenderConfig, HostFacts) {
    utsname info{};
    ASSERT_EQ(uname(&info), 0);
    const std::string machine = info.machine;
    const std::string expected = machine == "x86_64" ? "x86_64" : machine == "i686" ? "x86" : "unknown";
    EXPECT_EQ(ferrowind::Utilities::getMachineType(), expected);
    EXPECT_EQ(ferrowind::Utilities::getOSName(), "Linux");
    EXPECT_FALSE(ferrowind::Utilities::getHostName("http").empty());
    EXPECT_NE(ferrowind::Utilities::getIPV4Address("http"), "127.0.0.1");
    EXPECT_NE(ferrowind::Utilities::getIPV6Address("http"), "::1");
}
