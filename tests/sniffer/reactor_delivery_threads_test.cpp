// Records of the SSL servers found by several processors at once, and queued
// delivery of the reactor's events on the controller's scheduler.
#include "core/support/LogCapture.hpp"
#include "dssl/support/tshark.hpp"
#include "support/reactor_support.hpp"

#include <ferrowind/YajlGen.hpp>

#include <dozi/scheduler.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <set>
#include <thread>

using namespace reactortest;

TEST(ReactorSslServers, EachServerFoundIsRecordedOnce) {
    // Six sessions to one server, and another server in two files replayed
    // at the same time on four processors.
    const std::vector<std::string> files = {capture("reconnect.pcap"), capture("sessid.pcap"),
                                            capture("sessid-2nd.pcap")};
    std::multiset<std::string> expected_servers;
    {
        std::set<std::string> servers;
        for (const std::string& file : files)
            for (const auto& row :
                 dssltest::tsharkFrames(file, "tls.handshake.type==2", {"ip.src", "tcp.srcport"}))
                servers.insert(row[0] + ":" + row[1]);
        expected_servers.insert(servers.begin(), servers.end());
    }
    ASSERT_EQ(2u, expected_servers.size());

    ReactorFixture f;
    // A server is known once a key of the store has decrypted its hand-shake.
    f.addKey(flowtest::sourceFile("tests/dssl/ssl-captures/server.key"));
    testsupport::LogCapture log("stream.SnifferReactor");
    f.configure("", 4);
    f.run(files);
    const std::string prefix = "INFO SSL server discovered at ";
    const auto recorded_servers = [&] {
        std::multiset<std::string> out;
        for (const std::string& l : log.lines())
            if (l.rfind(prefix, 0) == 0) out.insert(l.substr(prefix.size()));
        return out;
    };
    const std::multiset<std::string> recorded = recorded_servers();
    EXPECT_EQ(expected_servers, recorded);
    EXPECT_EQ(2u, f.reactor.getSslServers().size());

    // Reported again by a processor: still one record.
    const auto* known = f.reactor.getSslServers().head();
    ASSERT_NE(nullptr, known);
    f.reactor.onNewSslServer(&known->address, known->port);
    EXPECT_EQ(recorded, recorded_servers());
}

TEST(ReactorSslServers, AServerThatNoKeyDecryptsIsReportedOnceAndCounted) {
    // Six sessions to one server, spread over four processors.
    const std::string file = capture("reconnect.pcap");
    std::set<std::string> servers;
    for (const auto& row : dssltest::tsharkFrames(file, "tls.handshake.type==2", {"ip.src", "tcp.srcport"}))
        servers.insert(row[0] + ":" + row[1]);
    ASSERT_EQ(1u, servers.size());
    const std::string warning = "WARN no key matches server " + *servers.begin();
    struct Case {
        const char* key;
        std::size_t warnings;
    };
    for (const Case& c : {Case{"other.key", 1}, Case{"server.key", 0}}) {
        ReactorFixture f;
        f.addKey(flowtest::sourceFile(std::string("tests/dssl/ssl-captures/") + c.key));
        testsupport::LogCapture log("stream.SnifferReactor");
        f.configure("", 4);
        f.run({file});
        std::size_t seen = 0;
        for (const std::string& l : log.lines())
            if (l.find("no key matches server") != std::string::npos) {
                EXPECT_EQ(warning, l);
                ++seen;
            }
        EXPECT_EQ(c.warnings, seen) << c.key;
        YajlGen gen;
        yajl_gen_map_open(gen.get());
        f.reactor.emitStats(gen);
        yajl_gen_map_close(gen.get());
        const unsigned char* buf;
        size_t len;
        yajl_gen_get_buf(gen.get(), &buf, &len);
        const std::string json(reinterpret_cast<const char*>(buf), len);
        EXPECT_NE(std::string::npos, json.find("\"sslNoKeyServerCount\":" + std::to_string(c.warnings)))
            << json;
    }
}

TEST(ReactorDelivery, QueuedDeliveryRunsOnTheSchedulerAndLosesNothing) {
    ReactorFixture direct;
    direct.configure("<GenerateFlowEvents>true</GenerateFlowEvents>", 2);
    direct.run({capture("card.pcap"), capture("spdy3.pcap")});
    const auto expected = direct.events();
    ASSERT_FALSE(expected.empty());

    ReactorFixture f;
    dozi::single_service_scheduler scheduler;
    scheduler.set_num_threads(1);
    scheduler.add_active_user();
    std::thread::id scheduler_thread;
    {
        std::promise<std::thread::id> id;
        scheduler.post([&id] { id.set_value(std::this_thread::get_id()); });
        scheduler_thread = id.get_future().get();
    }
    std::mutex mutex;
    std::set<std::thread::id> delivering;
    f.on_event = [&](const EventPtr&) {
        std::lock_guard lock(mutex);
        delivering.insert(std::this_thread::get_id());
    };
    f.reactor.setScheduler(scheduler);
    f.configure("<QueueEventDelivery>true</QueueEventDelivery><GenerateFlowEvents>true</GenerateFlowEvents>",
                2);
    f.run({capture("card.pcap"), capture("spdy3.pcap")});
    // Deliveries still queued when the reactor stops reach the connection.
    for (int i = 0; i < 3000 && f.events().size() < f.reactor.getEventsOut(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    scheduler.remove_active_user();
    scheduler.shutdown();

    EXPECT_EQ(std::set<std::thread::id>{scheduler_thread}, delivering);
    const auto key = [](const std::vector<Collected>& events) {
        std::multiset<std::string> out;
        for (const Collected& c : events)
            out.insert(c.type + "|" + c.stack + "|" + c.bucket + "|" + std::to_string(c.dir) + "|" +
                       c.content + "|" + std::to_string(c.packets));
        return out;
    };
    EXPECT_EQ(key(expected), key(f.events()));
    EXPECT_EQ(f.reactor.getEventsIn(), f.reactor.getEventsOut());
}
