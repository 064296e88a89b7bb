// sFlow version 5: datagram walk, flow records with sampled headers, extended
// records and counter records.
#include "flow_test_support.hpp"

#include "dssl/support/tshark.hpp"

#include <netflow/sflowDecoder.hpp>

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

using namespace flowtest;
using ferrowind::EventContainer;

namespace {

Bytes datagram(const std::vector<Bytes>& samples, std::uint32_t addressType = 1) {
    Bytes d;
    d.u32(5).u32(addressType);
    if (addressType == 2) {
        d.raw({0x20, 0x01, 0x0d, 0xb8}).zeros(11).u8(9);
    } else {
        d.raw({192, 0, 2, 9});
    }
    d.u32(0).u32(1234).u32(99).u32(static_cast<std::uint32_t>(samples.size()));
    for (const Bytes& s : samples) d.raw(s);
    return d;
}
Bytes sample(std::uint32_t format, const Bytes& body) {
    Bytes s;
    s.u32(format).u32(body.len()).raw(body);
    return s;
}
Bytes record(std::uint32_t type, const Bytes& body) {
    Bytes r;
    r.u32(type).u32(body.len()).raw(body);
    return r;
}
Bytes flowSample(const std::vector<Bytes>& records, std::size_t announced = 0) {
    Bytes b;
    b.u32(1).u32(3).u32(512).u32(10000).u32(2).u32(11).u32(12);
    b.u32(static_cast<std::uint32_t>(announced ? announced : records.size()));
    for (const Bytes& r : records) b.raw(r);
    return sample(1, b);
}
Bytes counterSample(const std::vector<Bytes>& records, bool expanded = false, std::size_t announced = 0) {
    Bytes b;
    b.u32(1);
    if (expanded) {
        b.u32(0).u32(4);
    } else {
        b.u32(4);
    }
    b.u32(static_cast<std::uint32_t>(announced ? announced : records.size()));
    for (const Bytes& r : records) b.raw(r);
    return sample(expanded ? 4 : 2, b);
}
Bytes xdrString(const std::string& s) {
    Bytes b;
    b.u32(static_cast<std::uint32_t>(s.size())).text(s).zeros((4 - s.size() % 4) % 4);
    return b;
}
// A VLAN-tagged Ethernet frame with IPv4 and TCP (flags SYN+ACK).
Bytes taggedTcpFrame() {
    Bytes f;
    f.raw({0x00, 0x11, 0x22, 0x33, 0x44, 0x55}).raw({0x66, 0x77, 0x88, 0x99, 0xaa, 0xbb});
    f.u16(0x8100).u16(0x2064).u16(0x0800);
    f.raw({0x45, 0x08}).u16(60).u32(0).raw({64, 6}).u16(0).raw({10, 0, 0, 1}).raw({10, 0, 0, 2});
    f.u16(1025).u16(80).u32(1).u32(0).raw({0x50, 0x12}).u16(1024).u32(0);
    return f;
}
Bytes sampledHeader(const Bytes& frame) {
    Bytes b;
    b.u32(1).u32(frame.len() + 4).u32(4).u32(frame.len()).raw(frame).zeros((4 - frame.size() % 4) % 4);
    return record(1, b);
}

// The first frame of a committed capture (classic pcap, Ethernet) that `pick` accepts.
Bytes frameOf(const std::string& capture, const std::function<bool(const Bytes&)>& pick) {
    std::ifstream in(std::string(MF_SOURCE_DIR) + "/tests/" + capture, std::ios::binary);
    std::vector<unsigned char> file((std::istreambuf_iterator<char>(in)), {});
    auto le32 = [&](std::size_t at) {
        return static_cast<std::uint32_t>(file[at] | file[at + 1] << 8 | file[at + 2] << 16 |
                                          file[at + 3] << 24);
    };
    for (std::size_t at = 24; at + 16 <= file.size();) {
        const std::uint32_t n = le32(at + 8);
        Bytes frame;
        frame.b.assign(file.begin() + static_cast<std::ptrdiff_t>(at + 16),
                       file.begin() + static_cast<std::ptrdiff_t>(at + 16 + n));
        if (pick(frame)) return frame;
        at += 16 + n;
    }
    return {};
}

// A sampled-header record as agents build it: at most the first 128 bytes of
// the frame, the frame length counting the 4-byte FCS the agent stripped.
Bytes agentSample(unsigned protocol, const Bytes& frame) {
    Bytes header;
    header.b.assign(frame.b.begin(),
                    frame.b.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(frame.size(), 128)));
    Bytes b;
    b.u32(protocol)
        .u32(frame.len() + 4)
        .u32(4)
        .u32(header.len())
        .raw(header)
        .zeros((4 - header.size() % 4) % 4);
    return record(1, b);
}

struct SFlow : ::testing::Test {
    Vocabulary vocab = makeVocabulary();
    AsyncsFlowDecoder decoder{log4cplus::Logger::getInstance("test"), 16};
    EventContainer events;
    void SetUp() override {
        addTsharkTerms(vocab);
        decoder.setConfig(vocab, nullptr);
    }
    void decode(const Bytes& d) { decoder.generateEvents("127.0.0.1", d.data(), d.len(), events); }
    // tshark's records of the datagram.
    std::vector<TsharkRecord> dissect(const Bytes& d) {
        const std::string pcap =
            std::string(MF_BINARY_DIR) + "/sflow-test-" + std::to_string(::getpid()) + ".pcap";
        writeUdpPcap(pcap, {std::string(d.b.begin(), d.b.end())}, 6343);
        auto records = tsharkRecords(pcap, "sflow", 6343);
        std::filesystem::remove(pcap);
        return records;
    }
};

}  // namespace

TEST_F(SFlow, SampledHeaderWithVlanIpv4Tcp) {
    decode(datagram({flowSample({sampledHeader(taggedTcpFrame())})}));
    ASSERT_EQ(events.size(), 1u);
    const auto& e = events[0];
    EXPECT_EQ(value(vocab, e, "flow.event-name"), "sFlowRawPacketHeader");
    EXPECT_EQ(value(vocab, e, "flow.s-mac"), "00:11:22:33:44:55");
    EXPECT_EQ(value(vocab, e, "flow.c-mac"), "66:77:88:99:aa:bb");
    EXPECT_EQ(value(vocab, e, "flow.vlan-id"), "100");
    EXPECT_EQ(value(vocab, e, "sflow.ethernet-packet-type"), "2048");
    EXPECT_EQ(value(vocab, e, "flow.c-ip"), "10.0.0.1");
    EXPECT_EQ(value(vocab, e, "flow.s-ip"), "10.0.0.2");
    EXPECT_EQ(value(vocab, e, "ip.protoid"), "6");
    EXPECT_EQ(value(vocab, e, "ip.tos"), "8");
    EXPECT_EQ(value(vocab, e, "ip.packet-len"), "60");
    EXPECT_EQ(value(vocab, e, "flow.c-port"), "1025");
    EXPECT_EQ(value(vocab, e, "flow.s-port"), "80");
    EXPECT_EQ(value(vocab, e, "netflow.tcp-flags"), "18");
    EXPECT_EQ(value(vocab, e, "flow.bytes"), "76");  // the record length
    EXPECT_EQ(value(vocab, e, "sflow.version"), "5");
    EXPECT_EQ(value(vocab, e, "sflow.flow-sequence"), "1234");
    EXPECT_EQ(value(vocab, e, "netflow.exporterIPAddress"), "192.0.2.9");
    EXPECT_EQ(value(vocab, e, "sflow.sampling-rate"), "512");
    EXPECT_EQ(value(vocab, e, "sflow.sample-pool"), "10000");
    EXPECT_EQ(value(vocab, e, "netflow.input-snmpidx"), "11");
    EXPECT_EQ(decoder.getNumberProcessedRecords(), 1u);
}

TEST_F(SFlow, MalformedRecordEndsItsSample) {
    Bytes firstRecord = record(1001, Bytes().u32(10).u32(1).u32(20).u32(2));
    Bytes userWithoutDest = record(1004, Bytes().u32(106).raw(xdrString("alice")).u32(106));
    Bytes third = record(1001, Bytes().u32(1).u32(1).u32(1).u32(1));
    decode(datagram({flowSample({firstRecord, userWithoutDest, third})}));
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(value(vocab, events[0], "flow.event-name"), "sFlowSwitchData");

    events.clear();
    Bytes gatewayNoCommunities = record(1003, Bytes()
                                                  .u32(1)
                                                  .raw({10, 0, 0, 1})
                                                  .u32(1)
                                                  .u32(2)
                                                  .u32(3)
                                                  .u32(1)
                                                  .u32(2)
                                                  .u32(1)
                                                  .u32(65000)
                                                  .u32(0)
                                                  .u32(100));
    decode(datagram({flowSample({gatewayNoCommunities, third})}));
    EXPECT_TRUE(events.empty());
}

TEST_F(SFlow, ExtendedRecords) {
    Bytes user = record(1004, Bytes().u32(106).raw(xdrString("alice")).u32(106).raw(xdrString("bob")));
    Bytes gateway = record(1003, Bytes()
                                     .u32(1)
                                     .raw({10, 0, 0, 1})
                                     .u32(1)
                                     .u32(2)
                                     .u32(3)
                                     .u32(2)
                                     .u32(2)
                                     .u32(2)
                                     .u32(64512)
                                     .u32(64513)
                                     .u32(1)
                                     .u32(1)
                                     .u32(7)
                                     .u32(2)
                                     .u32(0x10001)
                                     .u32(0x10002)
                                     .u32(100));
    Bytes otherEnterprise = record((4300u << 12) | 1, Bytes().u32(0));
    decode(datagram({flowSample({user, otherEnterprise, gateway})}));
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(value(vocab, events[0], "sflow.src-user"), "alice");
    EXPECT_EQ(value(vocab, events[0], "sflow.dest-user"), "bob");
    EXPECT_EQ(values(vocab, events[1], "sflow.dest-path-as-nums"),
              (std::vector<std::string>{"64512", "64513", "7"}));
    EXPECT_EQ(values(vocab, events[1], "sflow.gateway-communities"),
              (std::vector<std::string>{"65537", "65538"}));
    EXPECT_EQ(value(vocab, events[1], "sflow.route-localpref"), "100");
    EXPECT_EQ(value(vocab, events[1], "netflow.c-sysnum"), "2");
}

TEST_F(SFlow, CounterRecords) {
    Bytes iface;
    iface.u32(3).u32(6).u64(1000000000).u32(1).u32(3).u64(123456789012ULL);
    for (int i = 0; i < 6; ++i) iface.u32(i);
    iface.u64(987654321098ULL);
    for (int i = 0; i < 5; ++i) iface.u32(10 + i);
    iface.u32(1);
    ASSERT_EQ(iface.size(), 88u);
    Bytes ethernet;
    for (int i = 0; i < 13; ++i) ethernet.u32(100 + i);
    Bytes processor;
    processor.u32(1500).u32(1200).u32(1100).u64(8ULL << 30).u64(3ULL << 30);
    decode(datagram({counterSample({record(1, iface)}, true),
                     counterSample({record(2, ethernet), record(1001, processor)})}));
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(value(vocab, events[0], "flow.event-name"), "sFlowInterface");
    EXPECT_EQ(value(vocab, events[0], "flow.bytes"), "88");
    EXPECT_EQ(value(vocab, events[0], "flow.interface-index"), "3");
    EXPECT_EQ(value(vocab, events[0], "flow.interface-speed"), "1000000000");
    EXPECT_EQ(value(vocab, events[0], "flow.interface-input-octets"), "123456789012");
    EXPECT_EQ(value(vocab, events[0], "flow.interface-output-octets"), "987654321098");
    EXPECT_EQ(value(vocab, events[0], "flow.interface-promiscuous"), "1");
    EXPECT_EQ(value(vocab, events[1], "sflow.dot3StatsAlignmentErrors"), "100");
    EXPECT_EQ(value(vocab, events[1], "sflow.dot3StatsSymbolErrors"), "112");
    EXPECT_EQ(value(vocab, events[2], "sflow.total-mem"), std::to_string(8ULL << 30));
    EXPECT_EQ(value(vocab, events[2], "sflow.free-mem"), std::to_string(3ULL << 30));
    EXPECT_EQ(value(vocab, events[2], "sflow.cpu_percent_5s"), "1500");
}

TEST_F(SFlow, CounterWalkLimits) {
    Bytes processor;
    processor.u32(1).u32(2).u32(3).u64(4).u64(5);
    Bytes shortProcessor = processor;
    shortProcessor.b.resize(24);
    struct Case {
        const char* name;
        Bytes datagram;
        std::size_t events;
    };
    const Case cases[] = {
        {"record declaring less than its layout", datagram({counterSample({record(1001, shortProcessor)})}),
         0},
        {"announces one, carries two",
         datagram({counterSample({record(1001, processor), record(1001, processor)}, false, 1)}), 1},
        {"unknown format skipped",
         datagram({counterSample({record(7, Bytes().u32(0)), record(1001, processor)})}), 1},
        {"counter then flow sample",
         datagram({counterSample({record(1001, processor)}),
                   flowSample({record(1001, Bytes().u32(1).u32(1).u32(1).u32(1))})}),
         2},
    };
    for (const Case& c : cases) {
        events.clear();
        decode(c.datagram);
        EXPECT_EQ(events.size(), c.events) << c.name;
    }
    // A record running past its sample yields nothing more for that sample.
    events.clear();
    Bytes overrun = datagram({counterSample({record(1001, processor)})});
    overrun.b[overrun.size() - 28 - 4 + 3] = 200;
    decode(overrun);
    EXPECT_TRUE(events.empty());
}

TEST_F(SFlow, DatagramLevelRefusals) {
    Bytes shortOne = datagram({});
    shortOne.b.resize(24);
    Bytes v4 = datagram({flowSample({record(1001, Bytes().u32(1).u32(1).u32(1).u32(1))})});
    v4.b[3] = 4;
    Bytes type3 = datagram({flowSample({record(1001, Bytes().u32(1).u32(1).u32(1).u32(1))})});
    type3.b[7] = 3;
    for (const Bytes& d : {shortOne, v4, type3}) {
        EXPECT_FALSE(decoder.generateEvents("x", d.data(), d.len(), events));
    }
    EXPECT_TRUE(events.empty());
    decode(datagram({flowSample({record(1001, Bytes().u32(1).u32(1).u32(1).u32(1))})}, 2));
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(value(vocab, events[0], "netflow.exporterIPAddress"), "2001:db8::9");
}

// Frames of committed captures wrapped as agents sample them, with Ethernet
// or starting at the IP header: the event holds what tshark dissects from the
// same datagram (addresses, protocol, lengths, ports or ICMP type and code).
TEST_F(SFlow, SampledHeadersOfRealFramesMatchTshark) {
    if (!dssltest::tsharkAvailable()) GTEST_SKIP() << "tshark is not installed";
    const Bytes udp6 = frameOf("dpi/captures/dns_dnsmasq.pcap", [](const Bytes& f) {
        return f.size() > 54 && f.b[12] == 0x86 && f.b[13] == 0xdd && f.b[20] == 17;
    });
    const Bytes icmp = frameOf("captures/ping.pcap", [](const Bytes& f) {
        return f.size() > 34 && f.b[12] == 0x08 && f.b[13] == 0x00 && f.b[23] == 1;
    });
    ASSERT_FALSE(udp6.b.empty());
    ASSERT_FALSE(icmp.b.empty());
    auto withoutEthernet = [](const Bytes& f) {
        Bytes ip;
        ip.b.assign(f.b.begin() + 14, f.b.end());
        return ip;
    };
    struct Case {
        const char* name;
        Bytes record;
        const char* mustCompare;
    };
    const Case cases[] = {
        {"Ethernet, IPv6, UDP", agentSample(1, udp6),
         "flow.c-mac flow.s-mac flow.c-ip flow.s-ip ip.protoid ip.packet-len flow.c-port flow.s-port"},
        {"IPv6, UDP", agentSample(12, withoutEthernet(udp6)),
         "flow.c-ip flow.s-ip ip.protoid ip.packet-len flow.c-port flow.s-port"},
        {"Ethernet, IPv4, ICMP", agentSample(1, icmp),
         "flow.c-mac flow.c-ip flow.s-ip ip.protoid ip.tos ip.packet-len icmp.type icmp.code"},
        {"IPv4, ICMP", agentSample(11, withoutEthernet(icmp)),
         "flow.c-ip flow.s-ip ip.protoid ip.tos ip.packet-len icmp.type icmp.code"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        events.clear();
        const Bytes d = datagram({flowSample({c.record})});
        decode(d);
        const std::vector<TsharkRecord> records = dissect(d);
        ASSERT_EQ(events.size(), 1u);
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(value(vocab, events[0], "flow.event-name"), "sFlowRawPacketHeader");
        TsharkComparison comparison;
        compareWithTshark(vocab, events[0], records[0], comparison);
        for (const std::string& m : comparison.mismatches) ADD_FAILURE() << m;
        std::istringstream terms(c.mustCompare);
        std::string term;
        while (terms >> term) EXPECT_EQ(1u, comparison.compared.count(term)) << term << " was never compared";
    }
    // What tshark shows, as the event has it.
    EXPECT_EQ(value(vocab, events[0], "flow.c-ip"), "10.77.0.1");
    EXPECT_EQ(value(vocab, events[0], "icmp.type"), "8");
}

// Token ring, 100BaseVG and VLAN counter records: every field lands in its
// term (64-bit counters with their high word), with the record's name and
// size, and tshark reads the same values from the same datagram.
TEST_F(SFlow, TokenRingVgAndVlanCounters) {
    const char* const tokenRing[] = {"sflow.dot5StatsLineErrors",
                                     "sflow.dot5StatsBurstErrors",
                                     "sflow.dot5StatsACErrors",
                                     "sflow.dot5StatsAbortTransErrors",
                                     "sflow.dot5StatsInternalErrors",
                                     "sflow.dot5StatsLostFrameErrors",
                                     "sflow.dot5StatsReceiveCongestions",
                                     "sflow.dot5StatsFrameCopiedErrors",
                                     "sflow.dot5StatsTokenErrors",
                                     "sflow.dot5StatsSoftErrors",
                                     "sflow.dot5StatsHardErrors",
                                     "sflow.dot5StatsSignalLoss",
                                     "sflow.dot5StatsTransmitBeacons",
                                     "sflow.dot5StatsRecoverys",
                                     "sflow.dot5StatsLobeWires",
                                     "sflow.dot5StatsRemoves",
                                     "sflow.dot5StatsSingles",
                                     "sflow.dot5StatsFreqErrors"};
    Bytes ring;
    for (std::uint32_t i = 0; i < 18; ++i) ring.u32(1000 + i);
    // 100BaseVG: frames are 32-bit, octets 64-bit.
    const std::uint64_t high = 1ULL << 32;
    const std::pair<const char*, std::uint64_t> vg[] = {
        {"sflow.dot12InHighPriorityFrames", 2001},
        {"sflow.dot12InHighPriorityOctets", high + 2002},
        {"sflow.dot12InNormPriorityFrames", 2003},
        {"sflow.dot12InNormPriorityOctets", 2 * high + 2004},
        {"sflow.dot12InIPMErrors", 2005},
        {"sflow.dot12InOversizeFrameErrors", 2006},
        {"sflow.dot12InDataErrors", 2007},
        {"sflow.dot12InNullAddressedFrames", 2008},
        {"sflow.dot12OutHighPriorityFrames", 2009},
        {"sflow.dot12OutHighPriorityOctetss", 3 * high + 2010},
        {"sflow.dot12TransitionIntoTrainings", 2011},
        {"sflow.dot12HCInHighPriorityOctets", 4 * high + 2012},
        {"sflow.dot12HCInNormPriorityOctets", 5 * high + 2013},
        {"sflow.dot12HCOutHighPriorityOctets", 6 * high + 2014}};
    Bytes vgBody;
    for (const auto& [term, v] : vg) {
        const std::string t = term;
        if (t.find("Octets") != std::string::npos) {
            vgBody.u64(v);
        } else {
            vgBody.u32(static_cast<std::uint32_t>(v));
        }
    }
    const std::pair<const char*, std::uint64_t> vlan[] = {{"flow.vlan-id", 100},
                                                          {"sflow.vlanOctets", 7 * high + 3001},
                                                          {"sflow.vlan-ucast-packets", 3002},
                                                          {"sflow.vlan-multicast-packets", 3003},
                                                          {"sflow.vlan-broadcast-packets", 3004},
                                                          {"sflow.vlanDiscards", 3005}};
    Bytes vlanBody;
    vlanBody.u32(100).u64(7 * high + 3001).u32(3002).u32(3003).u32(3004).u32(3005);
    ASSERT_EQ(ring.size(), 72u);
    ASSERT_EQ(vgBody.size(), 80u);
    ASSERT_EQ(vlanBody.size(), 28u);

    const Bytes d = datagram(
        {counterSample({record(3, ring), record(4, vgBody)}, true), counterSample({record(5, vlanBody)})});
    decode(d);
    ASSERT_EQ(events.size(), 3u);
    const struct {
        const char* name;
        const char* size;
    } named[] = {{"sFlowTokenRing", "72"}, {"sFlow100BaseVG", "80"}, {"sFlowVlan", "28"}};
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(value(vocab, events[i], "flow.event-name"), named[i].name);
        EXPECT_EQ(value(vocab, events[i], "flow.bytes"), named[i].size);
        EXPECT_EQ(value(vocab, events[i], "flow.cs-bytes"), named[i].size);
        EXPECT_EQ(value(vocab, events[i], "sflow.version"), "5");
        EXPECT_EQ(value(vocab, events[i], "sflow.flow-sequence"), "1234");
        EXPECT_EQ(value(vocab, events[i], "netflow.exporterIPAddress"), "192.0.2.9");
    }
    for (std::uint32_t i = 0; i < 18; ++i)
        EXPECT_EQ(value(vocab, events[0], tokenRing[i]), std::to_string(1000 + i)) << tokenRing[i];
    for (const auto& [term, v] : vg) EXPECT_EQ(value(vocab, events[1], term), std::to_string(v)) << term;
    for (const auto& [term, v] : vlan) EXPECT_EQ(value(vocab, events[2], term), std::to_string(v)) << term;

    if (!dssltest::tsharkAvailable()) GTEST_SKIP() << "tshark is not installed";
    const std::vector<TsharkRecord> records = dissect(d);
    ASSERT_EQ(records.size(), 3u);
    TsharkComparison comparison;
    for (std::size_t i = 0; i < 3; ++i) compareWithTshark(vocab, events[i], records[i], comparison);
    for (const std::string& m : comparison.mismatches) ADD_FAILURE() << m;
    for (const char* term : tokenRing) EXPECT_EQ(1u, comparison.compared.count(term)) << term;
    for (const auto& [term, v] : vg) EXPECT_EQ(1u, comparison.compared.count(term)) << term;
    for (const auto& [term, v] : vlan) EXPECT_EQ(1u, comparison.compared.count(term)) << term;
}
