// The layer-3 plugins on packet records built by hand: the cases captures
// do not show (names, truncated messages, timing, configuration).
#include "support/l3_support.hpp"

#include <expect_throw.hpp>

#include <gtest/gtest.h>

#include <limits>

using namespace l3test;

namespace {

const std::set<std::string> kAll = {"arp.event", "icmp.event", "igmp.event", "flow.ip-event"};

struct Fed {
    boost::tribool result;
    EventContainer events;
};

Fed feed(Protocol& p, FakePacket& packet, bool fromClient = true, long micros = 0) {
    Fed out;
    boost::system::error_code ec;
    out.result = p.readNext(fromClient, packet.payload(), packet.payloadLength(), &packet.pkt, at(micros),
                            at(micros), out.events, ec);
    return out;
}

std::vector<unsigned char> icmpMessage(unsigned char type, unsigned char code, std::size_t size) {
    std::vector<unsigned char> m(size, 0xAB);
    if (size > 0) m[0] = type;
    if (size > 1) m[1] = code;
    if (size > 3) m[2] = 1, m[3] = 2;
    if (size > 7) m[4] = 0, m[5] = 7, m[6] = 0, m[7] = 9;
    return m;
}

}  // namespace

// ---------------------------------------------------------------------------
// Vocabulary

TEST(L3Vocabulary, EveryTermThePluginsStoreIsShippedWithItsType) {
    const std::map<std::string, Vocabulary::DataType> expected = {
        {"arp.event", Vocabulary::TYPE_OBJECT},
        {"arp.opcode", Vocabulary::TYPE_STRING},
        {"arp.protocol-type", Vocabulary::TYPE_UINT32},
        {"arp.protocol-size", Vocabulary::TYPE_UINT32},
        {"arp.hardware-type", Vocabulary::TYPE_UINT32},
        {"arp.hardware-size", Vocabulary::TYPE_UINT32},
        {"arp.src-mac", Vocabulary::TYPE_STRING},
        {"arp.dest-mac", Vocabulary::TYPE_STRING},
        {"icmp.event", Vocabulary::TYPE_OBJECT},
        {"icmp.type", Vocabulary::TYPE_UINT32},
        {"icmp.type-string", Vocabulary::TYPE_STRING},
        {"icmp.code", Vocabulary::TYPE_UINT32},
        {"icmp.code-string", Vocabulary::TYPE_STRING},
        {"icmp.id", Vocabulary::TYPE_UINT32},
        {"icmp.checksum", Vocabulary::TYPE_UINT32},
        {"icmp.sequence", Vocabulary::TYPE_UINT32},
        {"icmp.data", Vocabulary::TYPE_BLOB},
        {"igmp.event", Vocabulary::TYPE_OBJECT},
        {"igmp.type", Vocabulary::TYPE_UINT32},
        {"igmp.type-string", Vocabulary::TYPE_STRING},
        {"igmp.checksum", Vocabulary::TYPE_UINT32},
        {"igmp.max-resp-time", Vocabulary::TYPE_DOUBLE},
        {"igmp.multicast-address", Vocabulary::TYPE_STRING},
        {"igmp.misc", Vocabulary::TYPE_UINT32},
        {"igmp.qqic", Vocabulary::TYPE_UINT32},
        {"igmp.num-sources", Vocabulary::TYPE_UINT32},
        {"igmp.source-address", Vocabulary::TYPE_STRING},
        {"igmp.num-groups", Vocabulary::TYPE_UINT32},
        {"igmp.group-record-type", Vocabulary::TYPE_UINT32},
        {"igmp.group-record-type-string", Vocabulary::TYPE_STRING},
        {"igmp.group-record-aux-data-len", Vocabulary::TYPE_UINT32},
        {"igmp.group-record-num-sources", Vocabulary::TYPE_UINT32},
        {"igmp.group-record-multicast-address", Vocabulary::TYPE_STRING},
        {"igmp.group-record-source-address", Vocabulary::TYPE_STRING},
        {"igmp.group-record-aux-data", Vocabulary::TYPE_BLOB},
        {"ip.version", Vocabulary::TYPE_UINT32},
        {"ip.tos", Vocabulary::TYPE_UINT32},
        {"ip.protoid", Vocabulary::TYPE_UINT32},
        {"ip.fragment-count", Vocabulary::TYPE_UINT64},
        {"flow.ip-event", Vocabulary::TYPE_OBJECT},
        {"flow.cs-bytes", Vocabulary::TYPE_UINT64},
        {"flow.sc-bytes", Vocabulary::TYPE_UINT64},
        {"flow.bytes", Vocabulary::TYPE_UINT64},
        {"flow.cs-content", Vocabulary::TYPE_BLOB},
        {"flow.sc-content", Vocabulary::TYPE_BLOB},
        {"flow.protocol", Vocabulary::TYPE_STRING},
        {"flow.cs-packets", Vocabulary::TYPE_UINT32},
        {"flow.time-taken", Vocabulary::TYPE_UINT32}};
    for (const auto& [id, type] : expected) {
        SCOPED_TRACE(id);
        EXPECT_EQ(type, vocabulary().getTerm(term(id)).type);
    }
    // setConfig resolves every term it needs from the shipped vocabulary.
    EXPECT_NO_THROW(makeProxy(kAll));
}

// ---------------------------------------------------------------------------
// Layer-3 dispatcher

TEST(L3ProtocolProxy, DispatchesBySessionTypeAndStartsWithoutCurrentPlugin) {
    auto prototype = makeProxy(kAll);
    auto flow = std::static_pointer_cast<L3ProtocolProxy>(prototype->clone());
    EXPECT_STREQ("", flow->protocolName());
    EXPECT_EQ("", flow->getProtocolStack());
    EventContainer events;
    flow->close(events, false, false);
    EXPECT_TRUE(events.empty());

    std::vector<unsigned char> arp(28, 0);
    arp[1] = 1, arp[2] = 8, arp[4] = 6, arp[5] = 4, arp[7] = 1;
    FakePacket arp_packet(SESSION_TYPE_ARP, arp, true);
    boost::system::error_code ec;
    EXPECT_TRUE(flow->readNext(true, nullptr, 0, &arp_packet.pkt, at(0), at(0), events, ec) == true);
    EXPECT_EQ("arp", flow->getProtocolStack());
    // Without a packet record the IP plugin takes the call, even after ARP.
    // (the DPI plugin answers true for every call)
    EXPECT_TRUE(flow->readNext(true, nullptr, 10, nullptr, at(1), at(1), events, ec) == true);
    EXPECT_STREQ("", flow->protocolName());  // nothing recognised
}

TEST(L3ProtocolProxy, MaxFieldSizeReachesBothInnerPlugins) {
    auto defaults = makeProxy(kAll);
    EXPECT_EQ(10240u, defaults->getMaxFieldSize());
    EXPECT_EQ(10240u, defaults->arpPlugin()->getMaxFieldSize());
    EXPECT_EQ(10240u, defaults->ipPlugin()->getMaxFieldSize());
    auto set = makeProxy(kAll, "<MaxFieldSize>100</MaxFieldSize>");
    EXPECT_EQ(100u, set->arpPlugin()->getMaxFieldSize());
    EXPECT_EQ(100u, set->ipPlugin()->getMaxFieldSize());
    EXPECT_THROW(makeProxy(kAll, "<MaxFieldSize>lots</MaxFieldSize>"), boost::bad_lexical_cast);
    makeProxy(kAll);  // back to the default for the other tests
}

// ---------------------------------------------------------------------------
// IP plugin

TEST(IpProtocol, GenerateFlowEventsOptionIsReplacedByTheWantedTerms) {
    struct Case {
        const char* option;
        int mode;
    };
    for (const Case& c : {Case{"true", 2}, Case{"2", 2}, Case{"errors", 1}, Case{"1", 1}, Case{"false", 0},
                          Case{"TRUE", 0}, Case{"", 0}}) {
        SCOPED_TRACE(c.option);
        auto proxy = std::make_shared<L3ProtocolProxy>();
        const std::string xml =
            std::string("<P><GenerateFlowEvents>") + c.option + "</GenerateFlowEvents></P>";
        xmlDocPtr doc = xmlReadMemory(xml.data(), static_cast<int>(xml.size()), "p.xml", nullptr, 0);
        proxy->setConfig(vocabulary(), xmlDocGetRootElement(doc)->children);
        xmlFreeDoc(doc);
        EXPECT_EQ(c.mode, proxy->ipPlugin()->generationMode());
        proxy->setEventTerms(vocabulary(), {term("flow.udp-event")});
        EXPECT_EQ(2, proxy->ipPlugin()->generationMode());
        proxy->setEventTerms(vocabulary(), {term("icmp.event")});
        EXPECT_EQ(0, proxy->ipPlugin()->generationMode());
    }
}

TEST(IpProtocol, FlowEventOnceEvenWhenClosedTwice) {
    auto flow = makeProxy(kAll)->clone();
    FakePacket p(SESSION_TYPE_IP, ipv4(1, icmpMessage(8, 0, 16), 0x10));
    feed(*flow, p, true, 0);
    FakePacket r(SESSION_TYPE_IP, ipv4(1, icmpMessage(0, 0, 16), 0x10));
    feed(*flow, r, false, 100);
    EventContainer events;
    flow->close(events, false, false);
    flow->close(events, false, false);
    ASSERT_EQ(1u, events.size());
    const Event& e = *events[0];
    EXPECT_EQ(term("flow.ip-event"), e.getType());
    EXPECT_EQ(16ul, u64(e, "flow.cs-bytes"));
    EXPECT_EQ(16ul, u64(e, "flow.sc-bytes"));
    EXPECT_EQ(32ul, u64(e, "flow.bytes"));
    EXPECT_EQ(
        (std::vector<unsigned>{4, 0x10, 1}),
        (std::vector<unsigned>{u32s(e, "ip.version")[0], u32s(e, "ip.tos")[0], u32s(e, "ip.protoid")[0]}));
    EXPECT_EQ("ICMP", text(e, "flow.protocol"));
    EXPECT_EQ("ip:icmp", flow->getProtocolStack());
}

TEST(IpProtocol, PlainIpProtocolsWithoutPluginAndUnnamedNumbers) {
    auto flow = makeProxy(kAll)->clone();
    FakePacket udp_in_ip(SESSION_TYPE_IP, ipv4(17, std::vector<unsigned char>(12, 0)));
    const Fed fed = feed(*flow, udp_in_ip);
    EXPECT_TRUE(boost::indeterminate(fed.result));
    EXPECT_TRUE(fed.events.empty());

    auto other = makeProxy(kAll)->clone();
    FakePacket p200(SESSION_TYPE_IP, ipv4(200, std::vector<unsigned char>(4, 0)));
    feed(*other, p200);
    EXPECT_EQ("ip:", other->getProtocolStack());
    EventContainer events;
    other->close(events, false, false);
    ASSERT_EQ(1u, events.size());
    EXPECT_EQ(std::vector<std::string>{""}, texts(*events[0], "flow.protocol"));
    EXPECT_EQ("TTP/IPTM", IpProtocol::protocolNumberName(84));
    EXPECT_EQ(" ", IpProtocol::protocolNumberName(61));
    EXPECT_EQ("Reserved", IpProtocol::protocolNumberName(255));
}

TEST(IpProtocol, Ipv6ExtensionHeadersAreWalkedToTheUpperLayer) {
    // Hop-by-hop (8 bytes) then ICMPv6 (an MLDv2 report, type 143).
    std::vector<unsigned char> hop = {58, 0, 5, 2, 0, 0, 1, 0};
    std::vector<unsigned char> mld = {143, 0, 0x12, 0x34, 0, 0, 0, 0};
    hop.insert(hop.end(), mld.begin(), mld.end());
    auto flow = makeProxy(kAll)->clone();
    FakePacket p(SESSION_TYPE_IP, ipv6(0, hop));
    const Fed fed = feed(*flow, p);
    ASSERT_EQ(1u, fed.events.size());
    EXPECT_EQ(std::vector<unsigned>{143}, u32s(*fed.events[0], "icmp.type"));
    EXPECT_EQ("Version 2 Multicast Listener Report", text(*fed.events[0], "icmp.type-string"));
    EXPECT_EQ(std::vector<unsigned>{0x1234}, u32s(*fed.events[0], "icmp.checksum"));
    EXPECT_EQ("ip:icmp6", flow->getProtocolStack());

    // First fragment: decoded; a later fragment: counted, not decoded.
    std::vector<unsigned char> first = {58, 0, 0x00, 0x01, 0, 0, 0, 42};
    const auto echo = icmpMessage(128, 0, 16);
    first.insert(first.end(), echo.begin(), echo.end());
    std::vector<unsigned char> later = {58, 0, 0x00, 0x10, 0, 0, 0, 42, 1, 2, 3, 4, 5, 6, 7, 8};
    auto fragmented = makeProxy(kAll)->clone();
    FakePacket f1(SESSION_TYPE_IP, ipv6(44, first)), f2(SESSION_TYPE_IP, ipv6(44, later));
    const Fed a = feed(*fragmented, f1), b = feed(*fragmented, f2);
    ASSERT_EQ(1u, a.events.size());
    EXPECT_EQ("Echo Request", text(*a.events[0], "icmp.type-string"));
    EXPECT_TRUE(b.events.empty());
    EventContainer events;
    fragmented->close(events, false, false);
    ASSERT_EQ(1u, events.size());
    EXPECT_EQ(2ul, u64(*events[0], "ip.fragment-count"));
    EXPECT_EQ(std::vector<unsigned>{58}, u32s(*events[0], "ip.protoid"));
    EXPECT_EQ(40ul, u64(*events[0], "flow.cs-bytes"));  // payload-length fields: 24 + 16
}

TEST(IpProtocol, ReassembledIpv4DatagramCountsItsFragments) {
    auto flow = makeProxy(kAll)->clone();
    FakePacket p(SESSION_TYPE_IP, ipv4(1, icmpMessage(8, 0, 4008)));
    p.pkt.fragment_count = 3;
    feed(*flow, p);
    EventContainer events;
    flow->close(events, false, false);
    ASSERT_EQ(1u, events.size());
    EXPECT_EQ(3ul, u64(*events[0], "ip.fragment-count"));
}

TEST(IpProtocol, ContentCopyStopsOnceLongerThanTheLimit) {
    auto proxy = makeProxy({"flow.ip-event", "flow.cs-content"}, "<MaxFieldSize>50</MaxFieldSize>");
    auto flow = proxy->clone();
    std::vector<unsigned char> tcp(20 + 30, 'd');
    for (int i = 0; i < 20; ++i) tcp[i] = static_cast<unsigned char>(i);
    std::vector<std::unique_ptr<FakePacket>> packets;  // the flow's session outlives the close
    for (int n = 0; n < 4; ++n) {
        packets.push_back(std::make_unique<FakePacket>(SESSION_TYPE_TCP, ipv4(6, tcp)));
        FakePacket& p = *packets.back();
        p.pkt.tcp_hdr = p.bytes.data() + 20;
        boost::system::error_code ec;
        EventContainer ignored;
        flow->readNext(true, reinterpret_cast<const char*>(p.bytes.data() + 40), 30, &p.pkt, at(n), at(n),
                       ignored, ec);
    }
    EventContainer events;
    flow->close(events, false, false);
    ASSERT_EQ(1u, events.size());
    const std::string copy = text(*events[0], "flow.cs-content");
    EXPECT_EQ(100u, copy.size());  // 50, then one more packet of 50
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(tcp.data()), 50), copy.substr(0, 50));
    EXPECT_EQ("ip:tcp", flow->getProtocolStack());
    makeProxy(kAll);
}

// ---------------------------------------------------------------------------
// ICMP

TEST(IcmpProtocol, TypeAndCodeNames) {
    struct Case {
        unsigned type, code;
        const char *type_name, *code_name;
    };
    for (const Case& c :
         {Case{3, 3, "Destination Unreachable", "Port unreachable"},
          Case{3, 16, "Destination Unreachable", ""},
          Case{12, 1, "Parameter Problem", "Missing a required option"}, Case{12, 3, "Parameter Problem", ""},
          Case{40, 2, "Photuris", "Valid security parameters, but authentication failed"},
          Case{200, 0, "Reserved", ""}, Case{8, 5, "Echo", "No Code"},
          Case{6, 9, "Alternate Host Address", "Alternate Address for Host"}}) {
        SCOPED_TRACE(c.type);
        EXPECT_EQ(c.type_name, IcmpProtocol::get_type_string(c.type));
        EXPECT_EQ(c.code_name, IcmpProtocol::get_type_code_string(c.type, c.code));
    }
    EXPECT_EQ("Echo Request", IcmpProtocol::get_v6_type_string(128));
    EXPECT_EQ("Destination Unreachable", IcmpProtocol::get_v6_type_string(1));
    EXPECT_EQ("Port unreachable", IcmpProtocol::get_v6_type_code_string(1, 4));
    EXPECT_EQ("Neighbor Solicitation", IcmpProtocol::get_v6_type_string(135));
}

TEST(IcmpProtocol, HeaderFieldsAndBodyOnlyAsFarAsTheMessageGoes) {
    struct Case {
        std::size_t size;
        bool checksum, id, sequence, data;
        std::size_t data_size;
    };
    auto proxy = makeProxy(kAll, "<MaxFieldSize>10240</MaxFieldSize>");
    for (const Case& c : {Case{0, false, false, false, false, 0}, Case{1, false, false, false, false, 0},
                          Case{4, true, false, false, false, 0}, Case{7, true, true, false, false, 0},
                          Case{8, true, true, true, true, 0}, Case{10247, true, true, true, true, 10239},
                          Case{10248, true, true, true, false, 0}}) {
        SCOPED_TRACE(c.size);
        auto flow = proxy->clone();
        FakePacket p(SESSION_TYPE_IP, ipv4(1, icmpMessage(8, 0, c.size)));
        const Fed fed = feed(*flow, p);
        ASSERT_EQ(1u, fed.events.size());
        const Event& e = *fed.events[0];
        EXPECT_EQ(c.size >= 1, e.isDefined(term("icmp.type")));
        EXPECT_EQ(c.checksum, e.isDefined(term("icmp.checksum")));
        if (c.checksum) EXPECT_EQ(258u, u32s(e, "icmp.checksum")[0]);
        EXPECT_EQ(c.id, e.isDefined(term("icmp.id")));
        EXPECT_EQ(c.sequence, e.isDefined(term("icmp.sequence")));
        if (c.sequence) EXPECT_EQ(9u, u32s(e, "icmp.sequence")[0]);
        EXPECT_EQ(c.data, e.isDefined(term("icmp.data")));
        if (c.data) EXPECT_EQ(c.data_size, text(e, "icmp.data").size());
    }
}

TEST(IcmpProtocol, ReplyCarriesTheTimeSinceTheLatestRequest) {
    auto proxy = makeProxy(kAll);
    FakePacket req(SESSION_TYPE_IP, ipv4(1, icmpMessage(8, 0, 16)));
    FakePacket rep(SESSION_TYPE_IP, ipv4(1, icmpMessage(0, 0, 16)));
    const auto taken = [](const Fed& f) { return u32s(*f.events.at(0), "flow.time-taken").at(0); };

    auto one = proxy->clone();
    feed(*one, req, true, 1000);
    EXPECT_EQ(1500u, taken(feed(*one, rep, false, 2500)));

    auto two = proxy->clone();
    feed(*two, req, true, 0);
    feed(*two, req, true, 1000);
    EXPECT_EQ(300u, taken(feed(*two, rep, false, 1300)));

    auto none = proxy->clone();
    EXPECT_EQ(0u, taken(feed(*none, rep, false, 500)));

    // More than 2^32 microseconds (71 minutes) later: the largest value, not a wrapped one.
    auto late = proxy->clone();
    feed(*late, req, true, 0);
    EXPECT_EQ(std::numeric_limits<std::uint32_t>::max(), taken(feed(*late, rep, false, 5000000000L)));
}

TEST(IcmpProtocol, DisabledMakesNoEventButFollowsTheVersion) {
    auto proxy = makeProxy({"flow.ip-event"});
    auto flow = proxy->clone();
    std::vector<unsigned char> echo6 = icmpMessage(128, 0, 16);
    FakePacket p(SESSION_TYPE_IP, ipv6(58, echo6));
    const Fed fed = feed(*flow, p);
    EXPECT_TRUE(boost::indeterminate(fed.result));
    EXPECT_TRUE(fed.events.empty());
    EXPECT_EQ("ip:icmp6", flow->getProtocolStack());
    makeProxy(kAll);
}

// ---------------------------------------------------------------------------
// ARP

TEST(ArpProtocol, EventOfAPacketFromTheServerSide) {
    auto flow = makeProxy(kAll)->clone();
    std::vector<unsigned char> arp = {0,    1, 8,    0,    6,   4,   0,   3,  // opcode 3: named "reply"
                                      0x0a, 0, 0xbc, 1,    2,   3,   192, 168, 0, 1, 0xde, 0xad,
                                      0,    0, 0,    0x0f, 192, 168, 0,   2,   0, 0, 0,    0};  // padding
    FakePacket p(SESSION_TYPE_ARP, arp, true);
    boost::system::error_code ec;
    EventContainer events;
    EXPECT_TRUE(flow->readNext(false, nullptr, 0, &p.pkt, at(0), at(0), events, ec) == true);
    ASSERT_EQ(1u, events.size());
    const Event& e = *events[0];
    EXPECT_EQ("reply", text(e, "arp.opcode"));
    EXPECT_EQ("0A:00:BC:01:02:03", text(e, "arp.src-mac"));
    EXPECT_EQ("DE:AD:00:00:00:0F", text(e, "arp.dest-mac"));
    EXPECT_EQ("192.168.0.1", text(e, "flow.c-ip"));
    EXPECT_EQ("192.168.0.2", text(e, "flow.s-ip"));
    EXPECT_EQ(28ul, u64(e, "flow.cs-bytes"));
    EXPECT_FALSE(e.isDefined(term("flow.bytes")));
    // No MAC addresses were captured: each of the two terms holds one empty value.
    EXPECT_EQ(std::vector<std::string>{""}, texts(e, "flow.c-mac"));
    EXPECT_EQ(std::vector<std::string>{""}, texts(e, "flow.s-mac"));
    EXPECT_EQ(9u, flow->getEventAttributeCount());
}

// ---------------------------------------------------------------------------
// IGMP

TEST(IgmpProtocol, VersionAndFieldsOfQueriesAndV1V2Messages) {
    struct Case {
        std::vector<unsigned char> message;
        const char* stack;
        const char* type_name;
        bool max_resp;
        unsigned count;
    };
    const std::vector<Case> cases = {
        {{0x11, 0, 0, 1, 239, 1, 2, 3}, "ip:igmp1", "Membership Query", false, 4},
        {{0x11, 100, 0, 1, 239, 1, 2, 3}, "ip:igmp2", "Membership Query", true, 5},
        {{0x12, 5, 0, 1, 239, 1, 2, 3}, "ip:igmp2", "Membership Report", true, 5},
        {{0x16, 0, 0, 1, 239, 1, 2, 3}, "ip:igmp2", "Membership Report", true, 5},
        {{0x17, 0, 0, 1, 239, 1, 2, 3}, "ip:igmp2", "Leave Group", true, 5},
        {{0x11, 100, 0, 1, 239, 1, 2, 3, 2, 125, 0, 2, 10, 0, 0, 1, 10, 0, 0, 2},
         "ip:igmp3",
         "Membership Query",
         true,
         10},
        {{0x30, 0, 0, 0}, "ip:igmp", "Unsupported type", false, 2},
    };
    auto proxy = makeProxy(kAll);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stack + std::string(" ") + c.type_name);
        auto flow = proxy->clone();
        FakePacket p(SESSION_TYPE_IP, ipv4(2, c.message));
        const Fed fed = feed(*flow, p);
        ASSERT_EQ(1u, fed.events.size());
        const Event& e = *fed.events[0];
        EXPECT_EQ(c.stack, flow->getProtocolStack());
        EXPECT_EQ(c.type_name, text(e, "igmp.type-string"));
        EXPECT_EQ(c.max_resp, e.isDefined(term("igmp.max-resp-time")));
        EXPECT_EQ(c.count, flow->getEventAttributeCount());
        if (c.message[1] == 100) EXPECT_EQ("10", text(e, "igmp.max-resp-time"));
        if (std::string(c.stack) == "ip:igmp3")
            EXPECT_EQ((std::vector<std::string>{"10.0.0.1", "10.0.0.2"}), texts(e, "igmp.source-address"));
    }
}

TEST(IgmpProtocol, ReportRecordsWithSourcesAndAuxiliaryData) {
    const std::vector<unsigned char> report = {0x22, 0, 0, 9, 0, 0, 0, 3,
                                               // record: change to exclude, 1 source
                                               4, 0, 0, 1, 239, 1, 1, 1, 10, 0, 0, 9,
                                               // record type 9, one word of auxiliary data
                                               9, 1, 0, 0, 239, 2, 2, 2, 0xAA, 0xBB, 0xCC, 0xDD,
                                               // record: allow new sources
                                               5, 0, 0, 0, 239, 3, 3, 3};
    auto flow = makeProxy(kAll)->clone();
    FakePacket p(SESSION_TYPE_IP, ipv4(2, report));
    const Fed fed = feed(*flow, p);
    ASSERT_EQ(1u, fed.events.size());
    const Event& e = *fed.events[0];
    EXPECT_EQ(3u, u32s(e, "igmp.num-groups")[0]);
    EXPECT_EQ((std::vector<unsigned>{4, 9, 5}), u32s(e, "igmp.group-record-type"));
    EXPECT_EQ((std::vector<std::string>{"Change To Exclude Mode", "Unsupported type", "Allow New Sources"}),
              texts(e, "igmp.group-record-type-string"));
    EXPECT_EQ((std::vector<std::string>{"239.1.1.1", "239.2.2.2", "239.3.3.3"}),
              texts(e, "igmp.group-record-multicast-address"));
    EXPECT_EQ(std::vector<std::string>{"10.0.0.9"}, texts(e, "igmp.group-record-source-address"));
    EXPECT_EQ(std::vector<std::string>{"\xAA\xBB\xCC\xDD"}, texts(e, "igmp.group-record-aux-data"));
}

TEST(IgmpProtocol, CountsThatOverrunTheMessageGiveWhatFits) {
    // 200 groups announced; the second record claims 1000 sources, two there.
    const std::vector<unsigned char> report = {0x22, 0,   0,  0, 0, 0, 0,  200,  1,    0,   0,
                                               0,    239, 1,  1, 1, 2, 0,  0x03, 0xE8, 239, 2,
                                               2,    2,   10, 0, 0, 1, 10, 0,    0,    2,   10};
    const std::vector<unsigned char> query = {0x11, 10, 0, 0, 239, 1, 1, 1, 0, 0, 0, 50, 10, 0, 0, 1, 10, 0};
    auto proxy = makeProxy(kAll);
    auto flow = proxy->clone();
    FakePacket r(SESSION_TYPE_IP, ipv4(2, report));
    const Fed fed = feed(*flow, r);
    ASSERT_EQ(1u, fed.events.size());
    EXPECT_EQ((std::vector<std::string>{"239.1.1.1", "239.2.2.2"}),
              texts(*fed.events[0], "igmp.group-record-multicast-address"));
    EXPECT_EQ((std::vector<std::string>{"10.0.0.1", "10.0.0.2"}),
              texts(*fed.events[0], "igmp.group-record-source-address"));
    auto other = proxy->clone();
    FakePacket q(SESSION_TYPE_IP, ipv4(2, query));
    const Fed fq = feed(*other, q);
    ASSERT_EQ(1u, fq.events.size());
    EXPECT_EQ(50u, u32s(*fq.events[0], "igmp.num-sources")[0]);
    EXPECT_EQ(std::vector<std::string>{"10.0.0.1"}, texts(*fq.events[0], "igmp.source-address"));
}

TEST(IpProtocol, StackOfTcpUdpAndSslSessionsHandedToTheDpiPlugin) {
    struct Case {
        int session_type;
        unsigned char protocol;
        const char* stack;
    };
    for (const Case& c : {Case{SESSION_TYPE_TCP, 6, "ip:tcp"}, Case{SESSION_TYPE_UDP, 17, "ip:udp"},
                          Case{SESSION_TYPE_SSL, 6, "ip:tcp:ssl"}}) {
        SCOPED_TRACE(c.stack);
        auto flow = makeProxy(kAll)->clone();
        FakePacket p(c.session_type, ipv4(c.protocol, std::vector<unsigned char>(28, 0)));
        if (c.protocol == 6)
            p.pkt.tcp_hdr = p.bytes.data() + 20;
        else
            p.pkt.udp_hdr = p.bytes.data() + 20;
        EXPECT_TRUE(feed(*flow, p).result == true);
        EXPECT_EQ(c.stack, flow->getProtocolStack());
    }
}
