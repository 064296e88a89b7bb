// The MAPI handler on synthetic attribute streams (no Debian peer speaks MAPI): a turn's mail
// fields land on the shared email. terms and its own on mapi. terms, each by its data type; a
// turn without any of them gives no event.
#include "handlers/support/handler_feed.hpp"

#include <qosmos/MAPIProtocolHandler.hpp>
#include <qosmos/QosmosProtocol.hpp>

#include <dpi/ids/mapi.hpp>

#include <gtest/gtest.h>

namespace mapi_handler_test {

using flowtest::text;
using flowtest::texts;
using flowtest::u32s;
using flowtest::vocabulary;
using qosmos::handlers::MAPIProtocolHandler;
namespace ids = dpi::ids::mapi;

class MapiHandlerTest : public ::testing::Test, public handlertest::HandlerFeed<MAPIProtocolHandler> {
protected:
    static void SetUpTestSuite() { MAPIProtocolHandler::setVocabulary(vocabulary()); }
    void packet(bool fromClient) { packetWithFlowContext(fromClient); }
    void feed(int id, const std::string& value, int type = QMDPI_DT_STRING) {
        HandlerFeed::feed(ids::kProtocol, id, value, type, direction());
    }
    void feedU32(int id, std::uint32_t v) { HandlerFeed::feedU32(ids::kProtocol, id, v, direction()); }
};

TEST_F(MapiHandlerTest, ATurnsFieldsGoToEmailAndMapiTerms) {
    packet(true);
    feed(ids::kLogin, "alice");
    feed(ids::kHost, "ws01");
    feed(ids::kSubject, "Quarterly figures");
    feed(ids::kReceiverEmail, "bob@example.test");
    feed(ids::kReceiverEmail, "carol@example.test");
    packet(false);
    feedU32(ids::kSize, 4096);
    feedU32(ids::kAttachSize, 1234);
    feed(ids::kAppointmentLocation, "Room 2");
    EXPECT_TRUE(events.empty());
    packet(true);  // the client's next turn closes the first
    ASSERT_EQ(1u, events.size());
    const auto& e = *events[0];
    EXPECT_EQ("alice", text(e, "email.login"));
    EXPECT_EQ("ws01", text(e, "mapi.host"));
    EXPECT_EQ("Quarterly figures", text(e, "email.subject"));
    EXPECT_EQ((std::vector<std::string>{"bob@example.test", "carol@example.test"}),
              texts(e, "email.receiver-email"));
    EXPECT_EQ(std::vector<unsigned>{4096}, u32s(e, "mapi.size"));
    EXPECT_EQ(std::vector<unsigned>{1234}, u32s(e, "email.attach-size"));
    EXPECT_EQ("Room 2", text(e, "mapi.appoinment-location"));
    EXPECT_EQ(1u, u32s(e, "flow.sc-reply-time").size());
}

TEST_F(MapiHandlerTest, ATurnWithoutTableAttributesGivesNoEvent) {
    packet(true);
    feed(9, "not in the table");
    packet(false);
    packet(true);
    EXPECT_TRUE(events.empty());
    ctx.inPacket = false;
    EXPECT_FALSE(h.finishAllEvents(events, ctx, flowtest::terms()));
}

}  // namespace mapi_handler_test
