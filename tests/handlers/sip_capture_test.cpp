// SIP end to end: sipsak's OPTIONS to Kamailio, sipsak against a Kamailio registrar and a baresip
// call through it (tests/dpi/make_protocol_captures.sh) through the session library, the layer-3
// proxy, the IP plugin and the DPI plugin: one "sip.event" per message whose method, reply code,
// call id, from, to, cseq and agents equal tshark's, and one per leg of the call with its parties,
// agents, media ports and codec as tshark reads them from the messages and their SDP.
#include "qosmos/support/l3_support.hpp"

#include <qosmos/QosmosProtocol.hpp>

#include <gtest/gtest.h>

#include <algorithm>

namespace sip_capture_test {

using namespace l3test;

const std::string kCapture = sourceFile("tests/dpi/captures/sip_kamailio.pcap");

TEST(SipCaptureTest, OneEventPerMessageWithTsharksFields) {
    if (!haveTshark()) GTEST_SKIP() << "tshark is not installed";
    auto proxy = makeProxy({"sip.event"});
    proxy->setProcessorCount(2);
    const auto events = ofType(replay(kCapture, proxy).events, "sip.event");
    const auto oracle = tsharkFields(kCapture, "sip",
                                     {"sip.Method", "sip.Status-Code", "sip.Call-ID", "sip.From", "sip.To",
                                      "sip.CSeq", "sip.User-Agent", "sip.Server", "sip.r-uri"});
    ASSERT_EQ(oracle.size(), 2u);
    ASSERT_EQ(events.size(), oracle.size());
    for (std::size_t i = 0; i < oracle.size(); ++i) {
        SCOPED_TRACE(i);
        const Event& e = *events[i];
        EXPECT_EQ(text(e, "sip.method"), oracle[i][0]);
        EXPECT_EQ(oracle[i][1].empty() ? "" : std::to_string(u32s(e, "sip.reply-code").at(0)), oracle[i][1]);
        EXPECT_EQ(text(e, "sip.request-call-id"), oracle[i][2]);
        EXPECT_EQ(text(e, "sip.from"), oracle[i][3]);
        EXPECT_EQ(text(e, "sip.to"), oracle[i][4]);
        EXPECT_EQ(text(e, "sip.cseq"), oracle[i][5]);
        EXPECT_EQ(text(e, "sip.user-agent"), oracle[i][6]);
        EXPECT_EQ(text(e, "sip.server-agent"), oracle[i][7]);
        EXPECT_EQ(text(e, "sip.uri"), oracle[i][8]);
        EXPECT_TRUE(texts(e, "sip.call-id").empty());  // no call: OPTIONS opens none
        EXPECT_FALSE(text(e, "flow.c-ip").empty());
    }
}

std::vector<std::string> messageRow(const Event& e) {
    const auto codes = u32s(e, "sip.reply-code");
    return {text(e, "sip.method"),
            codes.empty() ? "" : std::to_string(codes.at(0)),
            text(e, "sip.request-call-id"),
            text(e, "sip.from"),
            text(e, "sip.to"),
            text(e, "sip.cseq"),
            text(e, "sip.user-agent"),
            text(e, "sip.server-agent"),
            text(e, "sip.uri")};
}

// Message events, compared as sets: the flows of a call run on two processors.
TEST(SipCaptureTest, RegistrarAndCallMessagesCarryTsharksFields) {
    if (!haveTshark()) GTEST_SKIP() << "tshark is not installed";
    for (const char* name : {"sip_sipsak.pcap", "sip_call.pcap"}) {
        SCOPED_TRACE(name);
        const std::string file = sourceFile(std::string("tests/dpi/captures/") + name);
        auto proxy = makeProxy({"sip.event"});
        proxy->setProcessorCount(2);
        std::vector<std::vector<std::string>> ours;
        for (const auto& e : ofType(replay(file, proxy).events, "sip.event"))
            if (texts(*e, "sip.call-id").empty()) ours.push_back(messageRow(*e));
        auto oracle = tsharkFields(file, "sip",
                                   {"sip.Method", "sip.Status-Code", "sip.Call-ID", "sip.From", "sip.To",
                                    "sip.CSeq", "sip.User-Agent", "sip.Server", "sip.r-uri"});
        ASSERT_FALSE(oracle.empty());
        std::sort(ours.begin(), ours.end());
        std::sort(oracle.begin(), oracle.end());
        EXPECT_EQ(ours, oracle);
    }
}

// The call: one call event per leg (agent to proxy, proxy to agent), when the BYE ends it.
TEST(SipCaptureTest, CallEventsCarryPartiesAgentsAndMediaOfTheirSdp) {
    if (!haveTshark()) GTEST_SKIP() << "tshark is not installed";
    const std::string file = sourceFile("tests/dpi/captures/sip_call.pcap");
    auto proxy = makeProxy({"sip.event"});
    proxy->setProcessorCount(2);
    const auto events = ofType(replay(file, proxy).events, "sip.event");
    std::vector<EventPtr> calls;
    for (const auto& e : events)
        if (!texts(*e, "sip.call-id").empty()) calls.push_back(e);
    const auto invites = tsharkFields(file, "sip.Method==INVITE",
                                      {"sip.Call-ID", "sip.from.addr", "sip.to.addr", "sdp.media.port"});
    const auto answers =
        tsharkFields(file, "sip.Status-Code==200 && sdp", {"sdp.media.port", "sdp.mime.type"});
    const auto agents = tsharkFields(file, "sip.CSeq.method==INVITE", {"sip.User-Agent", "sip.Server"});
    ASSERT_EQ(invites.size(), 2u);
    ASSERT_EQ(answers.size(), 2u);
    ASSERT_EQ(calls.size(), 2u);
    for (const auto& e : calls) {
        EXPECT_EQ(text(*e, "sip.call-id"), invites[0][0]);
        EXPECT_EQ(text(*e, "sip.caller"), invites[0][1]);
        EXPECT_EQ(text(*e, "sip.callee"), invites[0][2]);
        EXPECT_EQ(std::to_string(u32s(*e, "sip.caller-port").at(0)), invites[0][3]);
        EXPECT_EQ(std::to_string(u32s(*e, "sip.callee-port").at(0)), answers[0][0]);
        EXPECT_EQ(text(*e, "sip.media-type"), "audio");
        EXPECT_EQ(text(*e, "sip.media-format"), "0");
        EXPECT_EQ(text(*e, "sip.end-status"), "BYE");
        EXPECT_GT(u32s(*e, "sip.call-duration").at(0), 6000000u);
    }
    // The messages of the INVITE transactions name the two sides' agents, and their SDP the media.
    std::vector<std::string> callerAgents, calleeAgents, media;
    for (const auto& e : events) {
        for (const auto& a : texts(*e, "sip.caller-user-agent")) callerAgents.push_back(a);
        for (const auto& a : texts(*e, "sip.caller-server-agent")) callerAgents.push_back(a);
        for (const auto& a : texts(*e, "sip.callee-user-agent")) calleeAgents.push_back(a);
        for (const auto& a : texts(*e, "sip.callee-server-agent")) calleeAgents.push_back(a);
        for (const auto& m : texts(*e, "sip.media-attr")) media.push_back(m);
    }
    std::vector<std::string> tsharkAgents;
    for (const auto& row : agents)
        for (const auto& a : row)
            if (!a.empty()) tsharkAgents.push_back(a);
    std::vector<std::string> ourAgents = callerAgents;
    ourAgents.insert(ourAgents.end(), calleeAgents.begin(), calleeAgents.end());
    std::sort(ourAgents.begin(), ourAgents.end());
    std::sort(tsharkAgents.begin(), tsharkAgents.end());
    EXPECT_EQ(ourAgents, tsharkAgents);
    ASSERT_EQ(media.size(), 4u);  // the offer and the answer, on each leg
    const std::string encoding = answers[0][1].substr(0, answers[0][1].find(','));  // the first: PCMU
    for (const auto& m : media) {
        EXPECT_NE(m.find("\"media_attr_type\":0,\"media_attr_encoding\":\"" + encoding +
                         "\",\"media_attr_rate\":\"8000\""),
                  std::string::npos)
            << m;
        const bool offer = m.find("\"media_attr_port\":" + invites[0][3]) != std::string::npos;
        const bool answer = m.find("\"media_attr_port\":" + answers[0][0]) != std::string::npos;
        EXPECT_TRUE(offer || answer) << m;
    }
}

}  // namespace sip_capture_test
