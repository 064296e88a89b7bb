// Once-a-minute limits of the processors' drop reports, the records of SSL
// servers found in the traffic, and queued delivery through the reactor.
#include "core/support/LogCapture.hpp"
#include "dssl/support/tshark.hpp"
#include "support/reactor_support.hpp"

#include <dozi/scheduler.hpp>

#include <dssl/capenv.h>

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <future>
#include <set>
#include <thread>

using namespace reactortest;

namespace {

// Moves a processor's report times as if the minute had passed.
struct ReportClock : PacketProcessorBase {
    static void minutePassed(PacketProcessorBase& p) {
        const std::time_t past = std::time(nullptr) - 1;
        p.*(&ReportClock::m_next_reassembly_report) = past;
        p.*(&ReportClock::m_next_session_report) = past;
    }
};

// A processor's environment made but not running, and a flow handler of a
// session in it, so its callbacks can be called as the session layer does.
struct IdleProcessor {
    explicit IdleProcessor(PacketProcessorBase& p) : processor(p) {
        p.create();
        CapEnvSetSessionCallback(p.getEnvironment(), PacketProcessorBase::sessionCallbackProc, &p);
        session.env = p.getEnvironment();
        handler = std::make_unique<FlowHandler>(FlowHandler::Settings{}, session, "flow");
    }
    void reassemblyDrop() { PacketProcessorBase::errorCallback(handler.get(), -39); }
    void sessionTableFull() {
        PacketProcessorBase::sessionCallbackProc(processor.getEnvironment(), &session,
                                                 SESSION_EVENT_TABLE_FULL);
    }

    PacketProcessorBase& processor;
    TcpSession session{};
    std::unique_ptr<FlowHandler> handler;
};

// The records of the logger that start with `prefix`.
std::vector<std::string> recordsStarting(const testsupport::LogCapture& log, const std::string& prefix) {
    std::vector<std::string> out;
    for (const std::string& l : log.lines())
        if (l.rfind(prefix, 0) == 0) out.push_back(l);
    return out;
}

bool endsWith(const std::string& s, const std::string& tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

}  // namespace

TEST(ReactorReportLimits, ReassemblyDropsAreReportedOnceAMinutePerProcessor) {
    ReactorFixture f;
    f.configure("", 2);
    const auto& processors = f.reactor.getProcessorStrategy()->getProcessors();
    ASSERT_EQ(2u, processors.size());
    IdleProcessor first(*processors[0]), second(*processors[1]);
    testsupport::LogCapture log("stream.PacketProcessor");
    const std::string text = "ERROR TCP reassembly error - maximum number of cached packets reached";

    for (int i = 0; i < 3; ++i) first.reassemblyDrop();
    second.reassemblyDrop();  // its own minute
    auto records = recordsStarting(log, text);
    ASSERT_EQ(2u, records.size()) << ::testing::PrintToString(log.lines());
    for (const std::string& r : records) {
        EXPECT_NE(std::string::npos, r.find(first.handler->flowStringId())) << r;
        EXPECT_TRUE(endsWith(r, ". Dropped 1 packet(s)")) << r;
    }

    // After the minute: the two held back and this one.
    ReportClock::minutePassed(first.processor);
    first.reassemblyDrop();
    records = recordsStarting(log, text);
    ASSERT_EQ(3u, records.size());
    EXPECT_TRUE(endsWith(records[2], ". Dropped 3 packet(s)")) << records[2];

    // What is held back when the processor ends is written then, once.
    first.reassemblyDrop();
    first.reassemblyDrop();
    EXPECT_EQ(3u, recordsStarting(log, text).size());
    first.processor.reportSuppressedDrops();
    second.processor.reportSuppressedDrops();
    first.processor.reportSuppressedDrops();
    records = recordsStarting(log, text);
    ASSERT_EQ(4u, records.size());
    EXPECT_EQ(text + ". Dropped 2 packet(s)", records[3]);
}

TEST(ReactorReportLimits, SessionLimitDropsAreReportedOnceAMinutePerProcessor) {
    ReactorFixture f;
    f.configure("", 2);
    const auto& processors = f.reactor.getProcessorStrategy()->getProcessors();
    IdleProcessor first(*processors[0]), second(*processors[1]);
    testsupport::LogCapture log("stream.PacketProcessor");
    const auto record = [](unsigned n) {
        return "ERROR Dropped " + std::to_string(n) + " TCP session(s) due to session limit reached";
    };

    for (int i = 0; i < 3; ++i) first.sessionTableFull();
    second.sessionTableFull();
    EXPECT_EQ(std::vector<std::string>({record(1), record(1)}), log.lines());
    ReportClock::minutePassed(first.processor);
    first.sessionTableFull();
    EXPECT_EQ(std::vector<std::string>({record(1), record(1), record(3)}), log.lines());
}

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
    std::multiset<std::string> recorded;
    for (const std::string& l : recordsStarting(log, prefix)) recorded.insert(l.substr(prefix.size()));
    EXPECT_EQ(expected_servers, recorded);
    EXPECT_EQ(2u, f.reactor.getSslServers().size());

    // Reported again by a processor: still one record.
    const auto* known = f.reactor.getSslServers().head();
    ASSERT_NE(nullptr, known);
    f.reactor.onNewSslServer(&known->address, known->port);
    EXPECT_EQ(2u, recordsStarting(log, prefix).size());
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
