// The controller's web threads, sender timer and shutdown running together.
#include "app/support/AgentLayout.hpp"

#include <marrowfin/CaptureServer.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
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
