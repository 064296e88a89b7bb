// A file's dispatcher moves route groups between processors: a group moves
// only once nothing of it is left on its processor (no session, no packet
// waiting), never while routes group several connections (SSL), and never
// when other dispatchers feed the same processors; with moves forced often
// the events stay those of one processing thread.
#include "support/pcap_support.hpp"

#include <ferrowind/keystore/KeyStore.hpp>
#include <sniffer/PacketDispatcher.hpp>
#include <sniffer/PcapPacketProcessor.hpp>

#include <dssl/session_table.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>

using namespace pcaptest;

namespace {

struct Packets {
    std::vector<std::vector<unsigned char>> storage;
    std::vector<DSSL_Pkt> decoded;
};

Packets decode(PcapFixture& f, const std::string& file) {
    Packets out;
    out.storage = readFrames(file);
    const DsslPktBuilder& builder = f.captureStrategy().getPacketBuilder();
    for (std::size_t i = 0; i < out.storage.size(); ++i) {
        DSSL_Pkt p{};
        p.capture_time = {1000, static_cast<suseconds_t>(10 * i)};
        p.captured_length = p.wire_length = static_cast<std::uint32_t>(out.storage[i].size());
        if (!builder.decodeEthPacket(&p, 1, out.storage[i].data(), p.captured_length)) continue;
        DSSLPktKeepSessionHash(&p);
        out.decoded.push_back(p);
    }
    return out;
}

// The run's settings as a single file's capture gets them, a group moved on
// at every packet that may move it.
std::shared_ptr<DispatchSettings> movingSettings(PcapFixture& f) {
    auto settings = std::make_shared<DispatchSettings>(*f.reactor.getProcessorStrategy()->dispatchSettings());
    settings->movable_groups = true;
    settings->test_move_every = 1;
    return settings;
}

std::string demoCapture(unsigned threads) {
    return "<Capture><Interface>" + flowtest::sourceFile("tests/captures/demo.pcap") +
           "</Interface><Offline>true</Offline></Capture><ProcessingThreads>" + std::to_string(threads) +
           "</ProcessingThreads><PacketBatchSize>1</PacketBatchSize>";
}

}  // namespace

TEST(RouteGroups, IdleGroupsMoveAndBusyOnesNever) {
    PcapFixture f;
    f.configure(demoCapture(4));
    auto settings = movingSettings(f);
    const Packets packets = decode(f, flowtest::sourceFile("tests/captures/demo.pcap"));
    ASSERT_FALSE(packets.decoded.empty());
    const DSSL_Pkt& first = packets.decoded[0];
    const std::uint32_t route = settings->router->getPacketHashCode(&first);
    const std::uint32_t group = DSSLRouteGroup(route);
    std::atomic<bool> stop{false};

    // Processors not running: what is sent to one stays in its queue.
    for (PcapPacketProcessor* p : settings->processors) p->create();
    {
        PacketDispatcher dispatcher(settings, true);
        const std::size_t at_first = dispatcher.processorOfRoute(route);
        ASSERT_TRUE(dispatcher.dispatch(&first, nullptr, stop));
        const std::size_t moved_to = dispatcher.processorOfRoute(route);
        EXPECT_EQ((at_first + 1) % 4, moved_to) << "an unused group stayed";
        EXPECT_EQ(1u, dispatcher.groupMoves());
        // Waiting in the queue, or still in the dispatcher's batch: stays.
        for (int i = 0; i < 3; ++i) {
            ASSERT_TRUE(dispatcher.dispatch(&first, nullptr, stop));
            dispatcher.flushWaiting(stop);
        }
        EXPECT_EQ(moved_to, dispatcher.processorOfRoute(route));
        EXPECT_EQ(1u, dispatcher.groupMoves());
        EXPECT_EQ(4u, settings->processors[moved_to]->queueSize());
    }

    // Running: the packet processed, its session keeps the group; once the
    // session ended the group moves on.
    PcapFixture g;
    g.configure(demoCapture(4));
    settings = movingSettings(g);
    for (PcapPacketProcessor* p : settings->processors) p->start();
    PacketDispatcher dispatcher(settings, true);
    const std::size_t at_first = dispatcher.processorOfRoute(route);
    ASSERT_TRUE(dispatcher.dispatch(&first, nullptr, stop));
    const std::size_t on = dispatcher.processorOfRoute(route);
    EXPECT_EQ((at_first + 1) % 4, on);
    dispatcher.flushWaiting(stop);
    PcapPacketProcessor& processor = *settings->processors[on];
    processor.drain();
    ASSERT_EQ(1u, processor.groupLive()[group].load()) << "the packet made no session";
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(dispatcher.dispatch(&first, nullptr, stop));
        dispatcher.flushWaiting(stop);
        processor.drain();
    }
    EXPECT_EQ(on, dispatcher.processorOfRoute(route));
    EXPECT_EQ(1u, dispatcher.groupMoves());
    processor.flush();
    EXPECT_EQ(0u, processor.groupLive()[group].load());
    ASSERT_TRUE(dispatcher.dispatch(&first, nullptr, stop));
    const std::size_t next = (on + 1) % 4;
    EXPECT_EQ(next, dispatcher.processorOfRoute(route));
    EXPECT_EQ(2u, dispatcher.groupMoves());
    dispatcher.flushWaiting(stop);
    settings->processors[next]->drain();
    EXPECT_EQ(1u, settings->processors[next]->groupLive()[group].load());
}

// With SSL keys TCP is routed by address pair (a resumed session meets the
// one that stored it), and with servers routed by server and port: such a
// route shares its group with flows' own hashes, so no group moves.
TEST(RouteGroups, GroupedRoutesNeverMove) {
    const std::string by_server =
        "<SSLServer><Address>10.9.9.9</Address><Port>443</Port></SSLServer>"
        "<UseGlobalSSLSessionKeyCache>false</UseGlobalSSLSessionKeyCache>";
    for (const bool keys : {true, false}) {
        SCOPED_TRACE(keys ? "keys" : "server");
        PcapFixture f;
        if (keys) {
            std::ifstream in(flowtest::sourceFile("tests/captures/demo-tls.key"));
            std::stringstream pem;
            pem << in.rdbuf();
            KeyStore store(KeyStore::getKeyStoreDirectory(f.manager->getConfigFile()));
            store.addKey("<Key><Name>test</Name><PEM>" + pem.str() + "</PEM></Key>");
        }
        f.configure(demoCapture(4), keys ? "" : by_server);
        ASSERT_EQ(keys, f.reactor.haveSslKeys());
        EXPECT_FALSE(f.reactor.getProcessorStrategy()->routesEachFlowAlone());
        auto settings = movingSettings(f);
        for (PcapPacketProcessor* p : settings->processors) p->create();
        const Packets packets = decode(f, flowtest::sourceFile("tests/captures/demo.pcap"));
        std::atomic<bool> stop{false};
        PacketDispatcher dispatcher(settings, true);
        PacketDispatcher fixed(f.reactor.getProcessorStrategy()->dispatchSettings(), true);
        for (const DSSL_Pkt& p : packets.decoded) {
            const std::uint32_t route = settings->router->getPacketHashCode(&p);
            ASSERT_TRUE(dispatcher.dispatch(&p, nullptr, stop));
            EXPECT_EQ(fixed.processorOfRoute(route), dispatcher.processorOfRoute(route));
        }
        EXPECT_EQ(0u, dispatcher.groupMoves());
    }
}

namespace {

struct Moves {
    std::vector<std::string> events;
    std::uint64_t moves = 0;
};

// The events of `moved` that one thread did not give, and the other way round.
std::string difference(const std::vector<std::string>& one, const std::vector<std::string>& moved) {
    std::vector<std::string> only_one, only_moved;
    std::set_difference(one.begin(), one.end(), moved.begin(), moved.end(), std::back_inserter(only_one));
    std::set_difference(moved.begin(), moved.end(), one.begin(), one.end(), std::back_inserter(only_moved));
    if (only_one.empty() && only_moved.empty()) return "";
    return std::to_string(only_one.size()) +
           " events of one thread missing, first: " + (only_one.empty() ? "-" : only_one[0].substr(0, 300)) +
           "\n" + std::to_string(only_moved.size()) +
           " other events, first: " + (only_moved.empty() ? "-" : only_moved[0].substr(0, 300));
}

Moves pcapEventsOf(const std::vector<std::string>& files, unsigned threads, std::uint32_t move_every) {
    PcapFixture f;
    std::string captures;
    for (const std::string& file : files)
        captures += "<Capture><Interface>" + file + "</Interface><Offline>true</Offline></Capture>";
    // Moving, each packet goes on alone: the processors take them as they
    // come, and groups are looked at with packets of theirs in flight.
    f.configure(captures, "<ProcessingThreads>" + std::to_string(threads) + "</ProcessingThreads>" +
                              (move_every != 0 ? "<PacketBatchSize>1</PacketBatchSize>" : ""));
    std::atomic<std::uint64_t> moves{0};
    static_cast<PcapPacketProcessorStrategy&>(*f.reactor.getProcessorStrategy())
        .setTestGroupMoves(move_every, &moves);
    f.runToEnd();
    return {f.signatures(), moves.load()};
}

}  // namespace

TEST(RouteGroups, SameEventsAsOneThreadWithGroupsMovedOften) {
    std::vector<std::string> names = {"tests/captures/demo.pcap",
                                      "tests/captures/dns.pcap",
                                      "tests/captures/http.pcap",
                                      "tests/captures/ping.pcap",
                                      "tests/captures/frag.pcap",
                                      "tests/captures/frag_vlan.pcap",
                                      "tests/captures/tls.pcap",
                                      "tests/dssl/captures/arp.pcap",
                                      "tests/dssl/captures/vlan.pcap",
                                      "tests/dssl/captures/reorder.pcap",
                                      "tests/sniffer/captures/rst-client.pcap"};
    // The golden dumps' captures, by their table.
    std::ifstream cases(flowtest::sourceFile("tests/golden/cases.tsv"));
    for (std::string line; std::getline(cases, line);) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream row(line);
        std::string name, capture;
        if (std::getline(row, name, '\t') && std::getline(row, capture, '\t') && capture != "capture")
            names.push_back(capture);
    }
    ASSERT_GT(names.size(), 30u);
    std::uint64_t moves = 0;
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        const std::string file = flowtest::sourceFile(name);
        const auto one = pcapEventsOf({file}, 1, 0);
        ASSERT_FALSE(one.events.empty());
        EXPECT_EQ(0u, one.moves);
        const auto four = pcapEventsOf({file}, 4, 1);
        EXPECT_EQ("", difference(one.events, four.events)) << "four threads";
        const auto eight = pcapEventsOf({file}, 8, 2);
        EXPECT_EQ("", difference(one.events, eight.events)) << "eight threads";
        moves += four.moves + eight.moves;
    }
    EXPECT_GT(moves, names.size() * 4) << "too few moves to tell";
}

// Two files read at once: each has its own dispatcher over the same
// processors, and a flow may be in both (a capture of one link at two
// points): groups stay placed by hash.
TEST(RouteGroups, SeveralReadersKeepTheFixedPlacement) {
    const std::string file = flowtest::sourceFile("tests/captures/demo.pcap");
    const auto both = pcapEventsOf({file, flowtest::sourceFile("tests/captures/http.pcap")}, 4, 1);
    EXPECT_FALSE(both.events.empty());
    EXPECT_EQ(0u, both.moves);
}
