// A running sender offered events from several threads while its timer pops
// the caches and its statistics are read: every event reaches the source once.
#include <marrowfin/CaptureRunMode.hpp>
#include <marrowfin/senders/StreamSender.hpp>

#include "streams/support/StreamsFixture.hpp"
#include "support/config_app.hpp"

#include <ferrowind/ConfigManager.hpp>

#include <gtest/gtest.h>
#include <boost/date_time/posix_time/posix_time.hpp>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

namespace stream_sender_threads_test {

// A sender of the scripted App's, its data in a folder of its own.
struct AppSender {
    explicit AppSender(unsigned short port)
        : manager("threads-test.xml"),
          sender(ferrowind::CAPTURE_RUN_MODE_OTHER, false, "127.0.0.1", port, false) {
        manager.setDataDirectory(dir.path().string());
        sender.setConfigManager(manager);
        sender.updateConfigSource();
    }
    sender_test::temp_dir dir;
    ferrowind::ConfigManager manager;
    ferrowind::StreamSender sender;
};

}  // namespace stream_sender_threads_test

TEST(StreamSenderThreads, ConcurrentProcessPopsAndStatistics) {
    sender_test::config_app app;
    app.set("/ping", R"({"dateLastUpdated": "d", "protocol": 2})");
    app.set("/streams/vocab", "");
    app.set("/streams",
            R"([{"id": "s", "streamType": "event", "extras": {"eventType": "flow.tcp-event", "max": 7}}])");
    app.set("/streams/s", "", 202);
    stream_sender_threads_test::AppSender appSender(app.port);
    ferrowind::StreamSender& sender = appSender.sender;
    ferrowind::Vocabulary vocab(streamtest::vocabulary());
    std::string filter;
    ASSERT_FALSE(sender.ping());
    sender.updateConfig(vocab, filter);
    sender.start();

    constexpr int threads = 4, perThread = 50;
    std::atomic<bool> done{false};
    std::thread timer([&] {
        while (!done) {
            sender.checkCacheTimeouts(boost::posix_time::microsec_clock::universal_time() +
                                      boost::posix_time::hours(1));
            ferrowind::YajlGen gen;
            sender.emitStats(gen, true);
        }
    });
    std::vector<std::thread> producers;
    for (int t = 0; t < threads; ++t)
        producers.emplace_back([&] {
            for (int i = 0; i < perThread; ++i) sender.process(streamtest::EventBuilder().get());
        });
    for (auto& p : producers) p.join();
    done = true;
    timer.join();
    sender.flushStreams();

    std::size_t events = 0;
    for (int i = 0; i < 400 && events < threads * perThread; ++i) {
        events = 0;
        for (const auto& r : app.requests())
            if (r.method == "POST")
                events += std::stoul(r.headers.empty() ? "0" : [&] {
                    for (const auto& [n, v] : r.headers)
                        if (n == "X-Events") return v;
                    return std::string("0");
                }());
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    EXPECT_EQ(events, static_cast<std::size_t>(threads * perThread));
    sender.stop();
}

// Abandoning ends a configuration request that a silent source keeps waiting,
// from another thread, fails the requests made while it is set, and no more.
TEST(StreamSenderThreads, AbandonedRequestsEndAtOnceUntilCleared) {
    sender_test::config_app app;
    app.silence("/ping");
    stream_sender_threads_test::AppSender appSender(app.port);
    ferrowind::StreamSender& sender = appSender.sender;
    ferrowind::StreamSender::RequestLimits patient;  // bounds the test never reaches
    patient.connect = patient.io = patient.total = std::chrono::minutes(10);
    sender.setRequestLimits(patient);

    std::string message;
    std::thread pinger([&] {
        try {
            sender.ping();
        } catch (const std::exception& e) {
            message = e.what();
        }
    });
    for (int i = 0; i < 1000 && app.requests().empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(app.requests().size(), 1u);  // the ping is waiting for its answer
    sender.abandonRequests(true);
    pinger.join();
    EXPECT_EQ(message, "Unable to ping server (" + sender.getId() +
                           "): Unable to establish connection to /ping: request abandoned");
    try {
        sender.ping();
        ADD_FAILURE() << "a ping while abandoned went through";
    } catch (const ferrowind::StreamSender::PingException& e) {
        EXPECT_NE(std::string(e.what()).find("request abandoned"), std::string::npos) << e.what();
    }
    EXPECT_EQ(app.requests().size(), 1u);  // it did not reach the source

    sender.abandonRequests(false);
    app.set("/streams/vocab", "<Vocabulary/>");
    std::string body;
    EXPECT_EQ(sender.getResource("/streams/vocab", body), 200);
    EXPECT_EQ(body, "<Vocabulary/>");
}
