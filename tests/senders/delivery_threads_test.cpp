// Events posted from several threads across a collector outage and an agent
// restart reach the collector: every one of them, duplicates only within the
// at-least-once rule (a request whose answer was lost is sent again).
#include "support/peers.hpp"
#include "support/sender_fixture.hpp"

#include <marrowfin/senders/HTTPRequestSender.hpp>

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <thread>

using namespace sender_test;
using ferrowind::HTTPRequestSender;

namespace {

TEST(Delivery, EveryEventArrivesAcrossOutageAndRestart) {
    temp_dir dir;
    status_server collector;
    const int producers = 3, perProducer = 60;
    auto endpoints =
        ferrowind::EndpointList{std::make_shared<ferrowind::Endpoint>("127.0.0.1", collector.port, false)};
    options o{{"NumConnections", "4"}, {"RecoveryInterval", "1"}, {"MaxQueueSize", "20"}};
    auto sender = std::make_unique<HTTPRequestSender>(dir.file("data"), endpoints, o.first(), 4, 2);

    // posts events i in [from, to) of every producer, from one thread each
    auto produce = [&](HTTPRequestSender& s, int from, int to) {
        std::vector<std::thread> threads;
        for (int p = 0; p < producers; ++p)
            threads.emplace_back([&s, p, from, to] {
                for (int i = from; i < to; ++i)
                    s.send(post("/services/collector", std::to_string(p) + "-" + std::to_string(i)));
            });
        for (auto& t : threads) t.join();
    };

    produce(*sender, 0, 20);
    collector.stop();  // outage
    produce(*sender, 20, 40);
    // some connection has failed over, then the agent restarts while the collector is away
    ASSERT_TRUE(wait_until([&] {
        for (std::uint16_t i = 0; i < sender->getNumConnections(); ++i)
            if (sender->getConnectionStatus(i) != HTTPRequestSender::STATUS_NORMAL) return true;
        return false;
    }));
    sender.reset();
    sender = std::make_unique<HTTPRequestSender>(dir.file("data"), endpoints, o.first(), 4, 2);
    produce(*sender, 40, 50);
    collector.start();
    sender->scheduleRecovery();
    produce(*sender, 50, perProducer);

    const std::size_t total = producers * perProducer;
    auto counts = [&] {
        std::map<std::string, int> seen;
        for (const auto& b : collector.bodies()) ++seen[b];
        return seen;
    };
    ASSERT_TRUE(wait_until([&] { return counts().size() == total; }, std::chrono::seconds(60)))
        << counts().size() << " of " << total;
    ASSERT_TRUE(wait_until([&] {
        for (std::uint16_t i = 0; i < sender->getNumConnections(); ++i)
            if (sender->getConnectionStatus(i) != HTTPRequestSender::STATUS_NORMAL) return false;
        return sender->getNumQueued() == 0;
    }));
    const auto seen = counts();
    int duplicates = 0;
    for (const auto& [body, n] : seen) duplicates += n - 1;
    // at most the request in flight on each connection when the collector went away
    EXPECT_LE(duplicates, 4);
    for (int i = 0; i < 4; ++i)
        EXPECT_FALSE(std::filesystem::exists(dir.file("data/con" + std::to_string(i) + ".log")));
    for (int p = 0; p < producers; ++p)
        for (int i = 0; i < perProducer; ++i)
            EXPECT_EQ(seen.count(std::to_string(p) + "-" + std::to_string(i)), 1u);
}

}  // namespace
