// The layer-3 plugins on captures made with real peers (make_captures.sh),
// read through the capture path, against tshark reading the same files.
#include "support/l3_capture.hpp"
#include "sniffer/support/pcap_support.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <map>

using namespace l3test;

namespace {

const std::set<std::string> kAllEvents = {"arp.event", "icmp.event", "igmp.event", "flow.ip-event"};

std::string capture(const std::string& name) { return sourceFile("tests/qosmos/captures/" + name); }

std::string upper(std::string s) {
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

std::vector<std::string> split(const std::string& s) {
    std::vector<std::string> out;
    std::string::size_type start = 0;
    if (s.empty()) return out;
    while (true) {
        const auto comma = s.find(',', start);
        out.push_back(s.substr(start, comma - start));
        if (comma == std::string::npos) return out;
        start = comma + 1;
    }
}

class L3Captures : public ::testing::Test {
protected:
    void SetUp() override {
        if (!haveTshark()) GTEST_SKIP() << "tshark is not installed";
    }
};

}  // namespace

TEST_F(L3Captures, OneArpEventPerFrameWithTsharksFields) {
    const std::string file = capture("arp.pcap");
    const auto events = ofType(readCapture(file, makeProxy(kAllEvents)).events, "arp.event");
    const auto frames = tsharkFields(
        file, "arp", {"arp.opcode", "arp.src.proto_ipv4", "arp.dst.proto_ipv4", "arp.src.hw_mac"});
    ASSERT_EQ(8u, frames.size());  // requests, replies, gratuitous requests and replies
    ASSERT_EQ(frames.size(), events.size());
    for (std::size_t i = 0; i < frames.size(); ++i) {
        SCOPED_TRACE("frame " + std::to_string(i));
        const Event& e = *events[i];
        EXPECT_EQ(frames[i][0] == "1" ? "request" : "reply", text(e, "arp.opcode"));
        EXPECT_EQ(frames[i][1], text(e, "flow.c-ip"));
        EXPECT_EQ(frames[i][2], text(e, "flow.s-ip"));
        EXPECT_EQ(upper(frames[i][3]), text(e, "arp.src-mac"));
        EXPECT_EQ(std::vector<unsigned>{1}, u32s(e, "flow.cs-packets"));
        EXPECT_EQ(28ul, u64(e, "flow.cs-bytes"));
        EXPECT_TRUE(texts(e, "flow.sc-bytes").empty());
        EXPECT_EQ(std::vector<unsigned>({1, 6, 0x800, 4}),
                  (std::vector<unsigned>{u32s(e, "arp.hardware-type")[0], u32s(e, "arp.hardware-size")[0],
                                         u32s(e, "arp.protocol-type")[0], u32s(e, "arp.protocol-size")[0]}));
    }
}

TEST_F(L3Captures, OneIcmpEventPerMessageWithTsharksFields) {
    const std::string file = capture("icmp.pcap");
    const auto events = ofType(readCapture(file, makeProxy(kAllEvents)).events, "icmp.event");
    // tshark shows a fragmented message once, on its last fragment, where the
    // capture path hands on the whole datagram.
    const auto frames = tsharkFields(
        file, "icmp || icmpv6",
        {"icmp.type", "icmp.code", "icmp.ident", "icmp.seq", "icmp.resptime", "icmpv6.type", "icmpv6.code"});
    ASSERT_GE(frames.size(), 20u);
    ASSERT_EQ(frames.size(), events.size());
    int replies = 0, v6_echoes = 0;
    for (std::size_t i = 0; i < frames.size(); ++i) {
        SCOPED_TRACE("message " + std::to_string(i));
        const auto& f = frames[i];
        const Event& e = *events[i];
        if (!f[0].empty()) {
            EXPECT_EQ(f[0], std::to_string(u32s(e, "icmp.type").at(0)));
            EXPECT_EQ(f[1], std::to_string(u32s(e, "icmp.code").at(0)));
            EXPECT_EQ(f[2], std::to_string(u32s(e, "icmp.id").at(0)));
            EXPECT_EQ(f[3], std::to_string(u32s(e, "icmp.sequence").at(0)));
            EXPECT_EQ(f[0] == "8" ? "Echo" : "Echo Reply", text(e, "icmp.type-string"));
            if (!f[4].empty()) {
                const double tshark_us = std::stod(f[4]) * 1000.0;  // resptime is in milliseconds
                EXPECT_NEAR(tshark_us, u32s(e, "flow.time-taken").at(0), 1000.0);
                ++replies;
            }
        } else {
            EXPECT_EQ(f[5], std::to_string(u32s(e, "icmp.type").at(0)));
            EXPECT_EQ(f[6], std::to_string(u32s(e, "icmp.code").at(0)));
            EXPECT_TRUE(u32s(e, "icmp.id").empty());
            if (f[5] == "128") {
                EXPECT_EQ("Echo Request", text(e, "icmp.type-string"));
                ++v6_echoes;
            }
        }
    }
    EXPECT_EQ(6, replies);  // three sizes, two pings each
    EXPECT_EQ(4, v6_echoes);
}

// With eight processors the file's reader puts the fragments together: the
// same events, fragment counts and all, as with one.
TEST_F(L3Captures, FragmentedDatagramsGiveTheSameEventsWithEightThreads) {
    for (const std::string& file : {capture("icmp.pcap"), sourceFile("tests/captures/frag.pcap"),
                                    sourceFile("tests/captures/frag_vlan.pcap")}) {
        SCOPED_TRACE(file);
        const auto signatures = [&](unsigned threads) {
            std::vector<std::string> out;
            for (const EventPtr& e : readCapture(file, makeProxy(kAllEvents), threads).events)
                out.push_back(pcaptest::signature(*e));
            std::sort(out.begin(), out.end());
            return out;
        };
        const auto one = signatures(1);
        ASSERT_FALSE(one.empty());
        EXPECT_EQ(one, signatures(8));
    }
}

TEST_F(L3Captures, OneIgmpEventPerMessageWithTsharksGroupsAndRecordTypes) {
    const std::string file = capture("igmp.pcap");
    const Replay r = readCapture(file, makeProxy(kAllEvents));
    const auto events = ofType(r.events, "igmp.event");
    const auto frames =
        tsharkFields(file, "igmp", {"igmp.version", "igmp.type", "igmp.maddr", "igmp.record_type"});
    ASSERT_GE(frames.size(), 10u);
    ASSERT_EQ(frames.size(), events.size());
    bool seen_v2 = false, seen_v3 = false;
    for (std::size_t i = 0; i < frames.size(); ++i) {
        SCOPED_TRACE("message " + std::to_string(i));
        const auto& f = frames[i];
        const Event& e = *events[i];
        EXPECT_EQ(std::stoul(f[1], nullptr, 16), u32s(e, "igmp.type").at(0));
        if (f[0] == "3") {
            seen_v3 = true;
            EXPECT_EQ("Membership Report", text(e, "igmp.type-string"));
            EXPECT_EQ(split(f[2]), texts(e, "igmp.group-record-multicast-address"));
            EXPECT_EQ(split(f[3]), texts(e, "igmp.group-record-type"));
            EXPECT_EQ(split(f[2]).size(), u32s(e, "igmp.num-groups").at(0));
        } else {
            seen_v2 = true;
            EXPECT_EQ(f[1] == "0x17" ? "Leave Group" : "Membership Report", text(e, "igmp.type-string"));
            EXPECT_EQ(f[2], text(e, "igmp.multicast-address"));
        }
    }
    EXPECT_TRUE(seen_v2 && seen_v3);
    bool igmp2_stack = false;
    for (const auto& flow : r.flows) igmp2_stack = igmp2_stack || flow->stack == "ip:igmp2";
    EXPECT_TRUE(igmp2_stack);
}

struct FlowCase {
    const char* file;
    const char* stack;  // of flows of this transport; the DPI plugin names TCP and UDP applications
    const char* transport;
};

class IpFlowEvents : public ::testing::TestWithParam<FlowCase> {
protected:
    void SetUp() override {
        if (!haveTshark()) GTEST_SKIP() << "tshark is not installed";
    }
};

TEST_P(IpFlowEvents, BytesPerDirectionAreTsharksIpPayloadLengths) {
    const FlowCase& c = GetParam();
    const std::string file = sourceFile(c.file);
    const Replay r = readCapture(file, makeProxy(kAllEvents));
    int checked = 0;
    std::map<std::string, std::pair<unsigned long, unsigned long>> ours;  // bytes, fragments
    std::map<std::string, unsigned long> tshark_sum, tshark_fragments;
    for (const auto& flow : r.flows) {
        if (flow->type == SESSION_TYPE_ARP) continue;
        const auto ip_events = ofType(flow->events, "flow.ip-event");
        ASSERT_EQ(1u, ip_events.size()) << "one flow event per closed flow";
        const Event& e = *ip_events[0];
        const std::string cip = text(e, "flow.c-ip"), sip = text(e, "flow.s-ip");
        const unsigned version = u32s(e, "ip.version").at(0);
        const std::string proto = text(e, "flow.protocol");
        SCOPED_TRACE(cip + " > " + sip + " " + proto);
        const std::string field = version == 4 ? "ip" : "ipv6";
        // Per direction: addresses and, for TCP and UDP, ports; every segment
        // counts, handshake and pure acknowledgements too.
        const auto filter = [&](bool cs) {
            const std::string src = cs ? cip : sip, dst = cs ? sip : cip;
            std::string f = field + ".src==" + src + " && " + field + ".dst==" + dst;
            if (flow->type == SESSION_TYPE_IP) return f + " && !tcp && !udp";
            const std::string tp = flow->type == SESSION_TYPE_UDP ? "udp" : "tcp";
            const std::string cport = std::to_string(u32s(e, "flow.c-port").at(0)),
                              sport = std::to_string(u32s(e, "flow.s-port").at(0));
            f += " && " + tp + ".srcport==" + (cs ? cport : sport) + " && " + tp +
                 ".dstport==" + (cs ? sport : cport);
            return f;
        };
        const auto sum = [&](bool cs) {
            const auto rows =
                tsharkFields(file, filter(cs),
                             version == 4 ? std::vector<std::string>{"ip.len", "ip.hdr_len"}
                                          : std::vector<std::string>{"ipv6.plen", "frame.number"});
            unsigned long total = 0;
            for (const auto& row : rows)
                total += version == 4 ? std::stoul(row[0]) - std::stoul(row[1]) : std::stoul(row[0]);
            return total;
        };
        // Packets and times cover the packets whose bytes are counted.
        const auto frames = [&](bool cs) { return tsharkFields(file, filter(cs), {"frame.time_epoch"}); };
        const auto cs_frames = frames(true), sc_frames = frames(false);
        if (flow->type != SESSION_TYPE_IP) {
            EXPECT_EQ(cs_frames.size(), u32s(e, "flow.cs-packets").at(0));
            EXPECT_EQ(sc_frames.size(), u32s(e, "flow.sc-packets").at(0));
            double first = 1e300, last = 0;
            for (const auto* rows : {&cs_frames, &sc_frames})
                for (const auto& row : *rows) {
                    first = std::min(first, std::stod(row[0]));
                    last = std::max(last, std::stod(row[0]));
                }
            const auto ms = [&](const char* term) {
                const auto range = e.equal_range(flowtest::term(term));
                if (range.first == range.second) return -1.0;
                const auto t = boost::get<boost::posix_time::ptime>(range.first->value);
                return (t - boost::posix_time::ptime(boost::gregorian::date(1970, 1, 1)))
                           .total_microseconds() /
                       1e6;
            };
            EXPECT_NEAR(first, ms("time.iso8601"), 0.0011);
            EXPECT_NEAR(last, ms("time.end-time"), 0.0011);
        }
        // The session library may split the packets between two addresses
        // into several plain-IP sessions: compared per direction filter.
        ours[filter(true)].first += u64(e, "flow.cs-bytes");
        ours[filter(false)].first += u64(e, "flow.sc-bytes");
        tshark_sum[filter(true)] = sum(true);
        tshark_sum[filter(false)] = sum(false);
        EXPECT_EQ(u64(e, "flow.cs-bytes") + u64(e, "flow.sc-bytes"), u64(e, "flow.bytes"));
        const std::string fragment =
            version == 4 ? " && (ip.flags.mf==1 || ip.frag_offset>0)" : " && ipv6.fraghdr";
        const std::string a = std::min(filter(true), filter(false)),
                          b = std::max(filter(true), filter(false));
        const std::string pair = "(" + a + ") || (" + b + ")";
        ours[pair].second += u64(e, "ip.fragment-count");
        tshark_fragments[pair] = tsharkFields(file, "(" + pair + ")" + fragment, {"frame.number"}).size();
        const unsigned protoid = u32s(e, "ip.protoid").at(0);
        EXPECT_EQ(IpProtocol::protocolNumberName(protoid), proto);
        std::string expected = c.transport;
        for (char& ch : expected) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        if (proto == expected) {
            if (std::string(c.transport) != "igmp") EXPECT_EQ(c.stack, flow->stack);
            ++checked;
        }
    }
    // No packet is lost on the way: the flows seen hold every IP payload byte.
    unsigned long all_ours = 0, all_tshark = 0;
    for (const auto& [filter, bytes] : ours) all_ours += bytes.first;
    for (const auto& row : tsharkFields(file, "ip || ipv6", {"ip.len", "ip.hdr_len", "ipv6.plen"}))
        all_tshark += row[0].empty() ? std::stoul(row[2]) : std::stoul(row[0]) - std::stoul(row[1]);
    EXPECT_EQ(all_tshark, all_ours);
    for (const auto& [filter, bytes] : tshark_sum) EXPECT_EQ(bytes, ours[filter].first) << filter;
    for (const auto& [filter, count] : tshark_fragments) EXPECT_EQ(count, ours[filter].second) << filter;
    EXPECT_GT(checked, 0);
}

INSTANTIATE_TEST_SUITE_P(Captures, IpFlowEvents,
                         ::testing::Values(FlowCase{"tests/dssl/captures/http.pcap", "ip:tcp:http", "tcp"},
                                           FlowCase{"tests/dssl/captures/dup.pcap", "ip:tcp:http", "tcp"},
                                           FlowCase{"tests/dssl/captures/dns.pcap", "ip:udp:dns", "udp"},
                                           FlowCase{"tests/qosmos/captures/icmp.pcap", "ip:icmp", "icmp"},
                                           FlowCase{"tests/qosmos/captures/igmp.pcap", "ip:igmp2", "igmp"}),
                         [](const auto& info) {
                             const std::string file = info.param.file;
                             const auto slash = file.rfind('/') + 1;
                             return file.substr(slash, file.rfind('.') - slash);
                         });
