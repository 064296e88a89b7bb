// Capture files read through the libpcap strategies give the same events
// whatever the number of processing threads.
#include "support/pcap_support.hpp"

#include <gtest/gtest.h>

#include <algorithm>

using namespace pcaptest;

namespace {

std::vector<std::string> pcapEventsOf(const std::string& file, unsigned threads) {
    PcapFixture f;
    f.configure("<Capture><Interface>" + file + "</Interface><Offline>true</Offline></Capture>",
                "<ProcessingThreads>" + std::to_string(threads) + "</ProcessingThreads>");
    f.runToEnd();
    return f.signatures();
}

}  // namespace

// Eight threads: the file's records are decoded ahead by its reader, which
// also reassembles the fragments (VXLAN frames are decoded again by the
// capture thread).
TEST(PcapThreads, SameEventsWithOneTwoFourAndEightProcessingThreads) {
    for (const char* name :
         {"tests/dssl/captures/http.pcap", "tests/dssl/captures/dns.pcap", "tests/dssl/captures/ping.pcap",
          "tests/dssl/captures/vlan.pcap", "tests/dssl/captures/reorder.pcap",
          "tests/dssl/captures/vxlan.pcap", "tests/dssl/captures/arp.pcap", "tests/captures/frag_vlan.pcap",
          "tests/captures/frag.pcap", "tests/sniffer/captures/rst-client.pcap",
          "tests/qosmos/captures/icmp.pcap"}) {
        SCOPED_TRACE(name);
        const std::string file = flowtest::sourceFile(name);
        const auto one = pcapEventsOf(file, 1);
        ASSERT_FALSE(one.empty());
        // Both directions of a flow meet in one processor: a flow event with
        // packets of both sides exists in every run.
        EXPECT_EQ(one, pcapEventsOf(file, 2));
        EXPECT_EQ(one, pcapEventsOf(file, 4));
        EXPECT_EQ(one, pcapEventsOf(file, 8));
    }
}

// Fragmented datagrams over more of the reader's chunks than it has slots
// (each chunk's datagrams written into room another chunk had before), in
// and out of order and with fragments repeated: each datagram goes on at the
// turn of the fragment that completes it, whichever thread puts it together.
TEST(PcapThreads, FragmentsAcrossChunksGiveTheSameEvents) {
    PcapFixture f;
    const auto frames = readFrames(flowtest::sourceFile("tests/captures/frag.pcap"));
    ASSERT_EQ(frames.size(), 12u);
    std::vector<std::vector<unsigned char>> many;
    std::vector<std::int64_t> times;
    for (int round = 0; round < 1200; ++round) {
        std::vector<std::vector<unsigned char>> these = frames;
        if (round % 3 == 1) std::reverse(these.begin(), these.end());
        if (round % 3 == 2) these.insert(these.begin() + 4, frames[0]);  // a fragment once more
        for (auto& frame : these) {
            many.push_back(std::move(frame));
            times.push_back(1'600'000'000'000'000 + static_cast<std::int64_t>(many.size()) * 1000);
        }
    }
    const std::string file = (f.root / "fragments.pcap").string();
    writePcap(file, many, times);
    const auto one = pcapEventsOf(file, 1);
    ASSERT_FALSE(one.empty());
    EXPECT_EQ(one, pcapEventsOf(file, 8));
}
