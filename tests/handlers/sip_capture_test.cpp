// SIP end to end: sipsak's OPTIONS to Kamailio (tests/dpi/make_protocol_captures.sh) through the
// session library, the layer-3 proxy, the IP plugin and the DPI plugin: one "sip.event" per
// message whose method, reply code, call id, from, to, cseq and agents equal tshark's.
#include "qosmos/support/l3_support.hpp"

#include <qosmos/QosmosProtocol.hpp>

#include <gtest/gtest.h>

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

}  // namespace sip_capture_test
