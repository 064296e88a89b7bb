// SMPP end to end: two libnet-smpp-perl peers (tests/dpi/make_protocol_captures.sh) replayed
// through the session library, the layer-3 plugins and the DPI plugin give one "smpp.event" per
// client turn that carries a message, with tshark's sender, receiver and text in UTF-8.
#include "dssl/support/tshark.hpp"
#include "qosmos/support/l3_support.hpp"

#include <gtest/gtest.h>

#include <sstream>

namespace smpp_capture_test {

using namespace l3test;

const std::string kCapture = sourceFile("tests/dpi/captures/smpp_perl.pcap");

std::vector<EventPtr> smppEvents(const std::set<std::string>& wanted) {
    auto proxy = makeProxy(wanted);
    proxy->setProcessorCount(2);
    return ofType(replay(kCapture, proxy).events, "smpp.event");
}

TEST(SmppCaptureTest, OneEventPerMessageTurnWithTsharksFields) {
    if (!haveTshark()) GTEST_SKIP() << "tshark is not installed";
    // The client's PDUs that name a source: two submit_sm and a query_sm; the binds,
    // enquire_link and unbind carry nothing and give no event.
    std::vector<std::string> expected, seen;
    std::istringstream in(dssltest::tsharkRun(
        kCapture,
        "-o 'smpp.decode_sms_over_smpp:GSM 7-bit' -Y smpp.source_addr -T fields -E separator='|' "
        "-e smpp.source_addr -e smpp.destination_addr -e smpp.message_text"));
    for (std::string line; std::getline(in, line);) expected.push_back(line);
    for (const auto& e : smppEvents({"smpp.event"}))
        seen.push_back(text(*e, "smpp.sender") + "|" + text(*e, "smpp.receiver") + "|" +
                       text(*e, "smpp.content"));
    ASSERT_EQ(3u, expected.size());
    EXPECT_EQ(expected, seen);
}

TEST(SmppCaptureTest, TurnsCarryTheFlowTimings) {
    for (const auto& e : smppEvents({"smpp.event"})) {
        EXPECT_EQ(1u, u32s(*e, "flow.sc-reply-time").size());
        EXPECT_EQ("2775", text(*e, "flow.s-port"));
    }
}

}  // namespace smpp_capture_test
