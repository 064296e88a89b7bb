// Flow metrics on hand-made session and packet records: round trips, times,
// link data, resets, transport and the name tables.
#include "support/flow_support.hpp"

#include <ferrowind/FlowMetrics.hpp>

#include <gtest/gtest.h>
#include <every_term_taken.hpp>

#include <boost/date_time/posix_time/posix_time.hpp>

#include <array>
#include <cstring>
#include <set>
#include <string>
#include <utility>
#include <vector>

using namespace ferrowind;
using namespace flowtest;
using boost::posix_time::ptime;

namespace {

struct Fixture {
    TcpSession session{};
    uint8_t eth[14] = {};
    uint8_t tcp[20] = {};

    explicit Fixture(int type = SESSION_TYPE_TCP) {
        session.type = type;
        session.client_stream.endpoint = {{10, 0, 0, 1}, 4};
        session.server_stream.endpoint = {{10, 0, 0, 2}, 4};
        session.client_stream.port = 40000;
        session.server_stream.port = 443;
        session.client_stream.session = session.server_stream.session = &session;
        session.last_packet_time = {1700000000, 0};
        tcp[13] = DSSL_TCP_ACK;
    }

    // A packet of the given direction; counts it on its half-stream first,
    // as the session layer does before its packet callback.
    DSSL_Pkt packet(bool from_client, int64_t usec, uint16_t payload = 0) {
        DSSL_Pkt p{};
        p.owner_session = &session;
        p.capture_time = {1700000000 + usec / 1000000, static_cast<suseconds_t>(usec % 1000000)};
        p.link_type = 1;
        p.eth_hdr = eth;
        p.tcp_hdr = session.type == SESSION_TYPE_UDP ? nullptr : tcp;
        p.payload_length = payload;
        p.captured_length = 60u + payload;
        TcpStream& st = from_client ? session.client_stream : session.server_stream;
        ++st.packet_count;
        if (payload)
            ++st.data_packet_count;
        else if (p.tcp_hdr)
            ++st.empty_ack_count;
        st.byte_count += p.captured_length;
        session.last_packet_time = p.capture_time;
        return p;
    }
};

EventPtr newEvent(Vocabulary::TermRef type) {
    EventPtr e;
    EventFactory().create(e, type);
    return e;
}

}  // namespace

TEST(FlowMetrics, RoundTripsAreTheSameForEveryEventOfAFlow) {
    Fixture f;
    FullFlowMetrics m;
    m.reset(f.session);
    // Handshake: server SYN at 1000 us, acknowledged by the client at 1050 us.
    f.session.server_stream.first_packet_time = {1700000000, 1000};
    f.session.server_stream.syn_acked_time = {1700000000, 1050};
    f.session.client_stream.first_packet_time = {1700000000, 900};
    f.session.client_stream.state_flags = f.session.server_stream.state_flags = STREAM_SYN_SEEN;
    int64_t t = 2000;
    for (uint32_t sample : {100u, 200u, 300u}) {
        DSSL_Pkt p = f.packet(false, t, 10);
        p.pkt_flags = PKT_FLAG_ACKED_EXACTLY;
        p.acked_at = {1700000000, static_cast<suseconds_t>(t + sample)};
        m.updateStats(false, &p);
        t += 1000;
    }
    DSSL_Pkt c = f.packet(true, t, 5);
    c.pkt_flags = PKT_FLAG_ACKED_EXACTLY;
    c.acked_at = {1700000000, static_cast<suseconds_t>(t + 40)};
    m.updateStats(true, &c);

    for (int call = 0; call < 3; ++call) {
        EventPtr e = newEvent(terms().m_flow_tcp_event);
        m.addFlowFields(*e, terms());
        // The latest sample (300) gives way to the handshake's 50: (100 + 200 + 50) / 3.
        EXPECT_EQ(116u, u32(*e, "flow.cp-rtt")) << call;
        EXPECT_EQ(350u, u64(*e, "flow.cp-rtt-sum")) << call;
        EXPECT_EQ(3u, u32(*e, "flow.cp-rtt-packets")) << call;
        EXPECT_EQ(40u, u32(*e, "flow.ps-rtt")) << call;
        EXPECT_EQ(150u, u32(*e, "flow.initial-tcp-rtt"));
        // Duration from the first to the last packet plus the client-side round trip.
        EXPECT_EQ(3000u + 116u, u32(*e, "flow.time-taken"));
    }
    EXPECT_EQ(600u, m.m_cp_rtt_sum);
    EXPECT_EQ(3u, m.m_cp_rtt_packets);
}

TEST(FlowMetrics, AverageUsesTheWholeSixtyFourBitSum) {
    Fixture f;
    AppFlowMetrics m;
    m.reset(ptime(boost::gregorian::date(2024, 1, 1)));
    m.m_new_flow = false;
    m.m_session = &f.session;
    m.m_cp_rtt_sum = 3ull * 4000000000ull + 7;  // three samples of about 4e9 us and a latest one of 7
    m.m_cp_rtt_packets = 4;
    m.m_last_cp_rtt = 7;
    EventPtr e = newEvent(terms().m_flow_tcp_event);
    m.addFlowFields(*e, terms());
    EXPECT_EQ(4000000000u, u32(*e, "flow.cp-rtt"));
    EXPECT_EQ(12000000000ul, u64(*e, "flow.cp-rtt-sum"));
}

TEST(FlowMetrics, ResetWithoutPacketsGivesTimesAndBytesOnly) {
    AppFlowMetrics m;
    const ptime t(boost::gregorian::date(2025, 3, 4), boost::posix_time::seconds(5));
    m.reset(t);
    EventPtr e = newEvent(terms().m_flow_tcp_event);
    m.addFlowFields(*e, terms());
    for (const char* name : {"time.date", "time.time", "time.date-time", "time.clf-date", "time.iso8601"})
        EXPECT_EQ("2025-03-04T00:00:05", text(*e, name)) << name;
    ptime end;
    ASSERT_TRUE(e->getDateTime(term("time.end-time"), end));
    EXPECT_TRUE(end.is_not_a_date_time());
    EXPECT_EQ(0ul, u64(*e, "flow.cs-bytes"));
    EXPECT_EQ(0ul, u64(*e, "flow.bytes"));
    EXPECT_FALSE(e->isDefined(term("flow.c-port")));
    EXPECT_FALSE(e->isDefined(term("flow.c-ip")));
    EXPECT_FALSE(e->isDefined(term("flow.transport")));
}

TEST(FlowMetrics, TimesAfter2038StayRight) {
    const timeval tv{4102444800 + 3, 250};  // 2100-01-01 00:00:03.000250 UTC
    const ptime t = FlowMetricsBase::ptime_from_timeval(&tv);
    EXPECT_EQ("2100-01-01T00:00:03.000250", boost::posix_time::to_iso_extended_string(t));
    // The same times as boost's own arithmetic from the epoch, before it too.
    const ptime epoch(boost::gregorian::date(1970, 1, 1));
    for (const timeval& other : {timeval{0, 0}, timeval{1798368523, 948494}, timeval{-86401, 999999},
                                 timeval{253402300799, 999999}}) {
        const std::int64_t micros = std::int64_t{other.tv_sec} * 1000000 + other.tv_usec;
        EXPECT_EQ(epoch + boost::posix_time::microseconds(micros),
                  FlowMetricsBase::ptime_from_timeval(&other))
            << other.tv_sec;
    }

    Fixture f;
    f.session.last_packet_time = tv;
    FullFlowMetrics m;
    m.reset(f.session);
    EventPtr e = newEvent(terms().m_flow_tcp_event);
    m.addFlowFields(*e, terms());
    EXPECT_EQ(4102444803u, u32(*e, "time.epoch-time"));
    EXPECT_EQ("2100-01-01T00:00:03.000250", text(*e, "time.date-time"));
}

TEST(FlowMetrics, LinkDataComesFromTheFirstEthernetPacket) {
    Fixture f;
    const uint8_t dst[6] = {0xaa, 0xbb, 0xcc, 0x00, 0x00, 0x02},
                  src[6] = {0x0a, 0x0b, 0x0c, 0x00, 0x00, 0x01};
    std::memcpy(f.eth, dst, 6);
    std::memcpy(f.eth + 6, src, 6);
    FullFlowMetrics m;
    m.reset(f.session);
    DSSL_Pkt p = f.packet(true, 10);
    const uint16_t vlans[DSSL_VLAN_SLOTS] = {10, 20, 30, 40, 50};
    std::memcpy(p.vlan_ids, vlans, sizeof(vlans));
    m.updateStats(true, &p);
    // Later frames with other addresses change nothing until the next reset.
    std::memset(f.eth, 0xee, sizeof(f.eth));
    DSSL_Pkt q = f.packet(false, 20);
    m.updateStats(false, &q);

    EventPtr e = newEvent(terms().m_flow_tcp_event);
    m.addFlowFields(*e, terms());
    EXPECT_EQ("0A:0B:0C:00:00:01", text(*e, "flow.c-mac"));
    EXPECT_EQ("AA:BB:CC:00:00:02", text(*e, "flow.s-mac"));
    EXPECT_EQ(50u, u32(*e, "flow.vlan-id"));
    EXPECT_EQ((std::vector<unsigned>{10, 20, 30, 40, 50}), u32s(*e, "flow.vlan-tags"));
    EXPECT_EQ("10.0.0.2:443", text(*e, "flow.connection"));
    EXPECT_FALSE(e->isDefined(term("flow.interface-name")));  // hand-made packets name no source
}

TEST(FlowMetrics, ResetOutcomeAddsOneTermOnce) {
    Fixture f;
    f.session.client_stream.state_flags = STREAM_RST_SEEN;
    f.session.server_stream.state_flags = STREAM_RST_SEEN;
    FullFlowMetrics m;
    m.reset(f.session);
    EventPtr e = newEvent(terms().m_flow_tcp_event);
    m.addFlowFields(*e, terms());
    EXPECT_EQ((std::vector<unsigned>{1}), u32s(*e, "flow.canceled"));
    EXPECT_FALSE(e->isDefined(term("flow.refused")));
    m.addFlowFields(*e, terms());
    EXPECT_EQ((std::vector<unsigned>{1}), u32s(*e, "flow.canceled"));

    f.session.client_stream.state_flags = 0;
    EventPtr r = newEvent(terms().m_flow_tcp_event);
    m.addFlowFields(*r, terms());
    EXPECT_FALSE(r->isDefined(term("flow.canceled")));
    EXPECT_EQ(1u, u32(*r, "flow.refused"));
}

TEST(FlowMetrics, TransportAndTcpTermsFollowTheSessionType) {
    struct Case {
        int type;
        const char* transport;
        bool tcp_terms;
    };
    for (const Case& c : {Case{SESSION_TYPE_TCP, "tcp", true}, Case{SESSION_TYPE_SSL, "tcp", true},
                          Case{SESSION_TYPE_TCP_UNDECIDED, "tcp", true}, Case{SESSION_TYPE_UDP, "udp", false},
                          Case{SESSION_TYPE_IP, "", false}}) {
        Fixture f(c.type);
        FullFlowMetrics m;
        m.reset(f.session);
        DSSL_Pkt a = f.packet(true, 0, 10);
        m.updateStats(true, &a);
        m.updateStats(true, nullptr);  // a gap
        DSSL_Pkt b = f.packet(false, 2500, 10);
        m.updateStats(false, &b);
        EventPtr e =
            newEvent(c.type == SESSION_TYPE_UDP ? terms().m_flow_udp_event : terms().m_flow_tcp_event);
        m.addFlowFields(*e, terms());
        EXPECT_EQ(c.transport, text(*e, "flow.transport")) << c.type;
        EXPECT_EQ(c.tcp_terms, e->isDefined(term("flow.cs-missing-packets"))) << c.type;
        EXPECT_EQ(c.tcp_terms, e->isDefined(term("flow.cp-rtt"))) << c.type;
        EXPECT_EQ(1u, u32(*e, "flow.cs-packets"));
        EXPECT_EQ(70ul, u64(*e, "flow.cs-bytes"));
        EXPECT_EQ(140ul, u64(*e, "flow.bytes"));
        EXPECT_EQ(1u, m.m_cs_missing_packets);
        EXPECT_EQ(0u, m.m_sc_missing_packets);
        if (!c.tcp_terms) EXPECT_EQ(2500u, u32(*e, "flow.time-taken")) << c.type;
        EXPECT_EQ("10.0.0.2:443", text(*e, "flow.connection"));
    }
}

TEST(FlowMetrics, PerTransactionCountsStartAtTheFirstPacketAfterReset) {
    Fixture f;
    AppFlowMetrics m;
    for (int i = 0; i < 3; ++i) {
        DSSL_Pkt p = f.packet(i % 2 == 0, i * 10, 20);
        m.updateStats(i % 2 == 0, &p, 20);
    }
    m.m_new_flow = false;
    m.reset(ptime(boost::gregorian::date(2024, 1, 1)));
    DSSL_Pkt data = f.packet(true, 100, 30);
    m.updateStats(true, &data, 30);
    DSSL_Pkt ack = f.packet(false, 110);
    m.updateStats(false, &ack, 0);
    EXPECT_EQ(1u, m.m_cs_packets);
    EXPECT_EQ(1u, m.m_cs_data_packets);
    EXPECT_EQ(1u, m.m_sc_packets);
    EXPECT_EQ(1u, m.m_sc_ack_packets);
    EXPECT_EQ(0u, m.m_sc_data_packets);
    EXPECT_EQ(30u, m.m_cs_bytes);
}

TEST(FlowMetrics, AddressAndVersionTexts) {
    char buf[72];
    ip_addr v6{{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01}, 16};
    FlowMetricsBase::formatAddress(v6, buf);
    EXPECT_STREQ("2001:0DB8:0000:0000:0000:0000:0000:0001", buf);
    // Every width of a byte's digits, and the longest address in 16 bytes.
    for (const auto& [bytes, text] : std::vector<std::pair<std::array<unsigned char, 4>, std::string>>{
             {{0, 9, 10, 99}, "0.9.10.99"},
             {{100, 199, 200, 255}, "100.199.200.255"},
             {{255, 255, 255, 255}, "255.255.255.255"},
             {{10, 0, 0, 1}, "10.0.0.1"}}) {
        ip_addr v4{{bytes[0], bytes[1], bytes[2], bytes[3]}, 4};
        char exact[16];
        EXPECT_EQ(text.size(), FlowMetricsBase::formatAddress(v4, exact));
        EXPECT_STREQ(text.c_str(), exact);
    }
    ip_addr bad{{1, 2, 3}, 3};
    FlowMetricsBase::formatAddress(bad, buf);
    EXPECT_STREQ("<invalid IP adrress type>", buf);

    Fixture f;
    f.session.server_stream.endpoint = v6;
    FullFlowMetrics m;
    m.reset(f.session);
    EventPtr e = newEvent(terms().m_flow_udp_event);
    m.addFlowFields(*e, terms());
    EXPECT_EQ("[2001:0DB8:0000:0000:0000:0000:0000:0001]:443", text(*e, "flow.connection"));

    for (auto [version, expected] : {std::pair<unsigned short, const char*>{0x0002, "2.0"},
                                     {0x0300, "3.0"},
                                     {0x0303, "3.3"},
                                     {0x00FF, "255.0"},
                                     {0xFEFD, "254.253"}}) {
        FlowMetricsBase::formatSSLVersion(version, buf);
        EXPECT_STREQ(expected, buf);
    }
    const unsigned char bytes[] = {0x00, 0xAB, 0x7f};
    FlowMetricsBase::bin_to_hex_string(bytes, 3, buf);
    EXPECT_STREQ("00AB7F", buf);
}

TEST(FlowMetrics, CipherSuiteNames) {
    for (auto [id, name] : {std::pair<unsigned, const char*>{0x002F, "TLS_RSA_WITH_AES_128_CBC_SHA"},
                            {0x001C, "UNKNOWN"},
                            {0x1301, "TLS_AES_128_GCM_SHA256"},
                            {0x1305, "TLS_AES_128_CCM_8_SHA256"},
                            {0x1306, "UNKNOWN"},
                            {0x0000, "TLS_NULL_WITH_NULL_NULL"},
                            {0xCCAE, "TLS_RSA_PSK_WITH_CHACHA20_POLY1305_SHA256"},
                            {0xFEFF, "SSL_RSA_FIPS_WITH_3DES_EDE_CBC_SHA"},
                            {0x010080, "SSL2_RC4_128_WITH_MD5"},
                            {0x040080, "SSL2_RC2_CBC_128_CBC_WITH_MD5"},
                            {0x080080, "SSL2_RC4_64_WITH_MD5"},
                            {0x080081, "UNKNOWN"}})
        EXPECT_STREQ(name, ssl_GetCipherSuiteName(id)) << std::hex << id;
}

TEST(FlowMetrics, TermsNoStreamTakesAreLeftOutButThoseReadBackStay) {
    Fixture f;
    f.session.client_stream.state_flags = STREAM_RST_SEEN;
    FullFlowMetrics m;
    m.reset(f.session);
    DSSL_Pkt c = f.packet(true, 1000, 10);
    m.updateStats(true, &c);
    DSSL_Pkt s = f.packet(false, 2000, 20);
    m.updateStats(false, &s);

    const EveryTermTakenAfter restore(vocabulary());
    const std::set<Vocabulary::TermRef>& every = restore.every();

    FlowTerms::setUsedTerms(vocabulary(),
                            {term("flow.cs-ack-packets"), term("time.date"), term("flow.transport")});
    EventPtr e = newEvent(terms().m_flow_tcp_event);
    m.addFlowFields(*e, terms());
    for (const char* taken :
         {"flow.cs-ack-packets", "time.date", "flow.transport",
          // read back by handlers, the streams' statistics, packet streams and time buckets
          "flow.c-ip", "flow.s-ip", "flow.c-port", "flow.s-port", "flow.c-mac", "flow.s-mac", "flow.cs-bytes",
          "flow.sc-bytes", "flow.bytes", "flow.cs-packets", "flow.sc-packets", "flow.canceled",
          "time.end-time"})
        EXPECT_TRUE(e->isDefined(term(taken))) << taken;
    const char* const left_out[] = {"flow.sc-ack-packets", "flow.cs-data-packets", "flow.cp-rtt",
                                    "flow.time-taken",     "flow.connection",      "flow.cs-missing-packets",
                                    "time.iso8601",        "time.epoch-time"};
    for (const char* left : left_out) EXPECT_FALSE(e->isDefined(term(left))) << left;
    EXPECT_EQ(1u, u32(*e, "flow.canceled"));

    // Taken again: the same metrics give every term.
    FlowTerms::setUsedTerms(vocabulary(), every);
    EventPtr all = newEvent(terms().m_flow_tcp_event);
    m.addFlowFields(*all, terms());
    for (const char* name : left_out) EXPECT_TRUE(all->isDefined(term(name))) << name;
    EXPECT_EQ(u32(*e, "flow.cs-packets"), u32(*all, "flow.cs-packets"));
    EXPECT_EQ(text(*e, "flow.c-ip"), text(*all, "flow.c-ip"));
}
