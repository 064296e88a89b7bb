// IMAP end to end: curl against dovecot (tests/dpi/make_protocol_captures.sh) through the session
// library, the layer-3 proxy, the DPI plugin and the IMAP handler: the greeting's event first,
// then one "imap.event" per tagged command holding its method and its tagged status, equal to
// tshark's; the fetched message's subject and attachment in the event of its UID FETCH.
#include "qosmos/support/l3_support.hpp"

#include <gtest/gtest.h>

#include <map>

namespace imap_capture_test {

using namespace l3test;

TEST(ImapCaptureTest, GreetingThenOneEventPerTaggedCommand) {
    if (!haveTshark()) GTEST_SKIP() << "tshark is not installed";
    const std::string file = sourceFile("tests/dpi/captures/imap_mail.pcap");
    std::map<unsigned, std::vector<std::string>> commands, statuses;
    for (const auto& row : tsharkFields(file, "imap.request || imap.response_tag",
                                        {"tcp.srcport", "tcp.dstport", "imap.request.command",
                                         "imap.request.command.uid", "imap.response_tag", "imap.response"})) {
        if (!row[2].empty())
            commands[static_cast<unsigned>(std::stoul(row[0]))].push_back(row[3].empty() ? row[2]
                                                                                         : "UID " + row[2]);
        if (!row[4].empty())
            statuses[static_cast<unsigned>(std::stoul(row[1]))].push_back(row[5].substr(row[4].size() + 1));
    }
    auto proxy = makeProxy({"imap.event", "email.method", "email.server-response", "email.greeting-message",
                            "email.subject", "email.attach-filename", "email.login", "flow.c-port"});
    proxy->setProcessorCount(2);
    std::map<unsigned, std::vector<EventPtr>> flows;
    for (const auto& e : ofType(replay(file, proxy).events, "imap.event"))
        flows[u32s(*e, "flow.c-port").at(0)].push_back(e);
    ASSERT_EQ(flows.size(), 5u);
    for (const auto& [port, events] : flows) {
        SCOPED_TRACE(port);
        ASSERT_EQ(events.size(), commands[port].size() + 1);
        EXPECT_EQ(texts(*events[0], "email.greeting-message").size(), 1u);
        for (size_t i = 1; i < events.size(); ++i) {
            const auto& e = *events[i];
            EXPECT_EQ(texts(e, "email.method"), std::vector<std::string>{commands[port][i - 1]});
            EXPECT_EQ(texts(e, "email.server-response"), std::vector<std::string>{statuses[port][i - 1]});
            if (commands[port][i - 1] == "UID FETCH") {
                EXPECT_EQ(texts(e, "email.subject"), std::vector<std::string>{"caf\xc3\xa9 figures"});
                EXPECT_EQ(texts(e, "email.attach-filename"), std::vector<std::string>{"figures.csv"});
            }
            if (commands[port][i - 1] == "AUTHENTICATE")
                EXPECT_EQ(texts(e, "email.login"), std::vector<std::string>{"alice"});
        }
    }
}

}  // namespace imap_capture_test
