// The controller built on a real installation directory, with the stand-in
// components registered as the programs register them.
#include "app/support/AgentLayout.hpp"
#include "app/support/ConfigApp.hpp"
#include "app/support/TestFiles.hpp"

#include <marrowfin/CaptureServer.hpp>

#include <dozi/http/request.hpp>

#include <expect_throw.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>
#include <utility>
#include <vector>

namespace fs = std::filesystem;
using ferrowind::capture::CaptureServer;
using ferrowind::capture::StreamServerConfig;
using mftest::AgentLayout;

namespace {

std::string messageOf(const std::function<void()>& f) {
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "(no exception)";
}

StreamServerConfig serverArg(const std::string& arg) {
    StreamServerConfig config;
    EXPECT_TRUE(config.parse(arg));
    return config;
}

}  // namespace

TEST(CaptureServerConstruction, DefaultDirectoryIsMadeAbsoluteAndNormal) {
    AgentLayout layout;
    const std::string expected = layout.defaultDir();
    for (const std::string& given : {expected, expected + "/", layout.root() + "/ui/../default"}) {
        CaptureServer server(given, false, false);
        EXPECT_EQ(server.getDefaultConfigDirectory(), expected);
        EXPECT_EQ(server.getConfigFile(), expected + "/placeholder");
        EXPECT_EQ(server.GetKeyStoreFilename(), layout.root() + "/local/keystore.db");
    }
    const fs::path before = fs::current_path();
    fs::current_path(layout.root());
    EXPECT_EQ(CaptureServer("default", false, false).getDefaultConfigDirectory(), expected);
    fs::current_path(before);

    EXPECT_EQ(messageOf([&] { CaptureServer(layout.root() + "/default/marrowfin.conf/", false, false); }),
              "Specified default config directory doesn't exist or isn't a directory: " + layout.root() +
                  "/default/marrowfin.conf");
    EXPECT_EQ(messageOf([&] { CaptureServer(layout.root() + "/missing/../nowhere", false, false); }),
              "Specified default config directory doesn't exist or isn't a directory: " + layout.root() +
                  "/nowhere");
}

TEST(CaptureServerConstruction, RunModeAndScriptsDirectory) {
    AgentLayout layout;
    struct Case {
        bool independent, modularInput;
        ferrowind::CaptureRunMode mode;
        std::string scripts;
    };
    for (const Case& c :
         {Case{true, true, ferrowind::CAPTURE_RUN_MODE_INDEPENDENT_AGENT, layout.root() + "/scripts"},
          Case{false, true, ferrowind::CAPTURE_RUN_MODE_MODULAR_INPUT, layout.root()},
          Case{false, false, ferrowind::CAPTURE_RUN_MODE_OTHER, layout.root()}}) {
        CaptureServer server(layout.defaultDir(), c.independent, c.modularInput);
        EXPECT_EQ(server.getRunMode(), c.mode);
        EXPECT_EQ(server.getScriptsDirectory(), c.scripts);
    }
}

TEST(CaptureServerConfigure, PortAndSendersFollowTheConfiguration) {
    AgentLayout layout("[marrowfin]\n");
    // Each sender pings its server while it is built.
    mftest::ConfigApp web01, web02;
    const std::string first = "127.0.0.1:" + std::to_string(web01.port());
    const std::string second = "127.0.0.1:" + std::to_string(web02.port());
    struct Case {
        std::string conf;
        std::vector<std::string> servers;
        bool pcap;
        std::uint32_t port;
        std::size_t senders;
    };
    const Case cases[] = {
        {"", {}, false, 0, 0},
        {"port = 8890\n", {first}, true, 8890, 1},
        {"port = 65535\n", {first, second}, false, 65535, 2},
        {"port = 0\n", {second}, true, 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.conf);
        layout.localConf(c.conf);
        CaptureServer server(layout.defaultDir(), false, false);
        for (const std::string& s : c.servers) server.m_stream_servers.push_back(serverArg(s));
        if (c.pcap) server.m_pcap_files.push_back(std::string(MF_SOURCE_DIR) + "/tests/captures/dns.pcap");
        server.configure();
        EXPECT_EQ(server.m_port, c.port);
        EXPECT_EQ(server.getProtocolType(), "L3ProtocolProxy");
        EXPECT_EQ(server.getSenderCount(), c.senders);
        EXPECT_TRUE(fs::is_directory(layout.root() + "/data"));
    }
    EXPECT_GE(web01.pings(), 2u);
}

TEST(CaptureServerConfigure, AnUnreadableCaptureFileStopsTheStart) {
    AgentLayout layout("[marrowfin]\n");
    const std::string empty = layout.root() + "/empty.pcap", text = layout.root() + "/text.pcap";
    std::ofstream(empty).flush();
    std::ofstream(text) << "not a capture\n";
    for (const auto& [file, reason] : std::vector<std::pair<std::string, std::string>>{
             {empty, "truncated dump file; tried to read 4 file header bytes, only got 0"},
             {text, "unknown file format (neither pcap nor pcapng)"},
             {layout.root(),
              "it is a directory; read the pcap files in it with --pcapdir " + layout.root()}}) {
        CaptureServer server(layout.defaultDir(), false, false);
        server.m_pcap_files.push_back(file);
        EXPECT_THROW_MESSAGE(server.configure(), CaptureServer::UnreadableCaptureException,
                             "Unable to read pcap file " + file + ": " + reason);
    }
}

// The vocabularies are read while the options and senders are set up: a
// vocabulary file that cannot be read is still the error a start reports,
// ahead of any a later option or sender would raise.
TEST(CaptureServerConfigure, AnUnreadableVocabularyIsTheErrorReported) {
    AgentLayout layout("[marrowfin]\n");
    const std::string broken = layout.defaultDir() + "/vocabularies/broken.xml";
    std::ofstream(broken) << "<FwConfig version=\"8.1.0\"><Vocabulary";
    mftest::ConfigApp web;
    struct Case {
        std::string conf;
        bool independent;
        std::vector<std::string> servers;
    };
    const Case cases[] = {
        {"port = 0\n", false, {}},
        {"port = 70000\n", false, {}},
        {"port = 0\n", false, {"127.0.0.1:" + std::to_string(web.port())}},
        {"port = 0\nondrell_app_location = https://apphost:8000\n", true, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.conf);
        layout.localConf(c.conf);
        CaptureServer server(layout.defaultDir(), c.independent, false);
        for (const std::string& s : c.servers) server.m_stream_servers.push_back(serverArg(s));
        server.m_pcap_files.push_back(std::string(MF_SOURCE_DIR) + "/tests/captures/dns.pcap");
        EXPECT_THROW_MESSAGE(server.configure(), ferrowind::ConfigManager::ReadConfigException,
                             "Unable to read config file: " + broken);
    }
}

TEST(CaptureServerConfigure, RunsOnce) {
    AgentLayout layout;
    layout.localConf("port = 8890\nondrell_app_location = https://apphost:8000\n");
    CaptureServer server(layout.defaultDir(), true, false);
    server.configure();
    EXPECT_EQ(server.getSenderCount(), 1u);  // the independent agent's sender
    layout.localConf("port = 9999\nuiDirectory = /nonexistent\n");
    server.configure();
    EXPECT_EQ(server.m_port, 8890u);
}

TEST(CaptureServerHttp, PathBranches) {
    struct Case {
        std::string path;
        std::size_t first;
        bool ok;
        std::vector<std::string> branches;
    };
    const Case cases[] = {
        {"/senders", 2, true, {}},
        {"/senders/", 2, true, {}},
        {"/senders/abc/streams", 2, true, {"abc", "streams"}},
        {"/senders//streams", 2, true, {"", "streams"}},
        {"/senders/abc/", 2, true, {"abc"}},
        {"/query/sniffer/info", 1, true, {"query", "sniffer", "info"}},
        {"/config", 3, false, {}},
    };
    for (const Case& c : cases) {
        auto request = std::make_shared<dozi::http::request>(c.path);
        std::vector<std::string> branches{"kept"};
        EXPECT_EQ(CaptureServer::getPathBranches(request, branches, c.first), c.ok) << c.path;
        std::vector<std::string> expected{"kept"};
        expected.insert(expected.end(), c.branches.begin(), c.branches.end());
        EXPECT_EQ(branches, expected) << c.path;
    }
}

TEST(CaptureServerStart, StartsOnceAndStopsWithTheTimerWaiting) {
    AgentLayout layout;
    const unsigned int port = mftest::freePort();
    layout.localConf("port = " + std::to_string(port) + "\n");
    {
        CaptureServer server(layout.defaultDir(), false, false);
        server.configure();
        server.start();
        server.start();
        EXPECT_EQ(server.m_web_status, 0);
        const std::string answer = mftest::httpExchange(port, "GET /config HTTP/1.0\r\n\r\n");
        EXPECT_NE(answer.find("<ModularInputMode>false</ModularInputMode>"), std::string::npos) << answer;
        // Let the sender timer go round and wait for its next cycle.
        std::this_thread::sleep_for(std::chrono::milliseconds(600));
    }
    // The destructor returned, and the port is free again.
    EXPECT_EQ(mftest::httpExchange(port, "GET /config HTTP/1.0\r\n\r\n"), "");
}

TEST(CaptureServerStart, PortInUseLeavesTheControllerRunningWithoutInterface) {
    AgentLayout layout;
    const unsigned int port = mftest::freePort();
    layout.localConf("port = " + std::to_string(port) + "\n");
    CaptureServer first(layout.defaultDir(), false, false);
    first.configure();
    first.start();
    CaptureServer second(layout.defaultDir(), false, false);
    second.configure();
    second.start();
    EXPECT_EQ(first.m_web_status, 0);
    EXPECT_EQ(second.m_web_status, -1);
}

TEST(CaptureServerSenderControl, RunningOptionIsSavedAndTheSenderStartsAndStops) {
    AgentLayout layout;
    mftest::ConfigApp app;
    app.setStreams("[" + mftest::eventStreamJson("s1", "flow.tcp-event") + "]");
    CaptureServer server(layout.defaultDir(), false, false);
    server.configure();
    auto sender = std::make_shared<ferrowind::capture::components::StreamSender>(
        ferrowind::CAPTURE_RUN_MODE_OTHER, false, "127.0.0.1", app.port(), false);
    sender->setConfigManager(server);
    sender->updateConfigSource();
    sender->setEnabled(false);
    xmlNode* element = xmlNewChild(xmlDocGetRootElement(server.getConfigDoc()), nullptr,
                                   reinterpret_cast<const xmlChar*>("StreamSender"), nullptr);
    const auto saved = [&] { return mftest::readFile(server.getConfigFile()); };

    // An option that cannot be set stops the start before anything happens.
    xmlNode* text = xmlNewText(reinterpret_cast<const xmlChar*>("not an element"));
    EXPECT_EQ(messageOf([&] { server.startStreamSender(sender, text); }),
              "Unable to update configuration.  Element name: Running");
    xmlFreeNode(text);
    EXPECT_FALSE(sender->isRunning());
    EXPECT_FALSE(fs::exists(server.getConfigFile()));

    server.startStreamSender(sender, element);
    EXPECT_TRUE(sender->isRunning());
    EXPECT_TRUE(sender->isEnabled());
    EXPECT_EQ(sender->getStreams().size(), 1u);  // its configuration was pulled first
    EXPECT_NE(saved().find("<StreamSender>\n    <Running>true</Running>\n  </StreamSender>"),
              std::string::npos)
        << saved();
    // A running sender is left as it is, and so is the file.
    const auto written = fs::last_write_time(server.getConfigFile());
    server.startStreamSender(sender, element);
    EXPECT_EQ(fs::last_write_time(server.getConfigFile()), written);

    server.stopStreamSender(sender, element);
    EXPECT_FALSE(sender->isRunning());
    EXPECT_FALSE(sender->isEnabled());
    EXPECT_NE(saved().find("<StreamSender>\n    <Running>false</Running>\n  </StreamSender>"),
              std::string::npos)
        << saved();
    EXPECT_TRUE(fs::exists(server.getConfigFile() + ".bak"));

    // Without an element only the sender changes.
    server.startStreamSender(sender, nullptr);
    EXPECT_TRUE(sender->isRunning());
    EXPECT_NE(saved().find("<Running>false</Running>"), std::string::npos);
    server.stopStreamSender(sender, nullptr);
    EXPECT_FALSE(sender->isRunning());
}
