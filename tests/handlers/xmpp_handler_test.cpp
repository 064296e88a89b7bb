// The XMPP handler on attribute streams: a stanza's terms per direction, and call durations in
// microseconds in unsigned 32-bit arithmetic.
#include "handlers/support/handler_feed.hpp"

#include <qosmos/QosmosProtocol.hpp>
#include <qosmos/XMPPProtocolHandler.hpp>

#include <dpi/ids/jabber.hpp>

#include <gtest/gtest.h>

namespace xmpp_handler_test {

using flowtest::text;
using flowtest::u32s;
using flowtest::vocabulary;
using handlertest::bytesOf;
using qosmos::handlers::XMPPProtocolHandler;
namespace ids = dpi::ids::jabber;

class XmppHandlerTest : public ::testing::Test, public handlertest::HandlerFeed<XMPPProtocolHandler> {
protected:
    static void SetUpTestSuite() { XMPPProtocolHandler::setVocabulary(vocabulary()); }
    // One packet holds the whole exchange, at the flow's first time.
    void SetUp() override { packetContext(false, 1); }
    void feed(int id, const std::string& value, int direction, int type = QMDPI_DT_STRING) {
        QosmosAttrInfo a = attribute(ids::kProtocol, id, value, type, direction);
        if (id == QMDPI_ATTR_END_OF_MESSAGE) a.flags = QMDPI_AFLAG_END, a.dataType = QMDPI_DT_NONE;
        process(a);
    }
    void duration(std::int64_t seconds) {
        std::int64_t v[2] = {seconds, 0};
        feed(ids::kCallDuration, bytesOf(v), 1, QMDPI_DT_TIMEVAL);
    }
};

TEST_F(XmppHandlerTest, CallDurationsInMicrosecondsWrapAt32Bits) {
    for (std::int64_t seconds : {4294, 4295}) {
        feed(ids::kCallId, "call-" + std::to_string(seconds), 1);
        duration(seconds);
        feed(QMDPI_ATTR_END_OF_MESSAGE, "", 1);
    }
    ASSERT_EQ(2u, events.size());
    EXPECT_EQ(std::vector<unsigned>{4294000000u}, u32s(*events[0], "xmpp.call-duration"));
    EXPECT_EQ(std::vector<unsigned>{32704u}, u32s(*events[1], "xmpp.call-duration"));  // 4,295,000,000 - 2^32
}

TEST_F(XmppHandlerTest, StanzasOfEachDirectionAreEventsOfTheirOwn) {
    feed(ids::kSender, "alice@example.test/a", 1);
    feed(ids::kReceiver, "bob@example.test", 1);
    feed(ids::kSender, "example.test", 2);
    feed(ids::kMessage, "hello bob", 1);
    feed(QMDPI_ATTR_END_OF_MESSAGE, "", 1);
    feed(QMDPI_ATTR_END_OF_MESSAGE, "", 2);
    ASSERT_EQ(2u, events.size());
    EXPECT_EQ("alice@example.test/a", text(*events[0], "xmpp.sender"));
    EXPECT_EQ("bob@example.test", text(*events[0], "xmpp.receiver"));
    EXPECT_EQ("hello bob", text(*events[0], "xmpp.message"));
    EXPECT_EQ("example.test", text(*events[1], "xmpp.sender"));
}

}  // namespace xmpp_handler_test
