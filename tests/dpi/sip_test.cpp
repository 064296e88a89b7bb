// The SIP dissector: message attributes (long and compact headers, folding, SDP), the call
// state of a dialog over UDP and TCP (split anywhere), the bound on calls, hostile input, and
// sipsak against Kamailio and a call between two baresip agents through it, with tshark as the
// oracle; the call's SDP announcing its RTP and RTCP flows to the media table.
#include "dpi/support/dpi_engine.hpp"
#include "dpi/support/udp_capture.hpp"
#include "dssl/support/tshark.hpp"

#include <gtest/gtest.h>
#include <pcap/pcap.h>
#include <dpi/ids/rtcp.hpp>
#include <dpi/ids/rtp.hpp>
#include <dpi/ids/sip.hpp>
#include <dpi/protocol.hpp>

#include "../../dpi/src/protocols/media_table.hpp"

#include <algorithm>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

using dpitest::Attr;
using dpitest::Engine;
using dpitest::Fed;
using dpitest::Flows;
using dpitest::UdpDatagram;
namespace ids = dpi::ids::sip;

namespace dpi_sip_test {

const Attr* find(const Fed& f, int id) {
    for (const auto& a : f.attrs)
        if (a.id == id) return &a;
    return nullptr;
}
std::string value(const Fed& f, int id) {
    const Attr* a = find(f, id);
    return a ? a->value : "<none>";
}
int64_t spanMicros(const Fed& f, int id) {
    const Attr* a = find(f, id);
    if (!a || a->value.size() != 16) return -1;
    int64_t v[2];
    std::memcpy(v, a->value.data(), 16);
    return v[0] * 1000000 + v[1];
}

std::string message(const std::string& first, const std::string& headers, const std::string& body = "") {
    std::string m = first + "\r\n" + headers;
    if (!body.empty()) m += "Content-Type: application/sdp\r\n";
    return m + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

const std::string kDialog =
    "Via: SIP/2.0/UDP 10.0.0.1:5060;branch=z9hG4bK1\r\nFrom: \"Alice\" <sip:alice@example.test>;tag=a1\r\n"
    "To: <sip:bob@example.test>\r\nCall-ID: call-1@10.0.0.1\r\n";
const std::string kOffer =
    "v=0\r\no=- 1 1 IN IP4 10.0.0.1\r\ns=-\r\nc=IN IP4 10.0.0.1\r\nt=0 0\r\n"
    "m=audio 49170 RTP/AVP 0 101\r\na=rtpmap:0 PCMU/8000\r\na=rtpmap:101 "
    "telephone-event/8000\r\na=sendrecv\r\n";
const std::string kAnswer =
    "v=0\r\no=- 2 2 IN IP4 10.0.0.2\r\ns=-\r\nc=IN IP4 10.0.0.2\r\nt=0 0\r\nm=audio 3456 RTP/AVP 0\r\n";

std::string invite() {
    return message("INVITE sip:bob@example.test SIP/2.0",
                   kDialog + "CSeq: 1 INVITE\r\nUser-Agent: baresip\r\n", kOffer);
}
std::string reply(const std::string& status, const std::string& cseq, const std::string& body = "") {
    return message("SIP/2.0 " + status, kDialog + "CSeq: " + cseq + "\r\n", body);
}

class SipTest : public ::testing::Test {
protected:
    SipTest() { e.registerAll("sip"); }
    Engine e;
};

TEST_F(SipTest, InviteWithSdpGivesMessageAndMediaAttributes) {
    qmdpi_flow* f = e.flow(false, 5060, 5060);
    Fed r = e.feed(f, true, invite(), {10, 0});
    ASSERT_EQ(r.protocol(), dpi::ids::kSip);
    EXPECT_EQ(value(r, ids::kMethod), "INVITE");
    EXPECT_EQ(value(r, ids::kUri), "sip:bob@example.test");
    EXPECT_EQ(value(r, ids::kUserId), "bob");
    EXPECT_EQ(value(r, ids::kCallerNickname), "Alice");
    EXPECT_EQ(value(r, ids::kFromTag), "a1");
    EXPECT_EQ(value(r, ids::kRequestCallId), "call-1@10.0.0.1");
    EXPECT_EQ(value(r, ids::kUserAgent), "baresip");
    EXPECT_EQ(value(r, ids::kCallerUserAgent), "baresip");
    EXPECT_EQ(value(r, ids::kMimeType), "application/sdp");
    EXPECT_EQ(value(r, ids::kConnectionInfoAddr), std::string({10, 0, 0, 1}));
    // One media description: port, address, then per format its type and rtpmap, then the other lines.
    std::vector<int> media;
    bool in = false;
    for (const auto& a : r.attrs) {
        in = in || a.id == ids::kMedia;
        if (in && a.id != QMDPI_ATTR_END_OF_MESSAGE) media.push_back(a.id);
    }
    EXPECT_EQ(media,
              (std::vector<int>{ids::kMedia, ids::kMediaAttrPort, ids::kMediaAttrAddr, ids::kMediaAttrType,
                                ids::kMediaAttrEncoding, ids::kMediaAttrRate, ids::kMediaAttrType,
                                ids::kMediaAttrEncoding, ids::kMediaAttrRate, ids::kMediaAttrValue}));
    uint16_t port;
    std::memcpy(&port, find(r, ids::kMediaAttrPort)->value.data(), 2);
    EXPECT_EQ(port, 49170);
    EXPECT_EQ(value(r, ids::kMediaAttrEncoding), "PCMU");
    EXPECT_EQ(value(r, ids::kMediaAttrValue), "sendrecv");
    EXPECT_EQ(r.attrs.back().id, QMDPI_ATTR_END_OF_MESSAGE);
    e.destroy(f);
}

// INVITE, 180, 200, ACK, BYE, 200: the call's figures when the BYE ends it.
TEST_F(SipTest, DialogEndsItsCallWithDelaysAndDuration) {
    qmdpi_flow* f = e.flow(false, 5060, 5060);
    e.feed(f, true, invite(), {10, 0});
    EXPECT_EQ(find(e.feed(f, false, reply("180 Ringing", "1 INVITE"), {10, 300000}), ids::kCall), nullptr);
    e.feed(f, false, reply("200 OK", "1 INVITE", kAnswer), {11, 0});
    e.feed(f, true, message("ACK sip:bob@example.test SIP/2.0", kDialog + "CSeq: 1 ACK\r\n"), {11, 10000});
    Fed bye =
        e.feed(f, false, message("BYE sip:alice@example.test SIP/2.0", kDialog + "CSeq: 2 BYE\r\n"), {16, 0});
    EXPECT_EQ(value(bye, ids::kCallId), "call-1@10.0.0.1");
    EXPECT_EQ(value(bye, ids::kCaller), "sip:alice@example.test");
    EXPECT_EQ(value(bye, ids::kCallee), "sip:bob@example.test");
    EXPECT_EQ(spanMicros(bye, ids::kSetupDelay), 300000);
    EXPECT_EQ(spanMicros(bye, ids::kTimeBeforeSpk), 1000000);
    EXPECT_EQ(spanMicros(bye, ids::kCallDuration), 5000000);
    EXPECT_EQ(spanMicros(bye, ids::kSessionDuration), 6000000);
    EXPECT_EQ(value(bye, ids::kEndStatus), "BYE");
    EXPECT_EQ(value(bye, ids::kCallerAddr), std::string({10, 0, 0, 1}));
    EXPECT_EQ(value(bye, ids::kCalleeAddr), std::string({10, 0, 0, 2}));
    EXPECT_EQ(value(bye, ids::kMediaFormat), "0");
    const Attr* close = find(bye, ids::kCall);
    ASSERT_NE(close, nullptr);
    EXPECT_TRUE(close->flags & QMDPI_AFLAG_END);
    EXPECT_TRUE(close->flags &
                QMDPI_AFLAG_DIR_HINT);  // in the INVITE's direction, though the callee said BYE
    EXPECT_EQ(find(e.destroy(f), ids::kCall), nullptr);
}

TEST_F(SipTest, CallsEndByRejectionCancelOrTimeoutAndAreBounded) {
    struct Case {
        const char* name;
        std::string after;
        const char* status;
    } cases[] = {
        {"rejected", reply("486 Busy Here", "1 INVITE"), "486"},
        {"cancelled", message("CANCEL sip:bob@example.test SIP/2.0", kDialog + "CSeq: 1 CANCEL\r\n"),
         "CANCEL"},
        {"never ends", "", "TIMEOUT"},
    };
    for (const auto& c : cases) {
        qmdpi_flow* f = e.flow(false, 5060, 5060);
        e.feed(f, true, invite(), {1, 0});
        Fed r = c.after.empty() ? e.destroy(f) : e.feed(f, !c.after.starts_with("SIP"), c.after, {2, 0});
        EXPECT_EQ(value(r, ids::kEndStatus), c.status) << c.name;
        EXPECT_EQ(spanMicros(r, ids::kCallDuration), -1) << c.name;  // never answered
        if (!c.after.empty()) e.destroy(f);
    }
    qmdpi_flow* f = e.flow(false, 5060, 5060);
    auto before = dpi::protocolCounters(e.engine, dpi::ids::kSip).errors;
    for (int i = 0; i < 10; ++i) {
        std::string m = invite();
        m.replace(m.find("call-1"), 6, "call-" + std::to_string(i));
        e.feed(f, true, m);
    }
    EXPECT_EQ(dpi::protocolCounters(e.engine, dpi::ids::kSip).errors - before, 2u);
    int timeouts = 0;
    for (const auto& a : e.destroy(f).attrs) timeouts += a.id == ids::kEndStatus;
    EXPECT_EQ(timeouts, 8);
}

// A full flow drops new calls (counted) until one of its calls has been silent longer than a live
// one would be: that call ends with "TIMEOUT" and the new one takes its place.
TEST_F(SipTest, StaleCallGivesItsPlaceToANewOne) {
    auto errors = [&] { return dpi::protocolCounters(e.engine, dpi::ids::kSip).errors; };
    auto inviteOf = [](int i) {
        std::string m = invite();
        m.replace(m.find("call-1"), 6, "call-" + std::to_string(i));
        return m;
    };
    qmdpi_flow* f = e.flow(false, 5060, 5060);
    for (int i = 0; i < 8; ++i) e.feed(f, true, inviteOf(i), {100 + i, 0});
    e.feed(f, false, reply("200 OK", "1 INVITE"), {110, 0});  // call-1 answered at once
    auto before = errors();
    Fed early = e.feed(f, true, inviteOf(8), {200, 0});  // the oldest rings for 100 s: not stale
    EXPECT_EQ(find(early, ids::kCall), nullptr);
    EXPECT_EQ(errors() - before, 1u);
    Fed late = e.feed(f, true, inviteOf(9), {100 + 181, 0});  // call-0 rang past 3 minutes
    EXPECT_EQ(value(late, ids::kCallId), "call-0@10.0.0.1");
    EXPECT_EQ(value(late, ids::kEndStatus), "TIMEOUT");
    EXPECT_EQ(errors() - before, 1u);
    EXPECT_EQ(value(late, ids::kMethod), "INVITE");  // the new call's INVITE is read as ever
    std::vector<std::string> open;
    for (const auto& a : e.destroy(f).attrs)
        if (a.id == ids::kCallId) open.push_back(a.value);
    std::sort(open.begin(), open.end());
    EXPECT_EQ(open, (std::vector<std::string>{"call-1@10.0.0.1", "call-2@10.0.0.1", "call-3@10.0.0.1",
                                              "call-4@10.0.0.1", "call-5@10.0.0.1", "call-6@10.0.0.1",
                                              "call-7@10.0.0.1", "call-9@10.0.0.1"}));
}

TEST_F(SipTest, CompactAndFoldedHeadersReadAsTheirLongForms) {
    qmdpi_flow* f = e.flow(false, 5060, 5060);
    Fed r = e.feed(
        f, true,
        "OPTIONS sip:x@example.test SIP/2.0\r\nv: SIP/2.0/UDP h\r\nf: <sip:a@example.test>\r\n ;tag=9\r\n"
        "t: <sip:x@example.test>\r\ni: c2\r\nCSeq: 7\r\n\tOPTIONS\r\nl: 0\r\n\r\n");
    EXPECT_EQ(value(r, ids::kRequestCallId), "c2");
    EXPECT_EQ(value(r, ids::kFrom), "<sip:a@example.test> ;tag=9");
    EXPECT_EQ(value(r, ids::kFromTag), "9");
    EXPECT_EQ(value(r, ids::kCseq), "7 OPTIONS");
    EXPECT_EQ(value(r, ids::kVia), "SIP/2.0/UDP h");  // v: is Via
    e.destroy(f);
}

// Over TCP the same dialog, in one piece and cut at every byte, gives the same attributes.
TEST_F(SipTest, TcpMessagesFramedByContentLengthAnywhereSplit) {
    const std::string stream = invite() + "\r\n" + message("ACK sip:b SIP/2.0", kDialog + "CSeq: 1 ACK\r\n");
    qmdpi_flow* whole = e.flow(true, 40000, 5060);
    std::vector<int> expected = e.feed(whole, true, stream).ids();
    e.destroy(whole);
    ASSERT_GT(expected.size(), 20u);
    EXPECT_EQ(std::count(expected.begin(), expected.end(), QMDPI_ATTR_END_OF_MESSAGE), 2);
    for (size_t cut = 1; cut < stream.size(); ++cut) {
        qmdpi_flow* f = e.flow(true, 40000, 5060);
        std::vector<int> got = e.feed(f, true, stream.substr(0, cut)).ids();
        for (int id : e.feed(f, true, stream.substr(cut)).ids()) got.push_back(id);
        EXPECT_EQ(got, expected) << cut;
        e.destroy(f);
    }
}

TEST_F(SipTest, HostileMessagesAreCountedAndBounded) {
    auto errors = [&] { return dpi::protocolCounters(e.engine, dpi::ids::kSip).errors; };
    qmdpi_flow* udp = e.flow(false, 5060, 5060);
    e.feed(udp, true, invite());
    auto before = errors();
    e.feed(udp, true, "SIP/2.0 abc\r\n\r\n");                                 // no status code
    e.feed(udp, true, "OPTIONS sip:x SIP/2.0\r\nContent-Length: x\r\n\r\n");  // no length
    e.feed(udp, true, "OPTIONS sip:x SIP/2.0\r\nTo: <sip:x@y>\r\n");          // headers never end
    EXPECT_EQ(errors() - before, 3u);
    // SDP with more media descriptions than kept: the first ones reported, the rest counted, not read.
    std::string many = "v=0\r\n";
    for (int i = 0; i < 12; ++i) many += "m=audio " + std::to_string(1000 + i) + " RTP/AVP 0\r\n";
    Fed r = e.feed(udp, true, message("INVITE sip:y SIP/2.0", kDialog + "CSeq: 3 INVITE\r\n", many));
    const std::vector<int> got = r.ids();
    EXPECT_EQ(std::count(got.begin(), got.end(), ids::kMedia), 8);
    EXPECT_EQ(errors() - before, 4u);
    e.destroy(udp);

    // Lost bytes in the middle of a message: what was held is counted, nothing after the hole is read
    // in that direction, and the other direction goes on.
    qmdpi_flow* lossy = e.flow(true, 40002, 5060);
    const std::string first = invite();
    e.feed(lossy, true, first.substr(0, 40));
    before = errors();
    e.gap(lossy, true, 100);
    EXPECT_EQ(errors() - before, 1u);
    EXPECT_TRUE(e.feed(lossy, true, first).attrs.empty());
    EXPECT_EQ(value(e.feed(lossy, false, reply("200 OK", "1 INVITE")), ids::kReplyCode),
              std::string("\xc8\0\0\0", 4));
    e.destroy(lossy);

    qmdpi_flow* tcp = e.flow(true, 40001, 5060);
    before = errors();
    e.feed(tcp, true, "OPTIONS sip:x SIP/2.0\r\nContent-Length: 999999\r\n\r\n");  // past the bound
    EXPECT_EQ(errors() - before, 1u);
    EXPECT_TRUE(e.feed(tcp, true, invite()).attrs.empty());  // that direction is no longer followed
    e.destroy(tcp);
}

// sipsak's OPTIONS to Kamailio and its reply (tests/dpi/make_protocol_captures.sh), field by
// field as tshark reads them.
TEST_F(SipTest, SipsakAgainstKamailioAgreesWithTshark) {
    if (!dssltest::tsharkAvailable()) GTEST_SKIP() << "tshark missing";
    const std::string file = std::string(MF_SOURCE_DIR) + "/tests/dpi/captures/sip_kamailio.pcap";
    auto oracle = dssltest::tsharkFrames(file, "sip",
                                         {"sip.Method", "sip.r-uri", "sip.Status-Code", "sip.Call-ID",
                                          "sip.From", "sip.To", "sip.CSeq", "sip.User-Agent", "sip.Server"});
    ASSERT_EQ(oracle.size(), 2u);
    char err[PCAP_ERRBUF_SIZE];
    std::unique_ptr<pcap_t, void (*)(pcap_t*)> p(pcap_open_offline(file.c_str(), err), pcap_close);
    ASSERT_TRUE(p) << err;
    pcap_pkthdr* h;
    const u_char* d;
    qmdpi_flow* f = nullptr;
    std::vector<std::vector<std::string>> ours;
    bool first = true;
    while (pcap_next_ex(p.get(), &h, &d) == 1) {
        std::string frame(reinterpret_cast<const char*>(d), h->caplen);
        size_t udp = 14 + static_cast<size_t>(frame[14] & 0xf) * 4;
        if (!f) f = e.flow(false, 54101, 5060);
        Fed r = e.feed(f, first, frame.substr(udp + 8), h->ts);
        first = false;
        auto v = [&](int id) { return find(r, id) ? find(r, id)->value : ""; };
        std::string code = find(r, ids::kReplyCode) ? std::to_string(find(r, ids::kReplyCode)->u32()) : "";
        ours.push_back({v(ids::kMethod), v(ids::kUri), code, v(ids::kRequestCallId), v(ids::kFrom),
                        v(ids::kTo), v(ids::kCseq), v(ids::kUserAgent), v(ids::kServerAgent)});
    }
    EXPECT_EQ(ours, oracle);
    e.destroy(f);
}

std::string capture(const char* name) { return std::string(MF_SOURCE_DIR) + "/tests/dpi/captures/" + name; }
bool isSip(const UdpDatagram& d) { return d.sport == 5060 || d.dport == 5060; }

// Every SIP message of sipsak's OPTIONS, REGISTER and OPTIONS to an unknown user, and of the
// baresip call through Kamailio, field by field as tshark reads it.
TEST_F(SipTest, SipsakAndCallMessagesAgreeWithTshark) {
    if (!dssltest::tsharkAvailable()) GTEST_SKIP() << "tshark missing";
    struct Case {
        const char* file;
        size_t messages;
    } cases[] = {{"sip_sipsak.pcap", 6}, {"sip_call.pcap", 19}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        auto oracle =
            dssltest::tsharkFrames(capture(c.file), "sip",
                                   {"sip.Method", "sip.r-uri", "sip.Status-Code", "sip.Call-ID", "sip.From",
                                    "sip.To", "sip.CSeq", "sip.User-Agent", "sip.Server"});
        ASSERT_EQ(oracle.size(), c.messages);
        Flows flows(e);
        std::vector<std::vector<std::string>> ours;
        for (const UdpDatagram& d : dpitest::udpDatagrams(capture(c.file))) {
            if (!isSip(d)) continue;
            Fed r = flows.feed(d);
            auto v = [&](int id) { return find(r, id) ? find(r, id)->value : ""; };
            std::string code =
                find(r, ids::kReplyCode) ? std::to_string(find(r, ids::kReplyCode)->u32()) : "";
            ours.push_back({v(ids::kMethod), v(ids::kUri), code, v(ids::kRequestCallId), v(ids::kFrom),
                            v(ids::kTo), v(ids::kCseq), v(ids::kUserAgent), v(ids::kServerAgent)});
        }
        EXPECT_EQ(ours, oracle);
    }
}

uint16_t port16(const Attr* a) {
    uint16_t v = 0;
    if (a && a->value.size() == 2) std::memcpy(&v, a->value.data(), 2);
    return v;
}

// The call through Kamailio: each of its two legs (agent to proxy, proxy to agent) ends with the
// BYE, naming the call, its parties, the media ports and codec of the offer and answer as tshark
// reads them; the SDP announced the media, so the RTCP flows, whose first datagrams are
// application packets no heuristic takes, are RTCP from their first datagram.
TEST_F(SipTest, CallThroughKamailioEndsWithItsMediaAndAnnouncesThem) {
    if (!dssltest::tsharkAvailable()) GTEST_SKIP() << "tshark missing";
    e.registerAll("rtp");
    e.registerAll("rtcp");
    const std::string file = capture("sip_call.pcap");
    auto invite = dssltest::tsharkFrames(
        file, "sip.Method==INVITE",
        {"sip.Call-ID", "sip.from.addr", "sip.to.addr", "sdp.media.port", "sdp.mime.type", "sip.User-Agent"},
        'f');
    auto answer = dssltest::tsharkFrames(file, "sip.Status-Code==200 && sdp",
                                         {"sdp.media.port", "sdp.mime.type", "sip.Server"}, 'f');
    ASSERT_EQ(invite.size(), 2u);
    ASSERT_EQ(answer.size(), 2u);
    dpi::media::clear();
    const auto before = dpi::media::counters();
    Flows flows(e);
    for (const UdpDatagram& d : dpitest::udpDatagrams(file)) flows.feed(d);
    // Two SIP legs, an RTP flow and an RTCP flow (both ways in each), all from their first datagram.
    using Classified = std::vector<std::pair<int, unsigned>>;
    EXPECT_EQ(
        flows.classified(),
        (Classified{{dpi::ids::kRtcp, 1}, {dpi::ids::kRtp, 1}, {dpi::ids::kSip, 1}, {dpi::ids::kSip, 1}}));
    EXPECT_GE(dpi::media::counters().matched - before.matched, 2u);
    EXPECT_EQ(dpi::media::counters().replaced, before.replaced);
    int calls = 0;
    for (const auto& [protocol, end] : flows.close()) {
        if (protocol != dpi::ids::kSip) continue;
        EXPECT_EQ(find(end, ids::kCall), nullptr);  // every call ended with its BYE, none at the flow's end
    }
    // Again, the calls' reports come with the BYE of each leg.
    Flows again(e);
    for (const UdpDatagram& d : dpitest::udpDatagrams(file)) {
        Fed r = again.feed(d);
        if (!find(r, ids::kCall)) continue;
        SCOPED_TRACE(calls);
        ASSERT_LT(calls, 2);
        const auto& o = invite[static_cast<size_t>(calls)];
        const auto& a = answer[static_cast<size_t>(calls)];
        EXPECT_EQ(value(r, ids::kCallId), o[0]);
        EXPECT_EQ(value(r, ids::kCaller), o[1]);
        EXPECT_EQ(value(r, ids::kCallee), o[2]);
        EXPECT_EQ(std::to_string(port16(find(r, ids::kCallerPort))), o[3]);
        EXPECT_EQ(std::to_string(port16(find(r, ids::kCalleePort))), a[0]);
        EXPECT_EQ(value(r, ids::kMediaType), "audio");
        EXPECT_EQ(value(r, ids::kMediaFormat), "0");  // the first format offered: PCMU
        EXPECT_EQ(o[4], "PCMU");
        EXPECT_EQ(value(r, ids::kEndStatus), "BYE");
        EXPECT_GT(spanMicros(r, ids::kCallDuration), 6000000);
        EXPECT_GE(spanMicros(r, ids::kSetupDelay), 0);
        ++calls;
    }
    EXPECT_EQ(calls, 2);
    again.close();

    // Without the signalling the RTCP flow, which opens with application packets that no
    // heuristic takes (each side's), is RTCP only from its first report: its third datagram; the
    // RTP flow once three datagrams of one direction read as one stream: its fifth, as the two
    // directions take turns.
    dpi::media::clear();
    Flows media(e);
    for (const UdpDatagram& d : dpitest::udpDatagrams(file))
        if (!isSip(d)) media.feed(d);
    EXPECT_EQ(media.classified(), (Classified{{dpi::ids::kRtcp, 3}, {dpi::ids::kRtp, 5}}));
}

// What an SDP body announces: RTP on each description's port and RTCP on its a=rtcp port or the
// next one, over IPv4 or IPv6; nothing for a refused description (port 0), a protocol that is not
// RTP, or a separate RTCP port when RTCP shares the RTP one.
TEST_F(SipTest, SdpAnnouncesEachRtpDescriptionAndItsRtcp) {
    e.registerAll("rtp");
    e.registerAll("rtcp");
    dpi::media::clear();
    const std::string sdp =
        "v=0\r\nc=IN IP6 2001:db8::1\r\nt=0 0\r\n"
        "m=audio 900 RTP/AVP 0\r\na=rtcp:7001\r\n"           // RTP below 1024: no heuristic takes it
        "m=video 0 RTP/AVP 96\r\n"                           // refused
        "m=image 6000 udptl t38\r\n"                         // fax, not RTP
        "m=audio 6100 RTP/AVP 8\r\na=rtcp-mux\r\n"           // RTCP on the RTP port
        "m=audio 6200 RTP/AVP 0\r\nc=IN IP4 192.0.2.7\r\n";  // its own connection
    qmdpi_flow* sip = e.flow(false, 5060, 5060);
    e.feed(sip, true, message("INVITE sip:b@example.test SIP/2.0", kDialog + "CSeq: 1 INVITE\r\n", sdp),
           {5, 0});
    const uint8_t v6[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    const uint8_t peer6[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};
    const uint8_t v4[4] = {192, 0, 2, 7}, peer4[4] = {192, 0, 2, 8};
    const std::string rtpPacket =
        std::string("\x80\x00\x00\x01\0\0\0\xa0\0\0\0\x01", 12) + std::string(160, '\xff');
    const std::string app = std::string("\x80\xcc\x00\x02\0\0\0\x01", 8) + "name";  // RTCP APP alone
    struct Case {
        const char* name;
        bool ip6;
        uint16_t announcedPort;
        const std::string& datagram;
        int protocol;
    } cases[] = {
        {"RTP below 1024", true, 900, rtpPacket, dpi::ids::kRtp},
        {"its a=rtcp port", true, 7001, app, dpi::ids::kRtcp},
        {"the next port is not it", true, 901, app, QMDPI_PROTO_UNKNOWN},
        {"refused", true, 1, app, QMDPI_PROTO_UNKNOWN},
        {"not RTP", true, 6001, app, QMDPI_PROTO_UNKNOWN},
        {"RTCP on the RTP port", true, 6101, app, QMDPI_PROTO_UNKNOWN},
        {"own connection", false, 6201, app, dpi::ids::kRtcp},
    };
    for (const Case& c : cases) {
        qmdpi_flow* f = qmdpi_flow_create(e.worker, c.ip6 ? QMDPI_PROTO_IP6 : QMDPI_PROTO_IP, QMDPI_PROTO_UDP,
                                          c.ip6 ? peer6 : peer4, 40000, c.ip6 ? v6 : v4, c.announcedPort);
        EXPECT_EQ(e.feed(f, true, c.datagram, {6, 0}).protocol(), c.protocol) << c.name;
        e.destroy(f);
    }
    e.destroy(sip);
    dpi::media::clear();
}

// A dynamic payload type of an announced stream is named and clocked as its SDP says: Opus at
// 48 kHz, steady, scores as a steady 8 kHz PCMU stream; without the announcement it has no name.
TEST_F(SipTest, AnnouncedDynamicPayloadTypeIsNamedAndClocked) {
    e.registerAll("rtp");
    dpi::media::clear();
    const std::string sdp =
        "v=0\r\nc=IN IP4 192.0.2.7\r\nt=0 0\r\nm=audio 7078 RTP/AVP 96 101\r\n"
        "a=rtpmap:96 opus/48000/2\r\na=rtpmap:101 telephone-event/8000\r\n";
    qmdpi_flow* sip = e.flow(false, 5060, 5060);
    e.feed(sip, true, message("INVITE sip:b@example.test SIP/2.0", kDialog + "CSeq: 1 INVITE\r\n", sdp),
           {5, 0});
    auto packet = [](uint8_t type, uint16_t seq, uint32_t ts) {
        std::string p = {char(0x80),
                         char(type),
                         char(seq >> 8),
                         char(seq & 0xff),
                         char(ts >> 24),
                         char(ts >> 16 & 0xff),
                         char(ts >> 8 & 0xff),
                         char(ts & 0xff),
                         0,
                         0,
                         0,
                         9};
        return p + std::string(80, 'x');
    };
    const uint8_t peer[4] = {192, 0, 2, 8}, announced[4] = {192, 0, 2, 7};
    auto stream = [&](const uint8_t* to, uint16_t port, uint8_t type, uint32_t perPacket) {
        qmdpi_flow* f = qmdpi_flow_create(e.worker, QMDPI_PROTO_IP, QMDPI_PROTO_UDP, peer, 40000, to, port);
        std::vector<Fed> out;
        for (uint16_t i = 0; i < 50; ++i)
            out.push_back(e.feed(f, true, packet(type, i, i * perPacket), {6, i * 20000}));
        e.destroy(f);
        return out;
    };
    const auto opus = stream(announced, 7078, 96, 960);
    ASSERT_EQ(opus.front().protocol(), dpi::ids::kRtp);
    EXPECT_EQ(value(opus.front(), dpi::ids::rtp::kCodecName), "opus");
    const auto pcmu = stream(peer, 7080, 0, 160);
    EXPECT_EQ(value(opus.back(), dpi::ids::rtp::kMosSession), value(pcmu.back(), dpi::ids::rtp::kMosSession));
    const auto unannounced = stream(peer, 7082, 96, 960);
    EXPECT_EQ(find(unannounced.front(), dpi::ids::rtp::kCodecName), nullptr);
    e.destroy(sip);
    dpi::media::clear();
}

}  // namespace dpi_sip_test
