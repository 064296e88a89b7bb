// Captures of real clients and servers (tests/dssl/make_captures.sh) and of
// edited TCP exchanges (make_edge_captures.py), replayed through the frame
// decoder and one capture environment; tshark reading the same file is the
// oracle for the reassembled payload and the per-direction counts.
#include "support/replay.hpp"
#include "support/tshark.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

using namespace dssltest;

namespace {

std::string capture(const std::string& name) {
    return std::string(MF_SOURCE_DIR) + "/tests/dssl/captures/" + name;
}

// tshark writes "[N bytes missing in capture file]" and a NUL where a gap is;
// takes those out and returns the gap lengths.
std::string stripMissingMarkers(const std::string& data, std::vector<uint32_t>& gaps) {
    static const std::string marker = " bytes missing in capture file]";
    std::string out;
    size_t pos = 0;
    for (;;) {
        size_t tail = data.find(marker, pos);
        size_t open = tail == std::string::npos ? std::string::npos : data.rfind('[', tail);
        if (open == std::string::npos || open < pos) {
            out += data.substr(pos);
            return out;
        }
        out += data.substr(pos, open - pos);
        gaps.push_back(static_cast<uint32_t>(std::stoul(data.substr(open + 1, tail - open - 1))));
        pos = tail + marker.size();
        if (pos < data.size() && data[pos] == '\0') ++pos;
    }
}

std::string endpoint(const ip_addr& a, uint16_t port) {
    return addressString(a) + ":" + std::to_string(port);
}

const ReplaySession* findTcp(const ReplayResult& r, const std::string& x, const std::string& y) {
    for (const auto& s : r.sessions) {
        if (s.ip_protocol != 6) continue;
        std::string c = endpoint(s.client, s.client_port), v = endpoint(s.server, s.server_port);
        if ((c == x && v == y) || (c == y && v == x)) return &s;
    }
    return nullptr;
}

const ReplayDir& dirFrom(const ReplaySession& s, const std::string& sender) {
    return endpoint(s.client, s.client_port) == sender ? s.dir[0] : s.dir[1];
}

class CaptureOracle : public ::testing::Test {
protected:
    void SetUp() override {
        if (!tsharkAvailable()) GTEST_SKIP() << "tshark is not installed";
    }

    // Every TCP stream tshark sees was reassembled byte for byte, per direction.
    static void expectPayloadsMatch(const std::string& file, const ReplayResult& r) {
        int streams = tsharkTcpStreamCount(file);
        ASSERT_GT(streams, 0);
        for (int i = 0; i < streams; ++i) {
            TsharkFollow f = tsharkFollow(file, i);
            const ReplaySession* s = findTcp(r, f.node0, f.node1);
            ASSERT_NE(s, nullptr) << file << " stream " << i << " " << f.node0 << " <-> " << f.node1;
            EXPECT_TRUE(dirFrom(*s, f.node0).payload == f.data0)
                << file << " stream " << i << " from " << f.node0 << ": "
                << dirFrom(*s, f.node0).payload.size() << " bytes, tshark " << f.data0.size();
            EXPECT_TRUE(dirFrom(*s, f.node1).payload == f.data1)
                << file << " stream " << i << " from " << f.node1 << ": "
                << dirFrom(*s, f.node1).payload.size() << " bytes, tshark " << f.data1.size();
            EXPECT_TRUE(dirFrom(*s, f.node0).gaps.empty() && dirFrom(*s, f.node1).gaps.empty());
        }
    }

    // Packets and bytes per direction of every TCP or UDP conversation.
    static void expectCountsMatch(const std::string& file, const ReplayResult& r, const std::string& kind,
                                  bool encapsulated = false) {
        auto convs = tsharkConv(file, kind);
        ASSERT_FALSE(convs.empty()) << file;
        auto exact = tsharkBytesPerDirection(file, kind, kind);
        uint8_t proto = kind == "tcp" ? 6 : 17;
        for (const auto& c : convs) {
            const ReplaySession* s = nullptr;
            for (const auto& x : r.sessions) {
                std::string ce = endpoint(x.client, x.client_port), se = endpoint(x.server, x.server_port);
                if (x.ip_protocol == proto && ((ce == c.a && se == c.b) || (ce == c.b && se == c.a))) s = &x;
            }
            ASSERT_NE(s, nullptr) << file << " " << c.a << " <-> " << c.b;
            const ReplayDir& ab = dirFrom(*s, c.a);
            const ReplayDir& ba = dirFrom(*s, c.b);
            EXPECT_EQ(ab.packets, c.frames_ab) << file << " " << c.a << " -> " << c.b;
            EXPECT_EQ(ba.packets, c.frames_ba) << file << " " << c.b << " -> " << c.a;
            // Inside VXLAN the stream counts the inner frame; tshark counts the
            // frame on the wire, which the packet callback sees as wire_length.
            uint64_t ab_bytes = encapsulated ? ab.wire_bytes : ab.bytes;
            uint64_t ba_bytes = encapsulated ? ba.wire_bytes : ba.bytes;
            EXPECT_TRUE(sizeMatches(c.bytes_ab, ab_bytes)) << c.bytes_ab << " vs " << ab_bytes;
            EXPECT_TRUE(sizeMatches(c.bytes_ba, ba_bytes)) << c.bytes_ba << " vs " << ba_bytes;
            EXPECT_EQ(ab_bytes, exact[c.a + ">" + c.b]);
            EXPECT_EQ(ba_bytes, exact[c.b + ">" + c.a]);
        }
    }
};

struct RealCapture {
    const char* file;
    bool tcp, udp, encapsulated;
};
void PrintTo(const RealCapture& c, std::ostream* os) { *os << c.file; }

class RealCaptures : public CaptureOracle, public ::testing::WithParamInterface<RealCapture> {};

TEST_P(RealCaptures, ReassemblyAndCountsMatchTshark) {
    const RealCapture& c = GetParam();
    std::string file = capture(c.file);
    for (int own : {0, 1}) {
        ReplayOptions o;
        o.own_packets = own;
        ReplayResult r = replayPcap(file, o);
        ASSERT_EQ(r.frames, r.decoded) << c.file;
        for (const auto& s : r.sessions) {
            EXPECT_TRUE(s.closed);
            EXPECT_TRUE(s.errors.empty());
        }
        if (c.tcp) {
            expectPayloadsMatch(file, r);
            expectCountsMatch(file, r, "tcp", c.encapsulated);
        }
        if (c.udp) expectCountsMatch(file, r, "udp", c.encapsulated);
    }
}

INSTANTIATE_TEST_SUITE_P(Dssl, RealCaptures,
                         ::testing::Values(RealCapture{"http.pcap", true, false, false},
                                           RealCapture{"nc.pcap", true, false, false},
                                           RealCapture{"dns.pcap", true, true, false},
                                           RealCapture{"vlan.pcap", true, false, false},
                                           RealCapture{"vxlan.pcap", true, false, true}),
                         [](const auto& info) {
                             std::string n = info.param.file;
                             return n.substr(0, n.find('.'));
                         });

TEST_F(CaptureOracle, HttpKeepAliveAndDownloadSessions) {
    ReplayResult r = replayPcap(capture("http.pcap"));
    ASSERT_EQ(r.sessions.size(), 2u);
    // Three requests on the first connection, each answered in order.
    const ReplaySession& keep = r.sessions[0];
    EXPECT_EQ(keep.type, SESSION_TYPE_TCP);
    EXPECT_EQ(keep.server_port, 8080);
    size_t first = keep.dir[0].payload.find("GET /small1.txt"),
           third = keep.dir[0].payload.find("GET /small3.txt");
    EXPECT_NE(first, std::string::npos);
    EXPECT_NE(third, std::string::npos);
    EXPECT_LT(first, third);
    EXPECT_GE(r.sessions[1].dir[1].payload.size(), 150000u);
    EXPECT_GT(r.sessions[1].dir[1].data_packets, 100u);
}

TEST_F(CaptureOracle, VlanAndVxlanIdentifiersReachTheSession) {
    ReplayResult vlan = replayPcap(capture("vlan.pcap"));
    ASSERT_FALSE(vlan.sessions.empty());
    for (const auto& s : vlan.sessions) EXPECT_EQ(s.vlan_ids[0], 5);
    ReplayResult vx = replayPcap(capture("vxlan.pcap"));
    ASSERT_EQ(vx.sessions.size(), 1u);
    EXPECT_EQ(addressString(vx.sessions[0].client), "10.88.0.1");
    EXPECT_EQ(vx.sessions[0].server_port, 8080);
}

TEST_F(CaptureOracle, IcmpAndArpSessions) {
    // Ping on loopback: one IP session (protocol 1) holding every echo.
    ReplayResult ping = replayPcap(capture("ping.pcap"));
    ASSERT_EQ(ping.sessions.size(), 1u);
    EXPECT_EQ(ping.sessions[0].type, SESSION_TYPE_IP);
    EXPECT_EQ(ping.sessions[0].ip_protocol, 1);
    EXPECT_EQ(int(ping.sessions[0].dir[0].packets + ping.sessions[0].dir[1].packets),
              tsharkCount(capture("ping.pcap"), "icmp"));

    // Across a veth pair: the ARP request and its reply share one session,
    // the echoes form an IP session whose directions match tshark's.
    std::string file = capture("arp.pcap");
    ReplayResult r = replayPcap(file);
    const ReplaySession* arp = nullptr;
    const ReplaySession* icmp = nullptr;
    for (const auto& s : r.sessions) {
        if (s.type == SESSION_TYPE_ARP) arp = &s;
        if (s.type == SESSION_TYPE_IP) icmp = &s;
    }
    ASSERT_NE(arp, nullptr);
    ASSERT_NE(icmp, nullptr);
    EXPECT_EQ(addressString(arp->client), "10.77.0.1");
    EXPECT_EQ(int(arp->dir[0].packets), tsharkCount(file, "arp.opcode == 1"));
    EXPECT_EQ(int(arp->dir[1].packets), tsharkCount(file, "arp.opcode == 2"));
    auto convs = tsharkConv(file, "ip");
    ASSERT_EQ(convs.size(), 1u);
    const ReplayDir& ab = addressString(icmp->client) == convs[0].a ? icmp->dir[0] : icmp->dir[1];
    const ReplayDir& ba = addressString(icmp->client) == convs[0].a ? icmp->dir[1] : icmp->dir[0];
    EXPECT_EQ(ab.packets, convs[0].frames_ab);
    EXPECT_EQ(ba.packets, convs[0].frames_ba);
    EXPECT_TRUE(sizeMatches(convs[0].bytes_ab, ab.bytes));
}

TEST_F(CaptureOracle, DnsQueriesAreOneUdpSessionEach) {
    // DNS: each UDP query comes from its own port and is its own session.
    ReplayResult r = replayPcap(capture("dns.pcap"));
    int udp = 0;
    for (const auto& s : r.sessions)
        if (s.type == SESSION_TYPE_UDP) {
            ++udp;
            EXPECT_EQ(s.server_port, 5353);
            EXPECT_EQ(s.dir[0].packets, 1u);
            EXPECT_EQ(s.dir[1].packets, 1u);
        }
    EXPECT_EQ(udp, 3);
}

// Edited exchanges: every byte delivered once and in order, gaps reported.
struct EdgeCapture {
    const char* file;
    uint32_t gaps;             // gaps reported in the server-to-client direction
    uint32_t retransmissions;  // counted over both directions
};
void PrintTo(const EdgeCapture& c, std::ostream* os) { *os << c.file; }

class EdgeCaptures : public CaptureOracle, public ::testing::WithParamInterface<EdgeCapture> {};

TEST_P(EdgeCaptures, DeliveredOnceInOrder) {
    const EdgeCapture& c = GetParam();
    std::string file = capture(c.file);
    for (int own : {0, 1}) {
        ReplayOptions o;
        o.own_packets = own;
        ReplayResult r = replayPcap(file, o);
        ASSERT_EQ(r.sessions.size(), 1u);
        const ReplaySession& s = r.sessions[0];
        TsharkFollow f = tsharkFollow(file, 0);
        std::vector<uint32_t> tshark_gaps;
        std::string data1 = stripMissingMarkers(f.data1, tshark_gaps);
        EXPECT_TRUE(s.dir[0].payload == f.data0) << s.dir[0].payload.size() << " vs " << f.data0.size();
        EXPECT_TRUE(s.dir[1].payload == data1) << s.dir[1].payload.size() << " vs " << data1.size();
        EXPECT_TRUE(s.dir[0].gaps.empty());
        ASSERT_EQ(s.dir[1].gaps.size(), c.gaps);
        ASSERT_EQ(tshark_gaps.size(), c.gaps);
        for (size_t i = 0; i < tshark_gaps.size(); ++i) EXPECT_EQ(s.dir[1].gaps[i].second, tshark_gaps[i]);
        EXPECT_EQ(s.dir[0].retransmissions + s.dir[1].retransmissions, c.retransmissions);
        EXPECT_TRUE(s.errors.empty());
    }
}

INSTANTIATE_TEST_SUITE_P(Dssl, EdgeCaptures,
                         ::testing::Values(EdgeCapture{"reorder.pcap", 0, 0}, EdgeCapture{"dup.pcap", 0, 4},
                                           EdgeCapture{"overlap.pcap", 0, 1},
                                           EdgeCapture{"missing.pcap", 1, 0},
                                           EdgeCapture{"missing_tail.pcap", 1, 0},
                                           EdgeCapture{"wrap.pcap", 0, 0}),
                         [](const auto& info) {
                             std::string n = info.param.file;
                             return n.substr(0, n.find('.'));
                         });

}  // namespace
