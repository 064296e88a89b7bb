// POP3 end to end: curl against dovecot (tests/dpi/make_protocol_captures.sh) through the session
// library, the layer-3 proxy, the DPI plugin and the POP3 handler: one "pop3.event" per turn, the
// greeting first, whose commands and status lines equal tshark's; the retrieved message's headers
// and attachment in the turn of its RETR.
#include "qosmos/support/l3_support.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>

namespace pop3_capture_test {

using namespace l3test;

TEST(Pop3CaptureTest, OneEventPerTurnWithTsharksFields) {
    if (!haveTshark()) GTEST_SKIP() << "tshark is not installed";
    const std::string file = sourceFile("tests/dpi/captures/pop3_mail.pcap");
    // Per client port, tshark's command of each turn; the base64 line of an AUTH is no command.
    std::map<unsigned, std::vector<std::string>> commands, statuses;
    for (const auto& row :
         tsharkFields(file, "pop",
                      {"tcp.srcport", "tcp.dstport", "pop.request.command", "pop.request.parameter",
                       "pop.response.indicator", "pop.response.description"})) {
        if (!row[2].empty()) {
            auto& list = commands[static_cast<unsigned>(std::stoul(row[0]))];
            if (list.empty() || list.back() != "AUTH" || !row[3].empty() || row[2].size() < 8)
                list.push_back(row[2]);
        }
        if (!row[4].empty())
            statuses[static_cast<unsigned>(std::stoul(row[1]))].push_back(
                row[4] + (row[5].empty() ? "" : " " + row[5]));
    }
    auto proxy = makeProxy({"pop3.event", "email.method", "email.server-response", "email.greeting-message",
                            "email.login", "email.password", "email.subject", "email.attach-filename",
                            "email.content-type", "flow.c-port"});
    proxy->setProcessorCount(2);
    std::map<unsigned, std::vector<EventPtr>> flows;
    for (const auto& e : ofType(replay(file, proxy).events, "pop3.event"))
        flows[u32s(*e, "flow.c-port").at(0)].push_back(e);
    ASSERT_EQ(flows.size(), 4u);
    for (const auto& [port, events] : flows) {
        SCOPED_TRACE(port);
        ASSERT_FALSE(events.empty());
        EXPECT_EQ(texts(*events[0], "email.greeting-message"),
                  std::vector<std::string>{statuses[port].front()});
        std::vector<std::string> methods, replies{statuses[port].front()};
        for (const auto& e : events) {
            for (const auto& m : texts(*e, "email.method")) methods.push_back(m);
            for (const auto& r : texts(*e, "email.server-response"))
                if (r != "+ " && r != "+") replies.push_back(r);  // tshark leaves the AUTH continuation out
            if (!texts(*e, "email.attach-filename").empty()) {
                EXPECT_EQ(texts(*e, "email.method"), std::vector<std::string>{"RETR"});
                EXPECT_EQ(texts(*e, "email.subject"), std::vector<std::string>{"caf\xc3\xa9 figures"});
                EXPECT_EQ(texts(*e, "email.attach-filename"), std::vector<std::string>{"figures.csv"});
                EXPECT_EQ(texts(*e, "email.content-type").size(), 1u);
            }
        }
        EXPECT_EQ(methods, commands[port]);
        EXPECT_EQ(replies, statuses[port]);
    }
}

}  // namespace pop3_capture_test
