// Several capture threads on one live interface: the kernel's fan-out shares
// its packets out by flow, so that each packet is handed over once and a
// flow's packets meet in one thread.
#include "support/pcap_support.hpp"

#include "core/support/LogCapture.hpp"

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>
#include <boost/regex.hpp>

#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <chrono>
#include <fstream>
#include <map>
#include <thread>

using namespace pcaptest;

namespace {

// `threads` capture threads on the pair's near end, two processors. The
// filter keeps out ARP, the ICMP answers and anything the kernel sends itself.
void configureThreads(PcapFixture& f, const PcapVethInNamespace& veth, unsigned threads) {
    f.configure("<Capture><Interface>" + veth.local + "</Interface><Filter>udp and src host " + veth.peer_ip +
                    "</Filter><CaptureThreads>" + std::to_string(threads) + "</CaptureThreads></Capture>",
                "<ProcessingThreads>2</ProcessingThreads>");
}

}  // namespace

TEST(PcapFanout, ThreeCaptureThreadsHandEachPacketOverOnceAndTheirCountsAreSummed) {
    PcapVethInNamespace veth;
    if (!veth.ok) GTEST_SKIP() << "network namespaces are not permitted here (needs root)";
    PcapFixture f;
    configureThreads(f, veth, 3);
    const auto& devices = f.captureStrategy().getDevices();
    ASSERT_EQ(devices.size(), 3u);
    f.reactor.start();
    const auto captured = [&] { return pcapJsonNumber(f.statsJson(), "capturedPackets"); };
    // The first datagram waits for the neighbour's address; then the rest.
    ASSERT_TRUE(PcapFixture::waitFor([&] { return veth.send(41000, 1) && captured() >= 1; }));
    const std::uint64_t primed = captured();
    constexpr unsigned FLOWS = 60, PER_FLOW = 4;
    ASSERT_TRUE(veth.sendFlows(41001, FLOWS, PER_FLOW, 100));
    // A datagram in three fragments is reassembled before it is shared out:
    // one packet, whole, for the thread its flow hashes to.
    ASSERT_TRUE(veth.sendFlows(41100, 1, 2, 4000));
    const std::uint64_t expected = primed + FLOWS * PER_FLOW + 2;
    ASSERT_TRUE(PcapFixture::waitFor([&] { return captured() >= expected; })) << f.statsJson();

    // One entry for the interface, its threads' counts summed; the kernel
    // delivered each packet to one handle only.
    const std::string json = f.statsJson();
    EXPECT_EQ(captured(), expected) << json;
    EXPECT_EQ(pcapJsonNumber(json, "totalPackets"), expected) << json;
    EXPECT_EQ(pcapJsonNumber(json, "droppedPackets"), 0u) << json;
    EXPECT_EQ(pcapJsonNumber(json, "queueDroppedPackets"), 0u) << json;
    EXPECT_NE(json.find("\"captures\":[{\"running\":true,\"interface\":\"" + veth.local + "\""),
              std::string::npos)
        << json;
    EXPECT_EQ(json.find("\"interface\":", json.find("\"interface\":") + 1), std::string::npos) << json;
    std::uint64_t sum = 0;
    for (const auto& device : devices) {
        // 61 flows over three threads: each gets some.
        EXPECT_GT(device->getCapturedPackets(), 0u);
        sum += device->getCapturedPackets();
    }
    EXPECT_EQ(sum, expected);
    const std::string report = f.query({"query", "sniffer", "info"});
    EXPECT_NE(report.find("<CapturedPackets>" + std::to_string(expected) + "</CapturedPackets>"),
              std::string::npos)
        << report;
    EXPECT_NE(report.find("<QueueDroppedPackets>0</QueueDroppedPackets>"), std::string::npos) << report;
    // Stopping discards what the processors have not taken: wait until every
    // flow has its session.
    const auto sessions = [&] { return pcapJsonSum(f.statsJson(), "tcpSessionCount"); };
    EXPECT_TRUE(PcapFixture::waitFor([&] { return sessions() >= FLOWS + 2; })) << f.statsJson();
    f.reactor.stop();
    for (const auto& device : devices) EXPECT_FALSE(device->isRunning());

    // One flow event per flow, with all of its packets: no packet twice, none lost.
    std::map<std::string, std::vector<std::string>> flows;
    const boost::regex port("flow\\.c-port=([0-9]+)");
    for (const std::string& s : f.signatures()) {
        boost::smatch m;
        if (boost::regex_search(s, m, port)) flows[m[1].str()].push_back(s);
    }
    EXPECT_EQ(flows.size(), FLOWS + 2);
    for (const auto& [p, events] : flows) {
        SCOPED_TRACE(p);
        ASSERT_EQ(events.size(), 1u);
        const std::string packets = p == "41000" ? "1" : p == "41100" ? "2" : std::to_string(PER_FLOW);
        EXPECT_NE(events[0].find("packets=" + packets + " "), std::string::npos) << events[0];
    }
}

// Another socket holds the group's id with another kind of fan-out, so the
// kernel refuses the capture's first thread: one thread captures, alone,
// and sees every packet once.
TEST(PcapFanout, ARefusedGroupFallsBackToOneThread) {
    PcapVethInNamespace veth;
    if (!veth.ok) GTEST_SKIP() << "network namespaces are not permitted here (needs root)";
    PcapFixture f;
    f.configure("<Capture><Interface>" + veth.local + "</Interface><Filter>udp and src host " + veth.peer_ip +
                "</Filter><CaptureThreads>3</CaptureThreads></Capture>");
    const auto& devices = f.captureStrategy().getDevices();
    ASSERT_EQ(devices.size(), 3u);
    const int holder = ::socket(AF_PACKET, SOCK_RAW, htons(ETH_P_ALL));
    ASSERT_GE(holder, 0);
    sockaddr_ll address{};
    address.sll_family = AF_PACKET;
    address.sll_protocol = htons(ETH_P_ALL);
    address.sll_ifindex = static_cast<int>(if_nametoindex(veth.local.c_str()));
    ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    const int other = devices[0]->getFanoutGroup() | (PACKET_FANOUT_CPU << 16);
    ASSERT_EQ(::setsockopt(holder, SOL_PACKET, PACKET_FANOUT, &other, sizeof other), 0);

    testsupport::LogCapture log("stream.NetworkCapture");
    f.reactor.start();
    EXPECT_TRUE(log.contains("The kernel refused to share the packets of " + veth.local +
                             " among 3 capture threads: capturing on it with one thread"));
    EXPECT_TRUE(log.contains("Failed in PACKET_FANOUT for device <" + veth.local + ">"));
    EXPECT_TRUE(devices[0]->isRunning());
    EXPECT_FALSE(devices[1]->isRunning());
    EXPECT_FALSE(devices[2]->isRunning());
    const auto captured = [&] { return pcapJsonNumber(f.statsJson(), "capturedPackets"); };
    ASSERT_TRUE(PcapFixture::waitFor([&] { return veth.send(42000, 1) && captured() >= 1; }));
    const std::uint64_t primed = captured();
    ASSERT_TRUE(veth.sendFlows(42001, 10, 2, 100));
    ASSERT_TRUE(PcapFixture::waitFor([&] { return captured() >= primed + 20; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(captured(), primed + 20) << f.statsJson();
    f.reactor.stop();
    ::close(holder);
}

// Traffic already flows while the threads start: a thread's handle sees
// packets from its activation on, but only its group's share once it has
// joined; what it saw before is the group's too and must not be handed over twice.
TEST(PcapFanout, PacketsFromBeforeAThreadJoinedAreNotHandedOverTwice) {
    PcapVethInNamespace veth;
    if (!veth.ok) GTEST_SKIP() << "network namespaces are not permitted here (needs root)";
    PcapFixture f;
    configureThreads(f, veth, 4);
    // One datagram to each port from 1024 up from one socket, a flow each,
    // 20,000 a second, from before the threads start until a while after
    // (however long the start takes on a loaded machine).
    ASSERT_TRUE(veth.send(41000, 1));  // the neighbour's address first
    const std::string stop_file =
        (boost::filesystem::temp_directory_path() / boost::filesystem::unique_path("fanout-%%%%%%%%"))
            .string();
    std::thread sender([&] {
        veth.inNs(
            "/usr/bin/python3 -c \"import os,socket,time\ns=socket.socket(2,2)\nfor p in range(1024,65024):\n"
            " s.sendto(b'x',('" +
            veth.local_ip + "',p))\n if p % 500 == 0:\n  time.sleep(0.025)\n  if os.path.exists('" +
            stop_file + "'): break\"");
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    f.reactor.start();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    { std::ofstream{stop_file}; }
    sender.join();
    boost::filesystem::remove(stop_file);
    const auto captured = [&] { return pcapJsonNumber(f.statsJson(), "capturedPackets"); };
    std::uint64_t last = 0;
    while (captured() != last) {
        last = captured();
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    ASSERT_GT(last, 0u);
    const auto sessions = [&] { return pcapJsonSum(f.statsJson(), "tcpSessionCount"); };
    EXPECT_TRUE(PcapFixture::waitFor([&] { return sessions() >= last; })) << last << " " << sessions();
    f.reactor.stop();
    std::map<std::string, int> per_port;
    const boost::regex port("flow\\.s-port=([0-9]+)");
    std::size_t twice = 0;
    for (const std::string& s : f.signatures()) {
        boost::smatch m;
        if (!boost::regex_search(s, m, port)) continue;
        if (++per_port[m[1].str()] > 1 || s.find("packets=1 ") == std::string::npos) ++twice;
    }
    EXPECT_EQ(twice, 0u);
    EXPECT_EQ(per_port.size(), last);
}
