// The controller's web threads, sender timer and shutdown running together.
#include "app/support/AgentLayout.hpp"
#include "app/support/ConfigApp.hpp"
#include "streams/support/StreamsFixture.hpp"

#include <marrowfin/CaptureServer.hpp>

#include <ferrowind/EventStream.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using ferrowind::capture::CaptureServer;

TEST(CaptureServerThreads, RequestsDuringShutdownNeitherHangNorRace) {
    mftest::AgentLayout layout;
    const unsigned int port = mftest::freePort();
    layout.localConf("port = " + std::to_string(port) + "\n");
    auto server = std::make_unique<CaptureServer>(layout.defaultDir(), false, false);
    server->configure();
    server->start();

    std::atomic<bool> stop{false};
    std::atomic<int> answered{0};
    std::vector<std::thread> clients;
    const char* requests[] = {"GET /config HTTP/1.0\r\n\r\n",
                              "POST /login HTTP/1.0\r\nContent-Length: 0\r\n\r\n",
                              "GET /keystore HTTP/1.0\r\n\r\n", "GET /query/sniffer HTTP/1.0\r\n\r\n"};
    for (const char* request : requests) {
        clients.emplace_back([&, request] {
            // Bounded: the loop ends after the controller is gone or 2000 requests.
            for (int i = 0; i < 2000 && !stop.load(); ++i) {
                if (!mftest::httpExchange(port, request).empty()) answered.fetch_add(1);
            }
        });
    }
    // A login then a key-store request with its session, as a browser does.
    clients.emplace_back([&] {
        for (int i = 0; i < 500 && !stop.load(); ++i) {
            const std::string login = mftest::httpExchange(port, "POST /login HTTP/1.0\r\n\r\n");
            const std::size_t at = login.find("dozi_session_id=\"");
            if (at == std::string::npos) continue;
            const std::string session = login.substr(at + 17, 64);
            const std::string keys = mftest::httpExchange(
                port, "GET /keystore HTTP/1.0\r\nCookie: dozi_session_id=" + session + "\r\n\r\n");
            if (keys.rfind("HTTP/1.0 200", 0) == 0 || keys.rfind("HTTP/1.1 200", 0) == 0)
                answered.fetch_add(1);
        }
    });

    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (answered.load() < 50 && std::chrono::steady_clock::now() < limit)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_GE(answered.load(), 50);
    server.reset();  // while the clients keep asking
    stop.store(true);
    for (std::thread& t : clients) t.join();
    EXPECT_EQ(mftest::httpExchange(port, requests[0]), "");
}

// Batches posted to the stream "capture" go to the senders under the
// senders' lock, while reloads take the controller's mutex, the senders' lock
// and the stream service's: neither may wait for the other.
TEST(CaptureServerThreads, BatchesPostedDuringReloadsReachTheSenders) {
    mftest::AgentLayout layout;
    mftest::ConfigApp app;
    app.setStreams("[" +
                   mftest::eventStreamJson("s1", "flow.tcp-event", R"({"name": "b", "term": "flow.bytes"})") +
                   "]");
    const unsigned int port = mftest::freePort();
    layout.localConf("port = " + std::to_string(port) +
                     "\npingInterval = 1\nmarrowfincapture.0.interface = lo\n");
    auto server = std::make_unique<CaptureServer>(layout.defaultDir(), false, false);
    ferrowind::capture::StreamServerConfig target;
    ASSERT_TRUE(target.parse("127.0.0.1:" + std::to_string(app.port())));
    server->m_stream_servers.push_back(target);
    server->configure();
    server->start();

    std::stringbuf buffer;
    {
        ferrowind::EventStream codec;
        codec.updateVocabulary(streamtest::vocabulary());
        codec.init(&buffer);
        for (int i = 0; i < 3; ++i)
            codec.write(streamtest::EventBuilder().value("flow.bytes", static_cast<unsigned long>(i)).get());
        codec.init(nullptr);
    }
    const std::string batch = buffer.str();
    std::string key;
    std::ifstream(layout.root() + "/local/forwardingkey") >> key;
    ASSERT_EQ(key.size(), 64u);
    const std::string post =
        "POST /streams/capture HTTP/1.0\r\nContent-Length: " + std::to_string(batch.size()) +
        "\r\nAuthorization: Forwarding " + key + "\r\nX-Events: 3\r\n\r\n" + batch;

    std::atomic<bool> stop{false};
    std::atomic<int> accepted{0};
    std::vector<std::thread> clients;
    for (int c = 0; c < 3; ++c) {
        clients.emplace_back([&] {
            while (!stop.load()) {
                const std::string answer = mftest::httpExchange(port, post);
                if (answer.rfind("HTTP/1.1 202", 0) == 0 || answer.rfind("HTTP/1.0 202", 0) == 0) {
                    accepted.fetch_add(1);
                } else if (!answer.empty()) {
                    ADD_FAILURE() << answer;
                    return;
                }
            }
        });
    }
    // Every ping finds a new date, so each second brings a reload.
    for (int i = 0; i < 12; ++i) {
        app.setDate("d" + std::to_string(i));
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    stop.store(true);
    for (std::thread& t : clients) t.join();
    EXPECT_GT(accepted.load(), 0);
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (app.posts().empty() && std::chrono::steady_clock::now() < limit)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(app.posts().empty());
    server.reset();
}
