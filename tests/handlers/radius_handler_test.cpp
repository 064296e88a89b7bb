// The RADIUS handler on attribute streams in the engine's order (code, identifier, fields, end
// mark, then the attributes as type and value): the JSON object's keys and values, duplicates,
// the codes and logins the merge keeps, and attributes with no exchange to go to.
#include "qosmos/support/l3_support.hpp"

#include <qosmos/QosmosProtocol.hpp>
#include <qosmos/RadiusProtocolHandler.hpp>

#include <dpi/qmdpi.h>
#include <gtest/gtest.h>
#include <dpi/ids/radius.hpp>

#include <deque>
#include <string>
#include <vector>

namespace radius_handler_test {

using namespace qosmos::handlers;
using flowtest::texts;
using flowtest::u32s;
using flowtest::vocabulary;
namespace ids = dpi::ids::radius;

struct In {
    int id;
    std::string value;
    int type;  // data type
};

In u8(int id, uint8_t v) { return {id, std::string(1, static_cast<char>(v)), QMDPI_DT_UINT8}; }
In u32(int id, uint32_t v) {
    return {id, std::string(reinterpret_cast<const char*>(&v), 4), QMDPI_DT_UINT32};
}
In str(int id, const std::string& v) { return {id, v, QMDPI_DT_STRING}; }
In bin(int id, const std::string& v) { return {id, v, QMDPI_DT_BINARY}; }
std::vector<In> avp(uint8_t type, In value) { return {u8(ids::kAvpType, type), value}; }

class RadiusHandlerTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { RadiusProtocolHandler::setVocabulary(vocabulary()); }
    RadiusHandlerTest() { h.setEventFactory(&factory); }

    // One message: code and identifier, fields, the end mark, then its AVPs.
    void message(bool request, uint8_t code, uint8_t id, std::vector<In> fields,
                 std::vector<std::vector<In>> avps) {
        ++ctx.packetCount;
        ctx.fromClient = request;
        int direction = request ? 1 : 2;
        feed(u8(ids::kCode, code), direction);
        feed(u8(ids::kId, id), direction);
        for (auto& f : fields) feed(f, direction);
        feed({QMDPI_ATTR_END_OF_MESSAGE, "", QMDPI_DT_NONE}, direction);
        for (auto& a : avps)
            for (auto& v : a) feed(v, direction);
    }
    void feed(const In& in, int direction) {
        values.push_back(in.value);
        QosmosAttrInfo a;
        a.protoId = ids::kProtocol;
        a.attrId = in.id;
        a.value = values.back().data();
        a.valueLen = static_cast<int>(values.back().size());
        a.dataType = in.type;
        a.direction = direction;
        a.flags = in.id == QMDPI_ATTR_END_OF_MESSAGE ? QMDPI_AFLAG_END : 0;
        h.processQosmosEvent(events, ctx, flowtest::terms(), &a);
    }
    const ferrowind::Event& finish() {
        h.finishAllEvents(events, ctx, flowtest::terms());
        EXPECT_EQ(events.size(), 1u);
        return *events.at(0);
    }

    RadiusProtocolHandler h;
    ferrowind::EventFactory factory;
    ferrowind::EventContainer events;
    FlowPacketContext ctx{.flowTime = boost::posix_time::ptime(boost::gregorian::date(2026, 1, 1))};
    std::deque<std::string> values;
};

TEST_F(RadiusHandlerTest, ExchangeBecomesOneEventWithOneJsonObject) {
    message(true, 1, 5, {str(ids::kLogin, "alice")},
            {avp(1, str(ids::kAvpText, "alice")),      // has a term: not in the object
             avp(2, bin(ids::kAvpString, "secret!")),  // a password: never in the object
             avp(25, bin(ids::kAvpString, "gold")),    // octets as hex
             avp(0, u32(ids::kAvpInteger, 1)),         // outside the table: by number
             avp(200, u32(ids::kAvpInteger, 4294967295u))});
    message(false, 2, 5, {str(ids::kLogin, "bob")},  // after the merge: replaces
            {avp(25, bin(ids::kAvpString, "gold")),  // the same pair again: once
             avp(25, bin(ids::kAvpString, "silver")), avp(26, u32(ids::kVendorId, 10415)),
             avp(18, str(ids::kAvpText, "welcome"))});
    const auto& e = finish();
    EXPECT_EQ(u32s(e, "radius.code"), std::vector<unsigned>{2});
    EXPECT_EQ(u32s(e, "radius.id"), std::vector<unsigned>{5});
    EXPECT_EQ(texts(e, "radius.login"), std::vector<std::string>{"bob"});
    EXPECT_EQ(u32s(e, "radius.vendor-id"), std::vector<unsigned>{10415});
    EXPECT_EQ(texts(e, "radius.avp"),
              std::vector<std::string>{"{\"class\":\"676f6c64\",\"avp_type_0\":1,\"avp_type_200\":4294967295,"
                                       "\"class\":\"73696c766572\",\"vendor_specific\":10415,"
                                       "\"reply_message\":\"welcome\"}"});
}

// The reply's code survives the merge, whichever message holds a request code.
TEST_F(RadiusHandlerTest, MergeKeepsTheReplysCode) {
    struct Case {
        uint8_t first, second;
        unsigned kept;
    } cases[] = {{1, 2, 2}, {4, 5, 5}, {2, 1, 2}};
    for (const auto& c : cases) {
        events.clear();
        message(true, c.first, 9, {}, {});
        message(false, c.second, 9, {}, {});
        EXPECT_EQ(u32s(finish(), "radius.code"), std::vector<unsigned>{c.kept}) << int(c.first);
    }
}

// An exchange whose attributes were all left out gets no object; attributes with no stored
// exchange under the current identifier are dropped; with no size limit the object grows.
TEST_F(RadiusHandlerTest, NothingToWriteAndNoExchange) {
    message(true, 4, 3, {u32(ids::kNasPort, 7)}, {avp(5, u32(ids::kAvpInteger, 7))});
    EXPECT_TRUE(texts(finish(), "radius.avp").empty());

    RadiusProtocolHandler lone;
    lone.setEventFactory(&factory);
    QosmosAttrInfo a;
    a.protoId = ids::kProtocol;
    a.attrId = ids::kAvpType;
    const char type = 18;
    a.value = &type;
    a.valueLen = 1;
    a.dataType = QMDPI_DT_UINT8;
    EXPECT_FALSE(lone.processQosmosEvent(events, ctx, flowtest::terms(), &a));
    EXPECT_EQ(lone.attr_count(), 0u);

    const unsigned saved = QosmosProtocol::m_max_field_size;
    QosmosProtocol::m_max_field_size = 0;
    events.clear();
    std::vector<std::vector<In>> many;
    for (int i = 0; i < 400; ++i)
        many.push_back(avp(18, str(ids::kAvpText, std::string(40, 'a') + std::to_string(i))));
    message(true, 1, 4, {}, many);
    EXPECT_GT(texts(finish(), "radius.avp").at(0).size(), 16000u);
    QosmosProtocol::m_max_field_size = 10240;
    events.clear();
    message(true, 1, 4, {}, many);
    EXPECT_LT(texts(finish(), "radius.avp").at(0).size(), 10240u + 100);
    QosmosProtocol::m_max_field_size = saved;
}

}  // namespace radius_handler_test
