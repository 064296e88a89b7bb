// The dispatcher on its own, over processors made but not started (their
// queues are counted, nothing takes from them): batches by session, handed
// on whole when full and on flush, and a dispatcher that ends holding
// batches frees their packets and hands its blocks back. Over running
// processors that leave each other's wake-ups to whoever is awake, none is
// lost.
#include "support/pcap_support.hpp"

#include <sniffer/PacketDispatcher.hpp>
#include <sniffer/PcapPacketProcessor.hpp>

#include <gtest/gtest.h>

#include <map>
#include <set>

using namespace pcaptest;

namespace {

struct DispatchFixture {
    explicit DispatchFixture(unsigned threads, unsigned batch) {
        const std::string file = flowtest::sourceFile("tests/captures/demo.pcap");
        f.configure("<Capture><Interface>" + file + "</Interface><Offline>true</Offline></Capture>",
                    "<ProcessingThreads>" + std::to_string(threads) +
                        "</ProcessingThreads><PacketBatchSize>" + std::to_string(batch) +
                        "</PacketBatchSize>");
        settings = f.reactor.getProcessorStrategy()->dispatchSettings();
        for (PcapPacketProcessor* p : settings->processors) p->create();
        storage = readFrames(file);
        const DsslPktBuilder& builder = f.captureStrategy().getPacketBuilder();
        for (std::size_t i = 0; i < storage.size(); ++i) {
            DSSL_Pkt p{};
            p.capture_time = {1000, static_cast<suseconds_t>(10 * i)};  // close: batches go when full
            p.captured_length = p.wire_length = static_cast<std::uint32_t>(storage[i].size());
            if (!builder.decodeEthPacket(&p, 1, storage[i].data(), p.captured_length)) continue;
            DSSLPktKeepSessionHash(&p);
            packets.push_back(p);
        }
    }
    std::uint64_t queued() const {
        std::uint64_t n = 0;
        for (PcapPacketProcessor* p : settings->processors) n += p->queueSize();
        return n;
    }

    PcapFixture f;
    std::shared_ptr<const DispatchSettings> settings;
    std::vector<std::vector<unsigned char>> storage;
    std::vector<DSSL_Pkt> packets;
    std::atomic<bool> stop{false};
};

}  // namespace

TEST(PacketDispatcherThreads, BatchesGoOnWholeWhenFullAndOnFlush) {
    DispatchFixture d(1, 4);
    ASSERT_EQ(1u, d.settings->processors.size());
    ASSERT_GE(d.packets.size(), 10u);
    PcapPacketProcessor& processor = *d.settings->processors[0];
    {
        PacketDispatcher dispatcher(d.settings, false);
        for (std::size_t i = 0; i < 9; ++i) ASSERT_TRUE(dispatcher.dispatch(&d.packets[i], nullptr, d.stop));
        // The fifth and ninth packets found their batch full: two batches of four went.
        EXPECT_EQ(8u, processor.queueSize());
        EXPECT_TRUE(dispatcher.flush());
        EXPECT_EQ(9u, processor.queueSize());
        EXPECT_TRUE(dispatcher.flush());  // nothing left: nothing more
        EXPECT_EQ(9u, processor.queueSize());
        // The next batch stays with the dispatcher when it goes.
        for (std::size_t i = 9; i < d.packets.size() && i < 12; ++i)
            ASSERT_TRUE(dispatcher.dispatch(&d.packets[i], nullptr, d.stop));
    }
    EXPECT_EQ(9u, processor.queueSize()) << "a dropped batch reached the processor";
    // Its blocks are back: as many free ones as were carved, less the nine queued.
    const PacketBlockPool& pool = processor.packetBlocks();
    std::uint32_t carved = 0, returned = 0;
    for (std::size_t k = 0; k < PacketBlockPool::CLASSES; ++k) {
        carved += pool.carvedCount(k);
        returned += pool.returnedCount(k);
    }
    EXPECT_EQ(carved - 9, returned);
}

TEST(PacketDispatcherThreads, PacketsOfOneSessionShareAProcessor) {
    DispatchFixture d(4, 1);
    ASSERT_EQ(4u, d.settings->processors.size());
    PacketDispatcher dispatcher(d.settings, true);
    std::map<std::uint32_t, std::set<std::size_t>> processors_of_session;
    for (const DSSL_Pkt& p : d.packets) {
        std::vector<std::uint64_t> before;
        for (PcapPacketProcessor* q : d.settings->processors) before.push_back(q->queueSize());
        ASSERT_TRUE(dispatcher.dispatch(&p, nullptr, d.stop));
        dispatcher.flushWaiting(d.stop);
        for (std::size_t i = 0; i < before.size(); ++i)
            if (d.settings->processors[i]->queueSize() != before[i])
                processors_of_session[DSSLPktSessionHash(&p)].insert(i);
    }
    EXPECT_EQ(d.packets.size(), d.queued());
    std::set<std::size_t> used;
    for (const auto& [hash, processors] : processors_of_session)
        used.insert(processors.begin(), processors.end());
    EXPECT_GT(processors_of_session.size(), 4u);
    EXPECT_GT(used.size(), 1u) << "the sessions were not spread";
    for (const auto& [hash, processors] : processors_of_session)
        EXPECT_EQ(1u, processors.size()) << "session " << hash << " went to several processors";
}

// From six processors on a file's batches may leave a sleeping processor's
// wake to one that is awake. Processors that sleep "for ever" unless woken
// get bursts over and over, each after all went to sleep: a wake lost on the
// way leaves packets unprocessed.
TEST(PacketDispatcherThreads, WakesLeftToPeersAreNeverLost) {
    PcapFixture f;
    const std::string file = flowtest::sourceFile("tests/captures/demo.pcap");
    f.configure("<Capture><Interface>" + file + "</Interface><Offline>true</Offline></Capture>",
                "<ProcessingThreads>8</ProcessingThreads><PacketBatchSize>1</PacketBatchSize>"
                "<PacketProcessingSleepInterval>600000000</PacketProcessingSleepInterval>");
    auto settings = f.reactor.getProcessorStrategy()->dispatchSettings();
    ASSERT_EQ(8u, settings->processors.size());
    ASSERT_LE(PacketDispatcher::STREAM_PROCESSORS, 8u);  // eight leave wakes to peers
    std::vector<std::vector<unsigned char>> storage = readFrames(file);
    std::vector<DSSL_Pkt> packets;
    const DsslPktBuilder& builder = f.captureStrategy().getPacketBuilder();
    for (std::size_t i = 0; i < storage.size(); ++i) {
        DSSL_Pkt p{};
        p.capture_time = {1000, static_cast<suseconds_t>(10 * i)};
        p.captured_length = p.wire_length = static_cast<std::uint32_t>(storage[i].size());
        if (!builder.decodeEthPacket(&p, 1, storage[i].data(), p.captured_length)) continue;
        DSSLPktKeepSessionHash(&p);
        packets.push_back(p);
    }
    ASSERT_GE(packets.size(), 10u);
    for (PcapPacketProcessor* p : settings->processors) p->start();
    const auto all_processed = [&] {
        for (PcapPacketProcessor* p : settings->processors)
            if (p->processedCount() != p->handedOver()) return false;
        return true;
    };
    std::atomic<bool> stop{false};
    PacketDispatcher dispatcher(settings, true);
    std::uint64_t sent = 0;
    for (int round = 0; round < 200; ++round) {
        // From one packet to the capture four times over: the first finds
        // every processor asleep, the longer ones some awake that owe the
        // others their wakes.
        const std::size_t burst = 1 + static_cast<std::size_t>(round) * 37 % (4 * packets.size());
        for (std::size_t i = 0; i < burst; ++i)
            ASSERT_TRUE(dispatcher.dispatch(&packets[(round + i) % packets.size()], nullptr, stop));
        dispatcher.flushWaiting(stop);
        sent += burst;
        ASSERT_TRUE(PcapFixture::waitFor(all_processed)) << "round " << round << ": a wake-up was lost";
    }
    std::uint64_t handed = 0;
    for (PcapPacketProcessor* p : settings->processors) handed += p->handedOver();
    EXPECT_EQ(sent, handed);
    for (PcapPacketProcessor* p : settings->processors) p->stop(true);
    for (PcapPacketProcessor* p : settings->processors) p->join();
}
