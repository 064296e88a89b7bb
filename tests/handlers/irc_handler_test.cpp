// The IRC handler on attribute streams as the engine reports them: each direction's messages
// become events of their own, closed by their end mark or by the flow's end.
#include "handlers/support/handler_feed.hpp"

#include <qosmos/IRCProtocolHandler.hpp>
#include <qosmos/QosmosProtocol.hpp>

#include <dpi/ids/irc.hpp>

#include <gtest/gtest.h>

namespace irc_handler_test {

using flowtest::text;
using flowtest::texts;
using flowtest::vocabulary;
using qosmos::handlers::IRCProtocolHandler;
namespace ids = dpi::ids::irc;

class IrcHandlerTest : public ::testing::Test, public handlertest::HandlerFeed<IRCProtocolHandler> {
protected:
    static void SetUpTestSuite() { IRCProtocolHandler::setVocabulary(vocabulary()); }
    void feed(int id, const std::string& value, int direction) {
        const bool endMark = id == QMDPI_ATTR_END_OF_MESSAGE;
        QosmosAttrInfo a =
            attribute(ids::kProtocol, id, value, endMark ? QMDPI_DT_NONE : QMDPI_DT_STRING, direction);
        a.flags = endMark ? QMDPI_AFLAG_END : 0;
        process(a);
    }
    void end(int direction) { feed(QMDPI_ATTR_END_OF_MESSAGE, "", direction); }
};

TEST_F(IrcHandlerTest, MessagesOfBothDirectionsStaySeparate) {
    // The client's message is still open when the server's arrives in the same piece of time.
    packet(true);
    feed(ids::kEvent525, "PRIVMSG", 1);
    feed(ids::kChannel, "#chat", 1);
    packet(false);
    feed(ids::kServer, "irc.example.test", 2);
    feed(ids::kEvent525, "332", 2);
    feed(ids::kChannelName, "#chat", 2);
    feed(ids::kMessage, "the topic", 2);
    end(2);
    packet(true);
    feed(ids::kMessage, "hello", 1);
    end(1);
    ASSERT_EQ(2u, events.size());
    const auto& reply = *events[0];
    const auto& said = *events[1];
    EXPECT_EQ("332", text(reply, "irc.event"));
    EXPECT_EQ("irc.example.test", text(reply, "irc.server"));
    EXPECT_EQ("#chat", text(reply, "irc.channel-name"));
    EXPECT_EQ("the topic", text(reply, "irc.message"));
    EXPECT_EQ("PRIVMSG", text(said, "irc.event"));
    EXPECT_EQ(std::vector<std::string>{"#chat"}, texts(said, "irc.channel"));
    EXPECT_EQ("hello", text(said, "irc.message"));
    EXPECT_TRUE(texts(said, "irc.server").empty());
}

TEST_F(IrcHandlerTest, AMessageTheFlowEndCutsStillLeaves) {
    packet(true);
    feed(ids::kEvent525, "JOIN", 1);
    feed(ids::kChannel, "#a", 1);
    feed(ids::kChannel, "#b", 1);
    EXPECT_TRUE(events.empty());
    EXPECT_TRUE(h.finishAllEvents(events, ctx, flowtest::terms()));
    ASSERT_EQ(1u, events.size());
    EXPECT_EQ((std::vector<std::string>{"#a", "#b"}), texts(*events[0], "irc.channel"));
}

}  // namespace irc_handler_test
