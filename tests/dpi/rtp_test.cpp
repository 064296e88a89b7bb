// The RTP and RTCP dissectors: per-packet numbers and stream quality, the bounds on streams,
// compound RTCP datagrams, hostile input, and with tshark as the oracle GStreamer rtpbin captures
// (to plain receivers; to a receiving rtpbin that reports back) and a baresip call through Kamailio.
#include "dpi/support/dpi_engine.hpp"
#include "dpi/support/udp_capture.hpp"
#include "dssl/support/tshark.hpp"

#include <gtest/gtest.h>
#include <pcap/pcap.h>
#include <dpi/ids/rtcp.hpp>
#include <dpi/ids/rtp.hpp>
#include <dpi/protocol.hpp>
#include <dpi/rtp_quality.hpp>

#include "../../dpi/src/protocols/media_table.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

using dpitest::Attr;
using dpitest::Engine;
using dpitest::Fed;
namespace rtp = dpi::ids::rtp;
namespace rtcp = dpi::ids::rtcp;

namespace dpi_rtp_test {

std::string rtpPacket(uint16_t seq, uint32_t ts, uint32_t ssrc, uint8_t pt = 0, size_t payload = 160) {
    std::string p = {char(0x80), char(pt), char(seq >> 8), char(seq & 0xff)};
    for (uint32_t v : {ts, ssrc})
        for (int s = 24; s >= 0; s -= 8) p.push_back(static_cast<char>(v >> s & 0xff));
    p.append(payload, char(0xff));
    return p;
}

std::vector<const Attr*> all(const Fed& f, int id) {
    std::vector<const Attr*> out;
    for (const auto& a : f.attrs)
        if (a.id == id) out.push_back(&a);
    return out;
}
const Attr* find(const Fed& f, int id) {
    auto v = all(f, id);
    return v.empty() ? nullptr : v.front();
}

class RtpTest : public ::testing::Test {
protected:
    RtpTest() {
        e.registerAll("rtp");
        e.registerAll("rtcp");
    }
    ~RtpTest() override { dpi::media::clear(); }
    // A flow to an endpoint a call announced: RTP from its first datagram, as the dissector's
    // own tests need (without signalling a flow takes several datagrams to be found).
    qmdpi_flow* announcedFlow(uint16_t clientPort, uint16_t serverPort) {
        static const uint8_t server[4] = {127, 0, 0, 2};
        dpi::media::learn(server, false, serverPort, dpi::media::Kind::rtp, 0);
        return e.flow(false, clientPort, serverPort);
    }
    Engine e;
};

TEST_F(RtpTest, FirstPacketNamesTheStreamLaterOnesOnlyTheirNumbers) {
    qmdpi_flow* f = announcedFlow(40000, 5004);
    Fed first = e.feed(f, true, rtpPacket(100, 8000, 0xabcdef01), {1, 0});
    ASSERT_EQ(first.protocol(), dpi::ids::kRtp);
    EXPECT_EQ(first.ids(), (std::vector<int>{rtp::kSsrc, rtp::kCodecIndex, rtp::kCodecName, rtp::kSnumber,
                                             rtp::kTimestamp, rtp::kLost, rtp::kUnseq, rtp::kMosSession,
                                             rtp::kRfactor, rtp::kPayloadData}));
    EXPECT_EQ(find(first, rtp::kSsrc)->u32(), 0xabcdef01u);
    EXPECT_EQ(find(first, rtp::kCodecName)->value, "PCMU");
    EXPECT_EQ(find(first, rtp::kPayloadData)->value.size(), 160u);
    // No loss, no jitter: G.711's best R-factor and MOS (the E-model's 93.2 less 20 ms of delay).
    EXPECT_EQ(find(first, rtp::kRfactor)->value, "92.72");
    EXPECT_EQ(find(first, rtp::kMosSession)->value, "4.40");
    Fed second = e.feed(f, true, rtpPacket(101, 8160, 0xabcdef01), {1, 20000});
    EXPECT_EQ(find(second, rtp::kSsrc), nullptr);
    EXPECT_EQ(find(second, rtp::kSnumber)->value, std::string("\x65\x00", 2));
    Fed end = e.destroy(f);
    EXPECT_EQ(end.ids(), (std::vector<int>{rtp::kEndSession, rtp::kSessionDuration, rtp::kLost, rtp::kUnseq,
                                           rtp::kMosSession, rtp::kRfactor, QMDPI_ATTR_END_OF_MESSAGE}));
    int64_t duration[2];
    std::memcpy(duration, find(end, rtp::kSessionDuration)->value.data(), sizeof duration);
    EXPECT_EQ(duration[0], 0);
    EXPECT_EQ(duration[1], 20000);
}

// Loss, reordering, duplicates and a sequence wrap, as RFC 3550 A.1/A.3 count them.
TEST(RtpQualityTest, SequenceCounts) {
    struct Case {
        const char* name;
        std::vector<uint16_t> seqs;
        uint32_t lost, unseq;
    } cases[] = {
        {"in order", {1, 2, 3, 4}, 0, 0},
        {"two missing", {1, 2, 5, 6}, 2, 0},
        {"late packet fills its hole", {1, 3, 2, 4}, 0, 1},
        {"duplicate offsets a loss", {1, 2, 2, 4}, 0, 0},
        {"wrap", {65534, 65535, 0, 2}, 1, 0},
        {"jump starts afresh", {1, 2, 30000, 30001}, 0, 0},
    };
    for (const auto& c : cases) {
        dpi::rtp::StreamQuality q;
        int64_t t = 0;
        for (uint16_t s : c.seqs) q.packet(s, static_cast<uint32_t>(s) * 160, t += 20000, 8000);
        EXPECT_EQ(q.lost(), c.lost) << c.name;
        EXPECT_EQ(q.unseq(), c.unseq) << c.name;
    }
}

TEST(RtpQualityTest, LossAndJitterLowerTheScore) {
    dpi::rtp::StreamQuality clean, lossy, jittery;
    const dpi::rtp::Codec& g711 = *dpi::rtp::staticCodec(0);
    for (uint16_t s = 0; s < 100; ++s) {
        int64_t at = int64_t{s} * 20000;
        clean.packet(s, s * 160u, at, 8000);
        if (s % 10) lossy.packet(s, s * 160u, at, 8000);
        jittery.packet(s, s * 160u, at + (s % 2) * 15000, 8000);
    }
    EXPECT_DOUBLE_EQ(clean.jitter(), 0);
    EXPECT_EQ(lossy.lost(), 9u);  // the first packet (0) is the base and not lost
    EXPECT_GT(jittery.jitterMs(), 10);
    EXPECT_LT(lossy.rFactor(g711), clean.rFactor(g711) - 30);
    EXPECT_LT(jittery.rFactor(g711), clean.rFactor(g711));
    EXPECT_DOUBLE_EQ(dpi::rtp::StreamQuality::mos(0), 1);
    EXPECT_DOUBLE_EQ(dpi::rtp::StreamQuality::mos(120), 4.5);
    EXPECT_NEAR(dpi::rtp::StreamQuality::mos(93.2), 4.41, 0.01);
}

TEST_F(RtpTest, StreamsPastTheBoundAreCountedNotFollowed) {
    qmdpi_flow* f = announcedFlow(40000, 5004);
    for (uint32_t ssrc = 1; ssrc <= 6; ++ssrc) {
        Fed r = e.feed(f, true, rtpPacket(10, 0, ssrc), {1, 0});
        EXPECT_EQ(r.attrs.empty(), ssrc > 4) << ssrc;
    }
    EXPECT_EQ(dpi::protocolCounters(e.engine, dpi::ids::kRtp).errors, 2u);
    // Each followed stream ends with its own totals; the latest names itself through the handler.
    Fed end = e.destroy(f);
    EXPECT_EQ(all(end, QMDPI_ATTR_END_OF_MESSAGE).size(), 4u);
    EXPECT_EQ(all(end, rtp::kSsrc).size(), 3u);
}

// A full direction takes a new source once one of its streams has been silent past its idle
// time: that stream ends there with its totals and source, then the new one names itself.
TEST_F(RtpTest, SilentStreamGivesItsPlaceToANewSource) {
    qmdpi_flow* f = announcedFlow(40000, 5004);
    for (uint32_t ssrc = 1; ssrc <= 4; ++ssrc) e.feed(f, true, rtpPacket(10, 0, ssrc), {1, 0});
    for (uint16_t seq = 11; seq < 14; ++seq) e.feed(f, true, rtpPacket(seq, seq * 160u, 4), {30, 0});
    const auto errors = dpi::protocolCounters(e.engine, dpi::ids::kRtp).errors;
    EXPECT_TRUE(e.feed(f, true, rtpPacket(1, 0, 5), {40, 0}).attrs.empty());  // 39 s of silence: kept
    Fed r = e.feed(f, true, rtpPacket(1, 0, 6), {62, 0});
    EXPECT_EQ(dpi::protocolCounters(e.engine, dpi::ids::kRtp).errors - errors, 1u);
    std::vector<int> got = r.ids();
    std::vector<int> expected = {
        rtp::kEndSession, rtp::kSsrc,       rtp::kCodecIndex, rtp::kCodecName, rtp::kSessionDuration,
        rtp::kLost,       rtp::kUnseq,      rtp::kMosSession, rtp::kRfactor,   QMDPI_ATTR_END_OF_MESSAGE,
        rtp::kSsrc,       rtp::kCodecIndex, rtp::kCodecName,  rtp::kSnumber,   rtp::kTimestamp,
        rtp::kLost,       rtp::kUnseq,      rtp::kMosSession, rtp::kRfactor,   rtp::kPayloadData};
    EXPECT_EQ(got, expected);
    auto sources = all(r, rtp::kSsrc);
    ASSERT_EQ(sources.size(), 2u);
    EXPECT_EQ(sources[0]->u32(), 1u);  // the first of the sources silent since 1 s
    EXPECT_EQ(sources[1]->u32(), 6u);
    EXPECT_TRUE(find(r, rtp::kEndSession)->flags & QMDPI_AFLAG_OWN_DIR);
    Fed end = e.destroy(f);
    EXPECT_EQ(all(end, QMDPI_ATTR_END_OF_MESSAGE).size(), 4u);  // sources 6, 2, 3 and 4
}

std::string be32(uint32_t v) {
    return {char(v >> 24), char(v >> 16 & 0xff), char(v >> 8 & 0xff), char(v & 0xff)};
}

// Without signalling the probe judges a flow over its first datagrams: per datagram of a case,
// its verdict ('.' cannot tell yet, 'y', 'n') given the ones before it. Real streams from the
// captures are found on a direction's third datagram; other traffic that passes a one-datagram
// check (version 2, a plausible payload type) is refused as soon as it stops reading as a stream.
TEST(RtpProbeTest, SeveralDatagramsOfOneStreamDecide) {
    dpi::media::clear();
    struct Turn {
        bool fromClient;
        std::string data;
    };
    auto oneWay = [](std::vector<std::string> data) {
        std::vector<Turn> out;
        for (auto& d : data) out.push_back({true, std::move(d)});
        return out;
    };
    auto captured = [](const char* file, uint16_t clientPort, size_t count) {
        std::vector<Turn> out;
        for (const dpitest::UdpDatagram& d :
             dpitest::udpDatagrams(std::string(MF_SOURCE_DIR) + "/tests/dpi/captures/" + file))
            if ((d.sport == clientPort || d.dport == clientPort) && out.size() < count)
                out.push_back({d.sport == clientPort, d.payload});
        return out;
    };
    std::mt19937 noise(7);
    auto random = [&](size_t n) {
        std::string b(n, '\0');
        for (char& c : b) c = static_cast<char>(noise());
        b[0] = char(0x80);
        b[1] = static_cast<char>(static_cast<uint8_t>(b[1]) % 35);  // a static payload type
        return b;
    };
    // DNS queries whose identifier opens with 0x80: their flags stand where the number would be.
    static const char kQuery[] =
        "\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00\x07"
        "example\x04test\x00\x00\x01\x00\x01";
    const std::string dns(kQuery, sizeof kQuery - 1);
    // NTP-like polls (leap indicator 2, version 0): the same poll and precision every time.
    auto ntp = [](uint32_t transmit) {
        return std::string("\x80\x00\x06\xec", 4) + std::string(36, '\0') + be32(transmit) + be32(0);
    };
    struct Case {
        const char* name;
        std::vector<Turn> turns;
        const char* verdicts;
    } cases[] = {
        {"rtpbin's stream", captured("rtp_rtpbin.pcap", 56935, 4), "..yy"},
        {"the call's stream both ways", captured("sip_call.pcap", 36114, 6), "....yy"},
        {"steady PCMU", oneWay({rtpPacket(10, 1600, 5), rtpPacket(11, 1760, 5), rtpPacket(12, 1920, 5)}),
         "..y"},
        {"lost and reordered within the window",
         oneWay({rtpPacket(10, 1600, 5), rtpPacket(14, 2240, 5), rtpPacket(13, 2080, 5)}), "..y"},
        {"a frame over packets",
         oneWay({rtpPacket(1, 9000, 5, 96), rtpPacket(2, 9000, 5, 96), rtpPacket(3, 12000, 5, 96)}), "..y"},
        {"comfort noise between",
         oneWay({rtpPacket(10, 1600, 5), rtpPacket(11, 1760, 5, 13), rtpPacket(12, 1920, 5)}), "..y"},
        {"telephone events",
         oneWay({rtpPacket(10, 1600, 5), rtpPacket(11, 1760, 5, 101), rtpPacket(12, 1760, 5, 101)}), "..y"},
        {"the source changes", oneWay({rtpPacket(10, 1600, 5), rtpPacket(11, 1760, 6)}), ".n"},
        {"the payload type changes", oneWay({rtpPacket(10, 1600, 5, 0), rtpPacket(11, 1760, 5, 8)}), ".n"},
        {"the number jumps",
         oneWay({rtpPacket(10, 1600, 5), rtpPacket(11, 1760, 5), rtpPacket(1011, 1920, 5)}), "..n"},
        {"the number repeats", oneWay({rtpPacket(10, 1600, 5), rtpPacket(10, 1760, 5)}), ".n"},
        {"the timestamp jumps ten seconds", oneWay({rtpPacket(10, 1600, 5), rtpPacket(11, 81600, 5)}), ".n"},
        {"the timestamp goes back", oneWay({rtpPacket(10, 1600, 5), rtpPacket(11, 1440, 5)}), ".n"},
        {"numbers that go back overall",
         oneWay({rtpPacket(20, 3200, 5), rtpPacket(18, 2880, 5), rtpPacket(19, 3040, 5)}), "..n"},
        {"DNS queries", oneWay({"\x80\x01" + dns, "\x80\x02" + dns, "\x80\x03" + dns}), ".nn"},
        {"NTP-like polls", oneWay({ntp(1), ntp(2), ntp(3)}), ".nn"},
        {"random bytes after 0x80", oneWay({random(172), random(172), random(172)}), ".nn"},
        {"the other direction is not RTP",
         {{true, rtpPacket(10, 1600, 5)}, {false, std::string(40, '\x01')}},
         ".n"},
        {"one datagram that does not read as RTP",
         oneWay({rtpPacket(10, 1600, 5), rtpPacket(11, 1760, 5).substr(0, 12)}), ".n"},
    };
    static const uint8_t client[4] = {127, 0, 0, 1}, server[4] = {127, 0, 0, 2};
    const dpi::ProtocolDef* def = dpi::findRegistered(dpi::ids::kRtp);
    ASSERT_NE(def, nullptr);
    for (const Case& c : cases) {
        std::vector<dpi::Packet> earlier;
        std::string got;
        for (const Turn& t : c.turns) {
            dpi::Packet p;
            p.data = reinterpret_cast<const uint8_t*>(t.data.data());
            p.size = t.data.size();
            p.fromClient = t.fromClient;
            p.tcp = false;
            p.clientPort = 40000, p.serverPort = 5004;
            p.clientAddr = client, p.serverAddr = server;
            p.earlier = earlier.data(), p.earlierCount = earlier.size();
            const dpi::ProbeVerdict v = def->probe(p);
            got += v == dpi::ProbeVerdict::yes ? 'y' : v == dpi::ProbeVerdict::no ? 'n' : '.';
            p.earlier = nullptr, p.earlierCount = 0;
            earlier.push_back(p);
        }
        EXPECT_EQ(got, c.verdicts) << c.name;
    }
}

// Once the flow is found, its dissector gets every datagram the probes saw, in order and each in
// its own direction, so its numbers and quality are those of a stream followed from its start.
TEST_F(RtpTest, DatagramsSeenWhileProbingReachTheDissector) {
    qmdpi_flow* f = e.flow(false, 40000, 5004);
    struct Turn {
        bool fromClient;
        uint16_t seq;
    } turns[] = {{true, 10}, {false, 70}, {true, 11}, {false, 71}, {true, 12}};
    Fed r;
    for (const Turn& t : turns) {
        const uint32_t ssrc = t.fromClient ? 1 : 2;
        r = e.feed(f, t.fromClient, rtpPacket(t.seq, t.seq * 160u, ssrc), {1, t.seq * 20000});
        if (&t != &turns[4]) EXPECT_TRUE(r.attrs.empty());
    }
    ASSERT_EQ(r.protocol(), dpi::ids::kRtp);
    std::vector<std::pair<bool, uint16_t>> numbers;  // direction, number
    for (const Attr& a : r.attrs) {
        if (a.id != rtp::kSnumber) continue;
        uint16_t n;
        std::memcpy(&n, a.value.data(), 2);
        numbers.emplace_back((a.flags & QMDPI_AFLAG_DIR_HINT) != 0, n);
    }
    EXPECT_EQ(numbers, (std::vector<std::pair<bool, uint16_t>>{
                           {true, 10}, {false, 70}, {true, 11}, {false, 71}, {true, 12}}));
    for (const Attr* lost : all(r, rtp::kLost)) EXPECT_EQ(lost->u32(), 0u);
    // Nothing is kept once the flow is found: the next datagram is the dissector's alone.
    Fed next = e.feed(f, false, rtpPacket(72, 72 * 160u, 2), {2, 0});
    EXPECT_EQ(all(next, rtp::kSnumber).size(), 1u);
    Fed end = e.destroy(f);
    EXPECT_EQ(all(end, QMDPI_ATTR_END_OF_MESSAGE).size(), 2u);
    for (const Attr* lost : all(end, rtp::kLost)) EXPECT_EQ(lost->u32(), 0u);
}

// A sender report with one block, then a source description with a CNAME and a tool.
std::string compound() {
    std::string sr = {char(0x81), char(200), 0, 12};
    sr += be32(0x11111111) + be32(3913056000u) + be32(0x80000000u) + be32(160) + be32(5) + be32(800);
    sr += be32(0x22222222) + std::string{char(3), 0, 0, 7} + be32(1000) + be32(42) + be32(0x12345678) +
          be32(65536);
    std::string items = {1, 5, 'a', '@', 'b', '.', 'c', 6, 2, 'g', 's', 0};  // 12 bytes: word-aligned
    std::string sdes = {char(0x81), char(202), 0, 4};
    sdes += be32(0x11111111) + items;
    return sr + sdes;
}

TEST_F(RtpTest, CompoundReportsOpenEachPacketWithItsSource) {
    qmdpi_flow* f = e.flow(false, 40001, 5005);
    Fed r = e.feed(f, true, compound());
    ASSERT_EQ(r.protocol(), dpi::ids::kRtcp);
    EXPECT_EQ(r.ids(),
              (std::vector<int>{rtcp::kSsrc, rtcp::kPacketType, rtcp::kSrNtpTsMsw, rtcp::kSrNtpTsLsw,
                                rtcp::kSrRtpTs, rtcp::kSrPktCount, rtcp::kSrOctetCount, rtcp::kSrBlockSsrc,
                                rtcp::kSrFcnlost, rtcp::kSrCumlost, rtcp::kSrHighestseqnum, rtcp::kSrJitter,
                                rtcp::kSrLsr, rtcp::kSrDlsr, rtcp::kSsrc, rtcp::kPacketType, rtcp::kSdesCname,
                                rtcp::kSdesTool, QMDPI_ATTR_END_OF_MESSAGE}));
    EXPECT_EQ(find(r, rtcp::kSrNtpTsMsw)->u32(), 3913056000u);
    EXPECT_EQ(find(r, rtcp::kSrCumlost)->u32(), 7u);
    EXPECT_EQ(find(r, rtcp::kSrJitter)->u32(), 42u);
    EXPECT_EQ(find(r, rtcp::kSdesCname)->value, "a@b.c");
    EXPECT_EQ(find(r, rtcp::kSdesTool)->value, "gs");
    EXPECT_EQ(dpi::protocolCounters(e.engine, dpi::ids::kRtcp).errors, 0u);
}

// Every cut of a report and of an RTP packet, and lengths that lie: read within bounds, counted.
TEST_F(RtpTest, CutAndLyingDatagramsStayInBounds) {
    const std::string report = compound(), media = rtpPacket(7, 0, 9);
    qmdpi_flow* c = e.flow(false, 40002, 5005);
    ASSERT_EQ(e.feed(c, true, report).protocol(), dpi::ids::kRtcp);
    for (size_t n = 0; n < report.size(); ++n) {
        Fed r = e.feed(c, true, report.substr(0, n));
        EXPECT_LT(r.attrs.size(), 19u) << n;
        if (!r.attrs.empty()) EXPECT_EQ(r.attrs.back().id, QMDPI_ATTR_END_OF_MESSAGE) << n;
    }
    std::string lying = report;
    lying[3] = char(0x7f);  // the first packet claims far more words than the datagram holds
    e.feed(c, true, lying);
    std::string chunkOverrun = report;
    chunkOverrun[report.size() - 11] = char(200);  // the CNAME runs past its packet
    e.feed(c, true, chunkOverrun);
    EXPECT_GE(dpi::protocolCounters(e.engine, dpi::ids::kRtcp).errors, 3u);
    e.destroy(c);

    qmdpi_flow* m = announcedFlow(40003, 5004);
    ASSERT_EQ(e.feed(m, true, media).protocol(), dpi::ids::kRtp);
    for (size_t n = 0; n < 12; ++n) EXPECT_TRUE(e.feed(m, true, media.substr(0, n)).attrs.empty()) << n;
    std::string padded = media;
    padded[0] = char(0xa0);  // padding whose count exceeds the payload
    padded.back() = char(0xff);
    EXPECT_TRUE(e.feed(m, true, padded).attrs.empty());
    EXPECT_EQ(dpi::protocolCounters(e.engine, dpi::ids::kRtp).errors, 12u);  // an empty datagram is not read
    e.destroy(m);
}

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string s; std::getline(in, s);) out.push_back(s);
    return out;
}

const std::string kCapture = std::string(MF_SOURCE_DIR) + "/tests/dpi/captures/rtp_gstreamer.pcap";
const std::string kDecodeAs = "-d udp.port==5004,rtp -d udp.port==5005,rtcp ";

// tshark's fields of the frames matching a filter, the ports decoded as RTP and RTCP.
std::vector<std::vector<std::string>> oracle(const std::string& filter,
                                             const std::vector<std::string>& fields) {
    std::string args = kDecodeAs + "-Y '" + filter + "' -T fields -E occurrence=f";
    for (const auto& f : fields) args += " -e " + f;
    std::vector<std::vector<std::string>> out;
    for (const std::string& line : lines(dssltest::tsharkRun(kCapture, args))) {
        std::vector<std::string> row;
        std::istringstream in(line);
        for (std::string v; std::getline(in, v, '\t');) row.push_back(v);
        row.resize(fields.size());
        out.push_back(row);
    }
    return out;
}

// GStreamer's rtpbin sending PCMU with its RTCP (tests/dpi/make_protocol_captures.sh): every RTP
// packet's source, number, timestamp and payload type, and every sender report, as tshark reads them.
TEST_F(RtpTest, RtpbinCaptureAgreesWithTshark) {
    if (!dssltest::tsharkAvailable()) GTEST_SKIP() << "tshark missing";
    auto oracleRtp = oracle("rtp", {"rtp.ssrc", "rtp.seq", "rtp.timestamp", "rtp.p_type"});
    auto oracleSr =
        oracle("rtcp.pt==200", {"rtcp.senderssrc", "rtcp.timestamp.ntp.msw", "rtcp.timestamp.ntp.lsw",
                                "rtcp.sender.packetcount", "rtcp.sdes.text"});
    ASSERT_EQ(oracleRtp.size(), 120u);
    ASSERT_FALSE(oracleSr.empty());
    qmdpi_flow* media = nullptr;
    qmdpi_flow* reports = nullptr;
    std::vector<std::vector<std::string>> seenRtp, seenSr;
    std::vector<unsigned> types;  // of the datagrams whose numbers are still to come
    for (const dpitest::UdpDatagram& d : dpitest::udpDatagrams(kCapture)) {
        bool isRtp = d.dport == 5004;
        qmdpi_flow*& f = isRtp ? media : reports;
        if (!f) f = e.flow(false, d.sport, d.dport);
        Fed r = e.feed(f, true, d.payload, d.time);
        if (isRtp) {
            // The stream is found on its third datagram, which brings the first two with it.
            types.push_back(static_cast<uint8_t>(d.payload[1] & 0x7f));
            const auto numbers = all(r, rtp::kSnumber), timestamps = all(r, rtp::kTimestamp);
            ASSERT_EQ(numbers.size(), timestamps.size());
            ASSERT_LE(numbers.size(), types.size());
            char ssrc[16];
            const Attr* s = find(r, rtp::kSsrc);
            static uint32_t last = 0;
            if (s) last = s->u32();
            std::snprintf(ssrc, sizeof ssrc, "0x%08x", last);
            for (size_t i = 0; i < numbers.size(); ++i) {
                uint16_t seq;
                std::memcpy(&seq, numbers[i]->value.data(), 2);
                seenRtp.push_back({ssrc, std::to_string(seq), std::to_string(timestamps[i]->u32()),
                                   std::to_string(types[i])});
            }
            types.erase(types.begin(), types.begin() + static_cast<std::ptrdiff_t>(numbers.size()));
            for (const Attr* lost : all(r, rtp::kLost)) EXPECT_EQ(lost->u32(), 0u);
        } else if (const Attr* msw = find(r, rtcp::kSrNtpTsMsw)) {
            char ssrc[16];
            std::snprintf(ssrc, sizeof ssrc, "0x%08x", find(r, rtcp::kSsrc)->u32());
            seenSr.push_back(
                {ssrc, std::to_string(msw->u32()), std::to_string(find(r, rtcp::kSrNtpTsLsw)->u32()),
                 std::to_string(find(r, rtcp::kSrPktCount)->u32()), find(r, rtcp::kSdesCname)->value});
        }
    }
    EXPECT_EQ(seenRtp, oracleRtp);
    EXPECT_EQ(seenSr, oracleSr);
    Fed end = e.destroy(media);
    EXPECT_EQ(find(end, rtp::kLost)->u32(), 0u);
    e.destroy(reports);
}

// The same stream's jitter as RFC 3550 computes it, against tshark's statistics of the stream.
TEST(RtpQualityTest, JitterAgreesWithTsharkStreamStatistics) {
    if (!dssltest::tsharkAvailable()) GTEST_SKIP() << "tshark missing";
    double maxJitter = 0, meanJitter = 0;
    for (const std::string& line : lines(dssltest::tsharkRun(kCapture, kDecodeAs + "-q -z rtp,streams"))) {
        if (line.find("g711U") == std::string::npos) continue;
        std::istringstream in(line);
        std::vector<std::string> cols;
        for (std::string w; in >> w;) cols.push_back(w);
        ASSERT_GE(cols.size(), 3u);
        maxJitter = std::stod(cols.back());
        meanJitter = std::stod(cols[cols.size() - 2]);
    }
    ASSERT_GT(maxJitter, 0);
    dpi::rtp::StreamQuality q;
    for (const dpitest::UdpDatagram& d : dpitest::udpDatagrams(kCapture)) {
        if (d.dport != 5004) continue;
        const auto* b = reinterpret_cast<const uint8_t*>(d.payload.data());
        auto seq = static_cast<uint16_t>(b[2] << 8 | b[3]);
        uint32_t ts = uint32_t{b[4]} << 24 | uint32_t{b[5]} << 16 | uint32_t{b[6]} << 8 | b[7];
        q.packet(seq, ts, int64_t{d.time.tv_sec} * 1000000 + d.time.tv_usec, 8000);
    }
    EXPECT_NEAR(q.maxJitterMs(), maxJitter, maxJitter * 0.01);
    EXPECT_NEAR(q.meanJitterMs(), meanJitter, meanJitter * 0.01);
}

// A copy of the capture thinned with editcap: the stream's loss is the packets taken out.
TEST_F(RtpTest, LossEqualsPacketsRemovedFromTheCapture) {
    if (std::system("command -v editcap > /dev/null") != 0) GTEST_SKIP() << "editcap missing";
    const std::string thinned = std::string(MF_BINARY_DIR) + "/rtp_gstreamer_thinned.pcap";
    // Frames 10, 40 to 44 and 100 are RTP packets in the middle of the stream: 7 removed.
    ASSERT_EQ(std::system(("editcap " + kCapture + " " + thinned + " 10 40-44 100").c_str()), 0);
    qmdpi_flow* f = nullptr;
    for (const dpitest::UdpDatagram& d : dpitest::udpDatagrams(thinned)) {
        if (d.dport != 5004) continue;
        if (!f) f = e.flow(false, d.sport, d.dport);
        e.feed(f, true, d.payload, d.time);
    }
    ASSERT_NE(f, nullptr);
    Fed end = e.destroy(f);
    ASSERT_NE(find(end, rtp::kLost), nullptr);
    EXPECT_EQ(find(end, rtp::kLost)->u32(), 7u);
    std::remove(thinned.c_str());
}

// Captures of whole calls and sessions: each case with the options tshark needs to see its RTP and
// RTCP (the call's from its SDP; rtpbin's by heuristic and its report ports).
struct MediaCase {
    const char* file;
    const char* tsharkArgs;
    size_t rtpPackets, senderReports;
};
const MediaCase kMediaCases[] = {
    {"sip_call.pcap", "", 701, 2},
    {"rtp_rtpbin.pcap", "-o rtp.heuristic_rtp:TRUE -d udp.port==5005,rtcp -d udp.port==5009,rtcp ", 150, 2},
};

std::string mediaCapture(const char* file) {
    return std::string(MF_SOURCE_DIR) + "/tests/dpi/captures/" + file;
}

std::vector<std::vector<std::string>> mediaOracle(const std::string& file, const std::string& args,
                                                  const std::string& filter,
                                                  const std::vector<std::string>& fields) {
    std::string all = args + "-Y '" + filter + "' -T fields -E occurrence=f";
    for (const auto& f : fields) all += " -e " + f;
    std::vector<std::vector<std::string>> out;
    for (const std::string& line : lines(dssltest::tsharkRun(file, all))) {
        std::vector<std::string> row;
        std::istringstream in(line);
        for (std::string v; std::getline(in, v, '\t');) row.push_back(v);
        row.resize(fields.size());
        out.push_back(row);
    }
    return out;
}

std::string hex32(uint32_t v) {
    char s[16];
    std::snprintf(s, sizeof s, "0x%08x", v);
    return s;
}

class MediaCaptureTest : public RtpTest {
protected:
    MediaCaptureTest() { e.registerAll("sip"); }
};

// Every RTP packet of every stream and direction (source, number, payload type) and every sender
// and receiver report as tshark reads them; each stream ends without loss.
TEST_F(MediaCaptureTest, StreamsAndReportsAgreeWithTshark) {
    if (!dssltest::tsharkAvailable()) GTEST_SKIP() << "tshark missing";
    for (const MediaCase& c : kMediaCases) {
        SCOPED_TRACE(c.file);
        const std::string file = mediaCapture(c.file);
        auto packets = mediaOracle(file, c.tsharkArgs, "rtp", {"rtp.ssrc", "rtp.seq", "rtp.p_type"});
        auto reports = mediaOracle(file, c.tsharkArgs, "rtcp.pt==200 || rtcp.pt==201",
                                   {"rtcp.senderssrc", "rtcp.timestamp.ntp.msw", "rtcp.timestamp.ntp.lsw",
                                    "rtcp.ssrc.identifier", "rtcp.ssrc.high_seq", "rtcp.rc"});
        for (auto& r : reports) {  // without a report block tshark's first source is the SDES chunk's
            if (r[5] == "0") r[3].clear();
            r.pop_back();
        }
        ASSERT_EQ(packets.size(), c.rtpPackets);
        size_t srs = 0;
        for (const auto& r : reports) srs += !r[1].empty();
        ASSERT_EQ(srs, c.senderReports);
        dpitest::Flows flows(e);
        std::map<uint32_t, uint32_t> ssrcOfPorts;  // the latest source of each direction
        std::vector<std::vector<std::string>> seenRtp, seenReports;
        // Per direction, the payload types of the datagrams whose numbers are still to come: a
        // stream found without signalling brings its first datagrams with the one that decided it.
        std::map<uint32_t, std::vector<int>> pending;
        for (const dpitest::UdpDatagram& d : dpitest::udpDatagrams(file)) {
            Fed r = flows.feed(d);
            const uint32_t key = uint32_t{d.sport} << 16 | d.dport, back = uint32_t{d.dport} << 16 | d.sport;
            pending[key].push_back(d.payload[1] & 0x7f);
            if (r.protocol() == dpi::ids::kRtp) {
                for (const Attr& a : r.attrs) {
                    const uint32_t k = (a.flags & QMDPI_AFLAG_OWN_DIR) ? back : key;
                    if (a.id == rtp::kSsrc) ssrcOfPorts[k] = a.u32();
                    if (a.id == rtp::kCodecName) EXPECT_EQ(a.value, "PCMU");
                    if (a.id == rtp::kLost) EXPECT_EQ(a.u32(), 0u);
                    if (a.id != rtp::kSnumber) continue;
                    ASSERT_FALSE(pending[k].empty());
                    uint16_t n;
                    std::memcpy(&n, a.value.data(), 2);
                    seenRtp.push_back(
                        {hex32(ssrcOfPorts[k]), std::to_string(n), std::to_string(pending[k].front())});
                    pending[k].erase(pending[k].begin());
                }
            } else if (r.protocol() == dpi::ids::kRtcp) {
                // Each packet opens with its source, then its type; the reports' first block.
                std::vector<std::vector<std::string>> rows;
                std::vector<int> types;
                for (const Attr& a : r.attrs) {
                    if (a.id == rtcp::kSsrc) rows.emplace_back(5), rows.back()[0] = hex32(a.u32());
                    if (rows.empty()) continue;
                    auto& row = rows.back();
                    if (a.id == rtcp::kPacketType) types.push_back(uint8_t(a.value[0]));
                    if (a.id == rtcp::kSrNtpTsMsw) row[1] = std::to_string(a.u32());
                    if (a.id == rtcp::kSrNtpTsLsw) row[2] = std::to_string(a.u32());
                    if ((a.id == rtcp::kSrBlockSsrc || a.id == rtcp::kRrBlockSsrc) && row[3].empty())
                        row[3] = hex32(a.u32());
                    if ((a.id == rtcp::kSrHighestseqnum || a.id == rtcp::kRrHighestseqnum) && row[4].empty())
                        row[4] = std::to_string(a.u32());
                }
                ASSERT_EQ(rows.size(), types.size());
                for (size_t i = 0; i < rows.size(); ++i)
                    if (types[i] == 200 || types[i] == 201) seenReports.push_back(rows[i]);
            }
        }
        // tshark names its SSRCs in lower case; so do we.
        EXPECT_EQ(seenRtp, packets);
        EXPECT_EQ(seenReports, reports);
        for (const auto& [protocol, end] : flows.close())
            for (const Attr* lost : all(end, rtp::kLost)) EXPECT_EQ(lost->u32(), 0u);
    }
}

// Each stream's jitter as RFC 3550 computes it, within 1 % of tshark's statistics of the stream.
TEST_F(MediaCaptureTest, JitterOfEveryStreamAgreesWithTshark) {
    if (!dssltest::tsharkAvailable()) GTEST_SKIP() << "tshark missing";
    for (const MediaCase& c : kMediaCases) {
        SCOPED_TRACE(c.file);
        const std::string file = mediaCapture(c.file);
        std::map<uint32_t, std::pair<double, double>> tshark;  // SSRC: mean and max jitter, ms
        for (const std::string& line :
             lines(dssltest::tsharkRun(file, std::string(c.tsharkArgs) + "-q -z rtp,streams"))) {
            if (line.find("g711U") == std::string::npos) continue;
            std::istringstream in(line);
            std::vector<std::string> cols;
            for (std::string w; in >> w;) cols.push_back(w);
            if (cols.back() == "X") cols.pop_back();
            auto ssrc = std::find_if(cols.begin(), cols.end(),
                                     [](const std::string& w) { return w.starts_with("0x"); });
            ASSERT_NE(ssrc, cols.end());
            tshark[static_cast<uint32_t>(std::stoul(*ssrc, nullptr, 16))] = {std::stod(cols[cols.size() - 2]),
                                                                             std::stod(cols.back())};
        }
        auto rtpFrames = mediaOracle(file, c.tsharkArgs, "rtp", {"frame.number"});
        std::map<uint32_t, dpi::rtp::StreamQuality> ours;
        size_t frame = 0, next = 0;
        pcap_pkthdr* h;
        const u_char* d;
        char err[PCAP_ERRBUF_SIZE];
        std::unique_ptr<pcap_t, void (*)(pcap_t*)> p(pcap_open_offline(file.c_str(), err), pcap_close);
        ASSERT_TRUE(p) << err;
        while (pcap_next_ex(p.get(), &h, &d) == 1) {
            if (next == rtpFrames.size() || std::to_string(++frame) != rtpFrames[next][0]) continue;
            ++next;
            const u_char* b = d + 14 + (d[14] & 0xf) * 4 + 8;
            auto seq = static_cast<uint16_t>(b[2] << 8 | b[3]);
            uint32_t ts = uint32_t{b[4]} << 24 | uint32_t{b[5]} << 16 | uint32_t{b[6]} << 8 | b[7];
            uint32_t ssrc = uint32_t{b[8]} << 24 | uint32_t{b[9]} << 16 | uint32_t{b[10]} << 8 | b[11];
            ours[ssrc].packet(seq, ts, int64_t{h->ts.tv_sec} * 1000000 + h->ts.tv_usec, 8000);
        }
        ASSERT_EQ(ours.size(), tshark.size());
        for (const auto& [ssrc, jitter] : tshark) {
            SCOPED_TRACE(hex32(ssrc));
            EXPECT_NEAR(ours[ssrc].meanJitterMs(), jitter.first, jitter.first * 0.01);
            EXPECT_NEAR(ours[ssrc].maxJitterMs(), jitter.second, jitter.second * 0.01);
        }
    }
}

// A copy of the call thinned with editcap: each stream's loss at its end is the number of its
// packets taken out (per direction, as tshark names the removed frames' sources).
TEST_F(MediaCaptureTest, CallLossEqualsPacketsRemovedPerStream) {
    if (!dssltest::tsharkAvailable()) GTEST_SKIP() << "tshark missing";
    if (std::system("command -v editcap > /dev/null") != 0) GTEST_SKIP() << "editcap missing";
    const std::string file = mediaCapture("sip_call.pcap");
    const std::string thinned = std::string(MF_BINARY_DIR) + "/sip_call_thinned.pcap";
    const char* removed = "100-104 301 400-403 600";
    ASSERT_EQ(std::system(("editcap " + file + " " + thinned + " " + removed).c_str()), 0);
    std::map<std::string, uint32_t> expected;
    for (const auto& row : mediaOracle(file, "",
                                       "rtp && (frame.number in {100..104} || frame.number==301 || "
                                       "frame.number in {400..403} || frame.number==600)",
                                       {"rtp.ssrc"}))
        ++expected[row[0]];
    ASSERT_EQ(expected.size(), 2u);
    dpi::media::clear();
    std::map<std::string, uint32_t> ours;
    {
        dpitest::Flows flows(e);
        for (const dpitest::UdpDatagram& d : dpitest::udpDatagrams(thinned)) flows.feed(d);
        for (const auto& [protocol, end] : flows.close()) {
            if (protocol != dpi::ids::kRtp) continue;
            // The flow's end: one closing run per stream, the direction's source kept from its packets.
            auto ends = all(end, rtp::kEndSession);
            EXPECT_EQ(ends.size(), 2u);
            for (const Attr* lost : all(end, rtp::kLost)) ours[std::to_string(ours.size())] = lost->u32();
        }
    }
    std::vector<uint32_t> want, got;
    for (const auto& [ssrc, n] : expected) want.push_back(n);
    for (const auto& [i, n] : ours) got.push_back(n);
    std::sort(want.begin(), want.end());
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, want);
    std::remove(thinned.c_str());
}

}  // namespace dpi_rtp_test
