// XMPP end to end: two python3-slixmpp clients through Prosody without TLS
// (tests/dpi/make_protocol_captures.sh) replayed through the session library, the layer-3 plugins
// and the DPI plugin give one "xmpp.event" per stanza with tshark's sender, receiver and body.
#include "qosmos/support/l3_support.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace xmpp_capture_test {

using namespace l3test;

const std::string kCapture = sourceFile("tests/dpi/captures/xmpp_prosody.pcap");

TEST(XmppCaptureTest, MessagesAndIqsWithTsharksAddresses) {
    if (!haveTshark()) GTEST_SKIP() << "tshark is not installed";
    auto proxy = makeProxy({"xmpp.event"});
    proxy->setProcessorCount(2);
    const auto events = ofType(replay(kCapture, proxy).events, "xmpp.event");
    std::vector<std::string> expected, seen;
    for (const auto& row : tsharkFields(kCapture, "xmpp.from and xmpp.to", {"xmpp.from", "xmpp.to"}))
        expected.push_back(row[0] + ">" + row[1]);
    std::vector<std::string> bodies;
    for (const auto& e : events) {
        if (!text(*e, "xmpp.sender").empty() && !text(*e, "xmpp.receiver").empty())
            seen.push_back(text(*e, "xmpp.sender") + ">" + text(*e, "xmpp.receiver"));
        if (!text(*e, "xmpp.message").empty()) bodies.push_back(text(*e, "xmpp.message"));
    }
    ASSERT_EQ(6u, expected.size());
    std::sort(expected.begin(), expected.end());
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(expected, seen);
    std::sort(bodies.begin(), bodies.end());
    // Each chat message twice: as sent and as the server delivers it.
    EXPECT_EQ(
        (std::vector<std::string>{"hello alice <3 & more", "hello alice <3 & more", "hi bob", "hi bob"}),
        bodies);
    std::set<std::string> logins;
    for (const auto& e : events)
        for (const auto& l : texts(*e, "xmpp.login")) logins.insert(l);
    EXPECT_EQ((std::set<std::string>{"alice@example.test/chat", "bob@example.test/chat"}), logins);
}

}  // namespace xmpp_capture_test
