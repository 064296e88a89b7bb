// Capture files read through the libpcap strategies give the same events
// whatever the number of processing threads.
#include "support/pcap_support.hpp"

#include <gtest/gtest.h>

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

// Eight threads: the file's records are decoded ahead by its reader (and
// fragments and VXLAN frames by the capture thread).
TEST(PcapThreads, SameEventsWithOneTwoFourAndEightProcessingThreads) {
    for (const char* name :
         {"tests/dssl/captures/http.pcap", "tests/dssl/captures/dns.pcap", "tests/dssl/captures/ping.pcap",
          "tests/dssl/captures/vlan.pcap", "tests/dssl/captures/reorder.pcap",
          "tests/dssl/captures/vxlan.pcap", "tests/dssl/captures/arp.pcap", "tests/captures/frag_vlan.pcap",
          "tests/sniffer/captures/rst-client.pcap", "tests/qosmos/captures/icmp.pcap"}) {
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
