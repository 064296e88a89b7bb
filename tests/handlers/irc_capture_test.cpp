// IRC end to end: two python3-irc clients talking through ngIRCd (tests/dpi/make_protocol_captures.sh)
// replayed through the session library, the layer-3 plugins and the DPI plugin give one
// "irc.event" per message whose command, sender, channels and text equal tshark's.
#include "dpi/support/irc_tshark.hpp"
#include "qosmos/support/l3_support.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace irc_capture_test {

using namespace l3test;

const std::string kCapture = sourceFile("tests/dpi/captures/irc_chat.pcap");

std::vector<EventPtr> ircEvents(const std::set<std::string>& wanted) {
    auto proxy = makeProxy(wanted);
    proxy->setProcessorCount(2);
    return ofType(replay(kCapture, proxy).events, "irc.event");
}

TEST(IrcCaptureTest, OneEventPerMessageWithTsharksFields) {
    if (!haveTshark()) GTEST_SKIP() << "tshark is not installed";
    std::vector<std::string> expected, seen;
    for (const auto& m : irctest::tsharkMessages(kCapture))
        expected.push_back(std::to_string(m.clientPort) + " " + m.str());
    for (const auto& e : ircEvents({"irc.event"})) {
        std::string sender = text(*e, "irc.sender") + text(*e, "irc.server"), channels;
        for (const char* t : {"irc.channel", "irc.channel-name"})
            for (const auto& c : texts(*e, t)) channels += c + ",";
        seen.push_back(text(*e, "flow.c-port") + " " + text(*e, "irc.event") + "|" + sender + "|" + channels +
                       "|" + text(*e, "irc.message"));
    }
    ASSERT_GT(expected.size(), 60u);
    std::sort(expected.begin(), expected.end());
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(expected, seen);
}

TEST(IrcCaptureTest, RegistrationTermsOfBothClients) {
    std::set<std::string> nicks, logins;
    for (const auto& e : ircEvents({"irc.event"})) {
        for (const auto& n : texts(*e, "irc.nick-name")) nicks.insert(n);
        for (const auto& l : texts(*e, "irc.login")) logins.insert(l);
    }
    EXPECT_EQ((std::set<std::string>{"alice", "bob"}), nicks);  // NICK, and the nick WHOIS asks for
    EXPECT_EQ((std::set<std::string>{"alice", "bob"}), logins);
}

}  // namespace irc_capture_test
