// The Diameter handler on attribute streams: a request and its answer become one event, the
// single-valued fields keep one value (the last a message reports, the request's at the merge),
// the others keep both messages' values, the request's first.
#include "qosmos/support/l3_support.hpp"

#include <qosmos/DiameterProtocolHandler.hpp>

#include <dpi/qmdpi.h>
#include <gtest/gtest.h>
#include <dpi/ids/diameter.hpp>

#include <deque>
#include <string>

namespace diameter_handler_test {

using namespace qosmos::handlers;
using flowtest::texts;
using flowtest::u32s;
using flowtest::vocabulary;
namespace ids = dpi::ids::diameter;

class DiameterHandlerTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { DiameterProtocolHandler::setVocabulary(vocabulary()); }

    DiameterHandlerTest() { h.setEventFactory(&factory); }

    // One message in its own packet: the request from the client, the answer from the server.
    void message(bool request, std::vector<std::pair<int, std::string>> attrs) {
        ++ctx.packetCount;
        ctx.fromClient = request;
        ctx.inPacket = false;
        for (auto& [id, value] : attrs) feed(id, value, request ? 1 : 2);
        feed(QMDPI_ATTR_END_OF_MESSAGE, "", request ? 1 : 2);
    }
    void feed(int id, const std::string& value, int direction) {
        bool text = id == ids::kSessionId || id == ids::kOriginHost || id == ids::kLogin;
        values.push_back(value);
        QosmosAttrInfo a;
        a.protoId = ids::kProtocol;
        a.attrId = id;
        a.value = values.back().data();
        a.valueLen = static_cast<int>(values.back().size());
        a.dataType = text ? QMDPI_DT_STRING : QMDPI_DT_UINT32;
        a.direction = direction;
        a.flags = id == QMDPI_ATTR_END_OF_MESSAGE ? QMDPI_AFLAG_END : 0;
        h.processQosmosEvent(events, ctx, flowtest::terms(), &a);
    }
    static std::string u32(uint32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); }

    DiameterProtocolHandler h;
    ferrowind::EventFactory factory;
    ferrowind::EventContainer events;
    FlowPacketContext ctx{.flowTime = boost::posix_time::ptime(boost::gregorian::date(2026, 1, 1))};
    std::deque<std::string> values;
};

TEST_F(DiameterHandlerTest, RequestAndAnswerMakeOneEvent) {
    message(true, {{ids::kCommandCode, u32(272)},
                   {ids::kHopByHopId, u32(7)},
                   {ids::kSessionId, "first"},
                   {ids::kSessionId, "second"},  // the last one a message reports wins
                   {ids::kOriginHost, "client.test"}});
    EXPECT_TRUE(events.empty());
    message(false, {{ids::kCommandCode, u32(999)},  // held at the merge: the request's stays
                    {ids::kHopByHopId, u32(7)},
                    {ids::kOriginHost, "server.test"},
                    {ids::kResultCode, u32(2001)},
                    {99, u32(1)}});  // no row: nothing
    ASSERT_EQ(events.size(), 1u);
    const auto& e = *events[0];
    EXPECT_EQ(u32s(e, "diameter.hop-by-hop-id"), std::vector<unsigned>{7});  // joins, not added
    EXPECT_EQ(u32s(e, "diameter.command-code"), std::vector<unsigned>{272});
    EXPECT_EQ(texts(e, "diameter.session-id"), std::vector<std::string>{"second"});
    EXPECT_EQ(texts(e, "diameter.origin-host"), (std::vector<std::string>{"client.test", "server.test"}));
    EXPECT_EQ(u32s(e, "diameter.result-code"), std::vector<unsigned>{2001});
}

// A field that reaches the joined exchange after the merge replaces the request's value; an
// answer without its request, and a request without an answer, are events of their own at the
// flow's end.
TEST_F(DiameterHandlerTest, LateFieldsAndUnpairedMessages) {
    ++ctx.packetCount;
    feed(ids::kHopByHopId, u32(1), 1);
    feed(ids::kCommandCode, u32(280), 1);
    feed(QMDPI_ATTR_END_OF_MESSAGE, "", 1);
    ++ctx.packetCount;
    feed(ids::kHopByHopId, u32(1), 2);
    feed(ids::kCommandCode, u32(281), 2);  // after the merge: replaces
    feed(QMDPI_ATTR_END_OF_MESSAGE, "", 2);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(u32s(*events[0], "diameter.command-code"), std::vector<unsigned>{281});

    message(false, {{ids::kHopByHopId, u32(2)}, {ids::kResultCode, u32(3002)}});
    message(true, {{ids::kHopByHopId, u32(3)}, {ids::kCommandCode, u32(282)}});
    EXPECT_EQ(events.size(), 1u);
    EXPECT_TRUE(h.finishAllEvents(events, ctx, flowtest::terms()));
    ASSERT_EQ(events.size(), 3u);
}

}  // namespace diameter_handler_test
