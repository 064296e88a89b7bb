// The controller's reload: a sender pulls streams from a configuration
// application on loopback, and the capture reactor's and protocol plugin's
// configuration follow what the streams use.
#include "app/support/AgentLayout.hpp"
#include "app/support/ConfigApp.hpp"
#include "core/support/LogCapture.hpp"

#include <marrowfin/CaptureServer.hpp>

#include <ferrowind/YajlGen.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

using ferrowind::capture::CaptureServer;
using ferrowind::capture::StreamServerConfig;

namespace {

bool waitUntil(const std::function<bool()>& done) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done()) {
        if (std::chrono::steady_clock::now() > limit) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

std::string statsJson(const CaptureServer& server) {
    ferrowind::YajlGen gen;
    ferrowind::YajlGen::validateStatus(gen.mapOpen());
    server.emitStats(gen, true);
    ferrowind::YajlGen::validateStatus(gen.mapClose());
    const unsigned char* buf = nullptr;
    std::size_t len = 0;
    yajl_gen_get_buf(gen.get(), &buf, &len);
    return std::string(reinterpret_cast<const char*>(buf), len);
}

std::size_t countLines(const testsupport::LogCapture& log, const std::string& text) {
    std::size_t n = 0;
    for (const std::string& line : log.lines()) n += has(line, text) ? 1 : 0;
    return n;
}

// Logged when a tick's reload is done.
const char* const RELOADED = "Done pinging stream senders (config was updated)";

bool netflowRunning(const CaptureServer& server) {
    return has(statsJson(server), R"("netflow":{"id":"NetflowManager","running":true)");
}

struct ReloadHarness {
    explicit ReloadHarness(const std::string& conf, const std::vector<std::string>& pcapFiles = {}) {
        layout.localConf("pingInterval = 1\n" + conf);
        server = std::make_unique<CaptureServer>(layout.defaultDir(), false, false);
        StreamServerConfig target;
        EXPECT_TRUE(target.parse("127.0.0.1:" + std::to_string(app.port())));
        server->m_stream_servers.push_back(target);
        server->m_pcap_files = pcapFiles;
    }
    std::string filterTerm() const {
        return "not (host 127.0.0.1 and port " + std::to_string(app.port()) + ")";
    }

    mftest::AgentLayout layout;
    mftest::ConfigApp app;
    std::unique_ptr<CaptureServer> server;
};

const std::string BYTES_FIELD = R"({"name": "bytes", "term": "flow.bytes"})";

}  // namespace

TEST(CaptureServerReload, ConfiguredCaptureAndDefaultExtractionsFollowTheStreams) {
    ReloadHarness h(
        "marrowfincapture.0.interface = lo\nmarrowfincapture.0.filter = port 80\n"
        "marrowfincapture.1.interface = lo\nmarrowfincapture.1.captureThreads = 2\n");
    h.app.setStreams("[" + mftest::eventStreamJson("s1", "flow.tcp-event", BYTES_FIELD) + "]");
    testsupport::LogCapture log("stream.CaptureServer");
    h.server->configure();
    EXPECT_EQ(h.server->getSnifferConfig(), "");
    h.server->start();  // its first tick pings and reloads

    const std::string sniffer = h.server->getSnifferConfig();
    EXPECT_TRUE(has(sniffer, "<Workspace>Capture</Workspace>")) << sniffer;
    EXPECT_TRUE(has(sniffer, "<Plugin>SnifferReactor</Plugin>")) << sniffer;
    EXPECT_TRUE(has(sniffer, "<GenerateFlowEvents>true</GenerateFlowEvents>")) << sniffer;
    EXPECT_TRUE(has(sniffer, "<AnalyzeRawSSL>true</AnalyzeRawSSL>")) << sniffer;
    // Each configured capture keeps its own filter and leaves out the sender's traffic.
    EXPECT_TRUE(has(sniffer, "<Filter>(port 80) and " + h.filterTerm() + "</Filter>")) << sniffer;
    EXPECT_TRUE(has(sniffer, "<Interface>lo</Interface>\n    <Filter>" + h.filterTerm() + "</Filter>") ||
                has(sniffer, "<Interface>lo</Interface><Filter>" + h.filterTerm() + "</Filter>"))
        << sniffer;
    EXPECT_TRUE(has(sniffer, "<CaptureThreads>2</CaptureThreads>")) << sniffer;
    EXPECT_TRUE(log.contains("Starting data capture"));

    std::string protocol = h.server->getProtocolConfig();
    for (const char* part :
         {R"(<Extract term="http.host">)", "<Name>User-Agent</Name>", R"(<Extract term="http.set-cookie">)",
          "<Source>sc-header</Source>", R"(<Extract term="http.page-title">)", "<MaxSize>10240</MaxSize>"})
        EXPECT_TRUE(has(protocol, part)) << part << "\n" << protocol;
    EXPECT_FALSE(has(protocol, R"(term="http.cs-content")")) << protocol;

    // A stream that uses the request content and the host name: the next
    // ping reloads and the content extraction appears.
    h.app.setStreams("[" +
                     mftest::eventStreamJson("s2", "flow.udp-event",
                                             R"({"name": "c", "term": "http.cs-content"},)"
                                             R"({"name": "h", "term": "flow.hostname"})") +
                     "]");
    h.app.setDate("2");
    ASSERT_TRUE(waitUntil([&] { return has(h.server->getProtocolConfig(), R"(term="http.cs-content")"); }));
    protocol = h.server->getProtocolConfig();
    EXPECT_TRUE(has(protocol, "<Source>cs-content</Source>")) << protocol;
    EXPECT_FALSE(has(protocol, R"(<Extract term="http.sc-content">)")) << protocol;

    // No stream left: capture stops.
    h.app.setStreams("[]");
    h.app.setDate("3");
    ASSERT_TRUE(waitUntil([&] { return log.contains("No streams are configured"); }));
}

// "protocol = http" picks the standalone HTTP decoder: capture is TCP only and raw SSL is not
// analysed; the decoder takes the default extractions (the page title among them); any other
// value keeps the layer-3 chain.
TEST(CaptureServerReload, ProtocolKeyPicksTheHttpDecoderAndItsCaptureRestrictions) {
    struct Case {
        std::string value, type;
        bool http;
    };
    const Case cases[] = {{"http", "HTTPProtocol", true},
                          {"HTTPProtocol", "HTTPProtocol", true},
                          {"dpi", "L3ProtocolProxy", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        ReloadHarness h("protocol = " + c.value +
                        "\nmarrowfincapture.0.interface = lo\nmarrowfincapture.0.filter = port 80\n");
        h.app.setStreams(
            "[" + mftest::eventStreamJson("s1", "http.event", R"({"name": "t", "term": "http.page-title"})") +
            "]");
        testsupport::LogCapture log("stream.CaptureServer");
        h.server->configure();
        EXPECT_EQ(c.type, h.server->getProtocolType());
        h.server->start();
        ASSERT_TRUE(waitUntil([&] { return !h.server->getSnifferConfig().empty(); }));
        const std::string sniffer = h.server->getSnifferConfig();
        const std::string filter =
            "<Filter>(port 80) and " + std::string(c.http ? "tcp and " : "") + h.filterTerm() + "</Filter>";
        EXPECT_TRUE(has(sniffer, filter)) << sniffer;
        EXPECT_TRUE(has(
            sniffer, c.http ? "<AnalyzeRawSSL>false</AnalyzeRawSSL>" : "<AnalyzeRawSSL>true</AnalyzeRawSSL>"))
            << sniffer;
        EXPECT_TRUE(has(h.server->getProtocolConfig(), R"(<Extract term="http.page-title">)"));
        EXPECT_FALSE(log.contains("Failed")) << log.lines().size();
        // The decoder's counters are in the statistics while it is the protocol plugin.
        EXPECT_EQ(c.http, has(statsJson(*h.server), R"("httpDecoder":{"regexFailures":)"));
    }
}

TEST(CaptureServerReload, CaptureIsReconfiguredOnlyWhenItsTextChanges) {
    // A filter nothing on loopback matches: other tests' traffic stays out.
    ReloadHarness h("marrowfincapture.0.interface = lo\nmarrowfincapture.0.filter = ether proto 0x88b5\n");
    h.app.setStreams("[" + mftest::eventStreamJson("s1", "flow.tcp-event", BYTES_FIELD) + "]");
    testsupport::LogCapture log("stream.CaptureServer");
    testsupport::LogCapture reactorLog("stream.SnifferReactor");
    const auto reloads = [&] { return countLines(log, RELOADED); };
    const auto restarts = [&] { return countLines(reactorLog, "Stopping network capture"); };
    h.server->configure();
    h.server->start();
    ASSERT_TRUE(waitUntil([&] { return reloads() == 1; }));
    const std::string first = h.server->getSnifferConfig();
    EXPECT_EQ(restarts(), 0u);

    // Another stream of the same terms: a reload, the same capture text, no restart.
    h.app.setStreams("[" + mftest::eventStreamJson("s2", "flow.tcp-event", BYTES_FIELD) + "]");
    h.app.setDate("2");
    ASSERT_TRUE(waitUntil([&] { return reloads() == 2; }));
    EXPECT_EQ(h.server->getSnifferConfig(), first);
    EXPECT_EQ(restarts(), 0u);

    // No flow events wanted any more: a new text, applied to the running capture.
    h.app.setStreams("[" + mftest::eventStreamJson("s3", "dns.event", BYTES_FIELD) + "]");
    h.app.setDate("3");
    ASSERT_TRUE(waitUntil([&] { return reloads() == 3; }));
    EXPECT_TRUE(has(h.server->getSnifferConfig(), "<GenerateFlowEvents>false</GenerateFlowEvents>"))
        << h.server->getSnifferConfig();
    EXPECT_EQ(restarts(), 1u);
}

TEST(CaptureServerReload, ConfiguredExtractionReplacesTheDefaultOne) {
    ReloadHarness h("marrowfincapture.0.interface = lo\n");
    // A document element the flat keys do not make: written straight into the root.
    h.app.setStreams("[" + mftest::eventStreamJson("s1", "flow.tcp-event", BYTES_FIELD) + "]");
    h.server->configure();
    xmlNode* extract =
        xmlNewChild(h.server->getConfigNode(), nullptr, reinterpret_cast<const xmlChar*>("Extract"), nullptr);
    xmlNewProp(extract, reinterpret_cast<const xmlChar*>("term"),
               reinterpret_cast<const xmlChar*>("http.host"));
    xmlNewTextChild(extract, nullptr, reinterpret_cast<const xmlChar*>("Source"),
                    reinterpret_cast<const xmlChar*>("cs-header"));
    xmlNewTextChild(extract, nullptr, reinterpret_cast<const xmlChar*>("Name"),
                    reinterpret_cast<const xmlChar*>("X-Forwarded-Host"));
    h.server->start();
    const std::string protocol = h.server->getProtocolConfig();
    EXPECT_TRUE(has(protocol, "<Name>X-Forwarded-Host</Name>")) << protocol;
    EXPECT_FALSE(has(protocol, "<Name>Host</Name>")) << protocol;
    EXPECT_TRUE(has(protocol, "<Name>Referer</Name>")) << protocol;
}

TEST(CaptureServerReload, OfflineInputReplacesConfiguredCaptures) {
    const std::string file = std::string(MF_SOURCE_DIR) + "/tests/sniffer/captures/rst-client.pcap";
    mftest::TempDir pcaps;
    const std::string dir = pcaps.mkdir("in");
    std::filesystem::copy_file(file, dir + "/rst-client.pcap");
    struct Case {
        std::vector<std::string> files, dirs;
        std::string log;
        std::vector<std::string> present, absent;
    };
    const Case cases[] = {
        {{file},
         {},
         "Configuring offline capture with pcap file " + file,
         {"<Interface>" + file + "</Interface>", "<Repeat>true</Repeat>"},
         {"<AfterIngest>"}},
        {{},
         {dir},
         "Configuring offline capture with pcap directory " + dir,
         {"<Interface>" + dir + "</Interface>", "<AfterIngest>ignore</AfterIngest>"},
         {"<Repeat>"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.log);
        ReloadHarness h("marrowfincapture.0.interface = lo\nmarrowfincapture.0.reassembleIP = true\n",
                        c.files);
        h.server->m_pcap_dirs = c.dirs;
        h.server->m_repeat = true;            // for files only
        h.server->m_after_ingest = "ignore";  // for directories only
        h.app.setStreams("[" + mftest::eventStreamJson("s1", "flow.tcp-event", BYTES_FIELD) + "]");
        testsupport::LogCapture log("stream.CaptureServer");
        h.server->configure();
        h.server->start();
        const std::string sniffer = h.server->getSnifferConfig();
        EXPECT_TRUE(has(sniffer, "<Offline>true</Offline>")) << sniffer;
        EXPECT_TRUE(has(sniffer, "<ReassembleIP>true</ReassembleIP>")) << sniffer;
        EXPECT_FALSE(has(sniffer, "<Interface>lo</Interface>")) << sniffer;
        for (const std::string& part : c.present) EXPECT_TRUE(has(sniffer, part)) << part << "\n" << sniffer;
        for (const std::string& part : c.absent) EXPECT_FALSE(has(sniffer, part)) << part << "\n" << sniffer;
        EXPECT_TRUE(log.contains(c.log));
    }
}

TEST(CaptureServerReload, StatisticsNameHostSendersCaptureAndNetflow) {
    ReloadHarness h("marrowfincapture.0.interface = lo\n");
    h.server->configure();
    ferrowind::YajlGen gen;
    ferrowind::YajlGen::validateStatus(gen.mapOpen());
    h.server->emitStats(gen, true);
    ferrowind::YajlGen::validateStatus(gen.mapClose());
    const unsigned char* buf = nullptr;
    std::size_t len = 0;
    yajl_gen_get_buf(gen.get(), &buf, &len);
    const std::string json(reinterpret_cast<const char*>(buf), len);
    std::size_t at = 0;
    for (const char* key :
         {"\"osName\":\"Linux\"", "\"systemType\"", "\"versionNumber\":\"8.1.1\"", "\"ipAddress\"",
          "\"senders\":[{", "\"sniffer\":{\"id\"", "\"dpi\":{\"protocols\":[", "\"netflow\":{"}) {
        const std::size_t found = json.find(key, at);
        ASSERT_NE(found, std::string::npos) << key << " in " << json;
        at = found;
    }
}

TEST(CaptureServerReload, WithoutConfiguredCapturesEveryInterfaceOrNoneForNetflow) {
    struct Case {
        std::string conf;
        std::vector<std::string> present, absent;
        std::string log;
    };
    const std::string exclusion = "not (host 127.0.0.1 and port ";
    const Case cases[] = {
        // Without configured captures, one capture on every interface with the default filter.
        {"", {"<Capture><Filter>" + exclusion}, {"<Interface>"}, ""},
        // NetFlow receivers and no captures: no packet capture at all.
        {"netflowReceiver.0.port = " + std::to_string(mftest::freePort()) +
             "\nnetflowReceiver.0.ip = 127.0.0.1\n",
         {"<AnalyzeRawSSL>true</AnalyzeRawSSL>"},
         {"<Capture>"},
         "Netflow receiver configuration defined; disabling default automatic promiscuous mode packet "
         "capture"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.conf);
        ReloadHarness h(c.conf);
        h.app.setStreams("[" + mftest::eventStreamJson("s1", "flow.tcp-event", BYTES_FIELD) + "]");
        testsupport::LogCapture log("stream.CaptureServer");
        h.server->configure();
        try {
            h.server->start();
        } catch (const std::exception&) {
            // Capture on every interface may be refused here; the configuration is built first.
        }
        const std::string sniffer = h.server->getSnifferConfig();
        for (const std::string& part : c.present) EXPECT_TRUE(has(sniffer, part)) << part << "\n" << sniffer;
        for (const std::string& part : c.absent) EXPECT_FALSE(has(sniffer, part)) << part << "\n" << sniffer;
        if (!c.log.empty()) EXPECT_TRUE(log.contains(c.log));
    }
}

TEST(CaptureServerReload, NetflowCollectionFollowsItsTermsAndReceivers) {
    ReloadHarness h("netflowReceiver.0.port = " + std::to_string(mftest::freePort()) +
                    "\nnetflowReceiver.0.ip = 127.0.0.1\nnetflowReceiver.0.decoder = netflow\n");
    h.app.setStreams("[" + mftest::eventStreamJson("s1", "flow.tcp-event", BYTES_FIELD) + "]");
    testsupport::LogCapture log("stream.CaptureServer");
    h.server->configure();
    h.server->start();
    // The first reload applies the receivers even though no stream asks for
    // NetFlow events: the text differs from the empty one applied before.
    EXPECT_TRUE(netflowRunning(*h.server)) << statsJson(*h.server);

    // Each step waits until the reload of the new date is done: the sender
    // shows its date before the reload (which restarts the receivers) ends.
    auto reload = [&](const std::string& eventType, const std::string& date) {
        const std::size_t before = countLines(log, RELOADED);
        h.app.setStreams("[" + mftest::eventStreamJson("s", eventType, BYTES_FIELD) + "]");
        h.app.setDate(date);
        return waitUntil([&] { return countLines(log, RELOADED) > before; });
    };
    // The same NetFlow text with its terms no longer used stops collection;
    // using them again starts it.
    ASSERT_TRUE(reload("netflow.event", "2"));
    EXPECT_TRUE(netflowRunning(*h.server));
    ASSERT_TRUE(reload("flow.tcp-event", "3"));
    EXPECT_FALSE(netflowRunning(*h.server));
    ASSERT_TRUE(reload("sflow.event", "4"));
    EXPECT_TRUE(netflowRunning(*h.server));
}

TEST(CaptureServerReload, PacketStreamsAreOfferedForSavingOnlyWithAFileStore) {
    const std::string packetStream =
        R"({"id": "p1", "isPacketStream": true, "streamType": "event", "latestEnableTime": 1000,)"
        R"( "maxPacketsCaptured": 10,)"
        R"( "extras": {"eventType": "flow.tcp-event", "max": 1, "interval": 1}, "fields": [)" +
        BYTES_FIELD + "]}";
    for (const bool store : {true, false}) {
        SCOPED_TRACE(store ? "file store" : "no file store");
        mftest::TempDir pcaps;
        const unsigned int port = mftest::freePort();
        ReloadHarness h("marrowfincapture.0.interface = lo\nport = " + std::to_string(port) + "\n" +
                        (store ? "fileServerMountPoint = " + pcaps.path().string() + "\nfileServerId = f1\n"
                               : std::string()));
        h.app.setStreams("[" + packetStream + "," +
                         mftest::eventStreamJson("s1", "flow.tcp-event", BYTES_FIELD) + "]");
        testsupport::LogCapture log("stream.CaptureServer");
        h.server->configure();
        EXPECT_TRUE(h.server->getLastUpdated().is_not_a_date_time());
        h.server->start();
        EXPECT_FALSE(h.server->getLastUpdated().is_not_a_date_time());

        const auto get = [&](const std::string& path) {
            return mftest::httpExchange(port,
                                        "GET " + path + " HTTP/1.0\r\nAccept: application/json\r\n\r\n");
        };
        const std::string listed = get("/streams");
        EXPECT_EQ(
            has(listed,
                R"({"isPacketStream":true,"latestEnableTime":1000,"maxPacketsCaptured":10,"onlySavePcap":true,"id":"p1")"),
            store)
            << listed;
        EXPECT_FALSE(has(listed, R"("id":"s1")")) << listed;
        EXPECT_EQ(log.contains("Packet stream is enabled but file mount point information is not set"),
                  !store);
        if (!store) continue;

        // Pings that find nothing changed leave the service's date alone.
        const auto dateOf = [](const std::string& answer) {
            return answer.substr(answer.find("dateLastUpdated"));
        };
        const std::string date = dateOf(get("/streams/ping"));
        const auto updated = h.server->getLastUpdated();
        const std::size_t pings = h.app.pings();
        ASSERT_TRUE(waitUntil([&] { return h.app.pings() >= pings + 2; }));
        EXPECT_EQ(dateOf(get("/streams/ping")), date);
        EXPECT_EQ(h.server->getLastUpdated(), updated);

        // A new configuration without the packet stream takes its copy away.
        h.app.setStreams("[" + mftest::eventStreamJson("s1", "flow.tcp-event", BYTES_FIELD) + "]");
        h.app.setDate("2");
        ASSERT_TRUE(waitUntil([&] { return !has(get("/streams"), "isPacketStream"); }));
        EXPECT_NE(dateOf(get("/streams/ping")), date);
        EXPECT_GT(h.server->getLastUpdated(), updated);
    }
}
