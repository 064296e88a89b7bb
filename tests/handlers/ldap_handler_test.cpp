// The LDAP handler on attribute streams: the nesting of the "ldap.elements" object by level, the
// element forms (string, number, object of fields), elements without a name, the level bounds,
// the field-size bound, messages that set no table term, and the bind password only for streams
// that ask for it.
#include "qosmos/support/l3_support.hpp"

#include <qosmos/LdapProtocolHandler.hpp>
#include <qosmos/QosmosProtocol.hpp>

#include <dpi/qmdpi.h>
#include <gtest/gtest.h>
#include <dpi/ids/ldap.hpp>

#include <optional>
#include <set>
#include <string>
#include <vector>

namespace ldap_handler_test {

using namespace qosmos::handlers;
using flowtest::texts;
using flowtest::u32s;
using flowtest::vocabulary;
namespace ids = dpi::ids::ldap;

struct El {
    std::optional<std::string> name, value, type, seal;
    std::optional<int32_t> number, encrypted;
    uint32_t level = 1;
};

class LdapHandlerTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { LdapProtocolHandler::setVocabulary(vocabulary()); }
    LdapHandlerTest() {
        h.setEventFactory(&factory);
        packet(true);
    }
    ~LdapHandlerTest() override { wantPassword(false); }

    static void wantPassword(bool on) {
        std::set<TermRef> refs = {vocabulary().findTerm("ldap.event")};
        if (on) refs.insert(vocabulary().findTerm("ldap.password"));
        LdapProtocolHandler::setEventTerms(vocabulary(), refs);
    }
    void packet(bool fromClient) {
        ++ctx.packetCount;
        ctx.fromClient = fromClient;
        ctx.inPacket = true;
        ctx.dpiDirection = fromClient ? 1 : 2;
    }
    void feed(int id, const std::string& value, int type = QMDPI_DT_STRING) {
        buffer.assign(value);
        QosmosAttrInfo a;
        a.protoId = ids::kProtocol;
        a.attrId = id;
        a.value = buffer.data();
        a.valueLen = static_cast<int>(buffer.size());
        a.dataType = type;
        a.direction = ctx.dpiDirection;
        a.flags = id == QMDPI_ATTR_END_OF_MESSAGE ? QMDPI_AFLAG_END : 0;
        h.processQosmosEvent(events, ctx, flowtest::terms(), &a);
        buffer.assign(buffer.size(), 'X');
    }
    static std::string u32(uint32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); }
    void element(const El& e, bool end = true) {
        if (e.name) feed(ids::kElementName, *e.name);
        if (e.value) feed(ids::kElementValue, *e.value);
        if (e.type) feed(ids::kElementType, *e.type);
        feed(ids::kElementLevel, u32(e.level), QMDPI_DT_UINT32);
        if (e.number) feed(ids::kElementNumber, u32(static_cast<uint32_t>(*e.number)), QMDPI_DT_UINT32);
        if (e.encrypted)
            feed(ids::kPayloadEncrypted, u32(static_cast<uint32_t>(*e.encrypted)), QMDPI_DT_UINT32);
        if (e.seal) feed(ids::kSealAlgo, *e.seal);
        if (end) feed(ids::kElementEnd, "", QMDPI_DT_NONE);
    }
    // One message: its id, the elements, the end mark; the "ldap.elements" of its event.
    std::vector<std::string> message(const std::vector<El>& elements, bool id = true) {
        if (id) feed(ids::kMessageId, u32(7), QMDPI_DT_UINT32);
        for (const auto& e : elements) element(e);
        feed(QMDPI_ATTR_END_OF_MESSAGE, "", QMDPI_DT_NONE);
        if (events.empty()) return {"no event"};
        auto out = texts(*events.back(), "ldap.elements");
        events.clear();
        return out;
    }
    using V = std::vector<std::string>;

    LdapProtocolHandler h;
    ferrowind::EventFactory factory;
    ferrowind::EventContainer events;
    FlowPacketContext ctx{.flowTime = boost::posix_time::ptime(boost::gregorian::date(2026, 1, 1))};
    std::string buffer;
};

TEST_F(LdapHandlerTest, NestingFollowsTheLevels) {
    EXPECT_EQ(message({{.name = "a", .type = "SEQUENCE", .level = 1},
                       {.name = "b", .value = "x", .level = 2},
                       {.name = "c", .number = 3, .level = 2},
                       {.name = "d", .value = "y", .level = 1}}),
              V{"{\"a\":{\"b\":\"x\",\"c\":3},\"d\":\"y\"}"});
    // Two levels closed at once, never more than are open; the rest closed at the end.
    EXPECT_EQ(message({{.name = "a", .type = "SEQUENCE", .level = 1},
                       {.name = "b", .type = "SEQUENCE", .level = 2},
                       {.name = "c", .value = "x", .level = 3},
                       {.name = "d", .value = "y", .level = 1},
                       {.name = "e", .type = "SEQUENCE", .level = 5},
                       {.name = "f", .number = -2, .level = 6}}),
              V{"{\"a\":{\"b\":{\"c\":\"x\"}},\"d\":\"y\",\"e\":{\"f\":-2}}"});
    // A message without elements has an empty object.
    EXPECT_EQ(message({}), V{"{}"});
}

TEST_F(LdapHandlerTest, ElementForms) {
    EXPECT_EQ(message({{.name = "empty", .value = ""},
                       {.name = "n", .value = "", .number = 4},
                       {.name = "both", .value = "v", .number = 5},
                       {.name = "sealed", .seal = "aes", .encrypted = 1},
                       {.name = "bare"},
                       {.value = "orphan", .number = 9}}),  // no name: pending at the end, not written
              V{"{\"empty\":\"\",\"n\":4,\"both\":{\"value\":\"v\",\"number\":5},"
                "\"sealed\":{\"seal_algo\":\"aes\",\"payload_encrypted\":1},\"bare\":{}}"});
}

// An element's attribute 6 without a name writes nothing: its fields carry over to the element
// that ends next.
TEST_F(LdapHandlerTest, ElementsWithoutANameCarryOver) {
    feed(ids::kMessageId, u32(7), QMDPI_DT_UINT32);
    element({.value = "kept", .level = 1});
    element({.name = "named", .level = 1});
    feed(QMDPI_ATTR_END_OF_MESSAGE, "", QMDPI_DT_NONE);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(texts(*events[0], "ldap.elements"), V{"{\"named\":\"kept\"}"});
}

// Level 127 and beyond is dropped and leaves the previous level; a SEQUENCE at 126 opens nothing
// but sets it.
TEST_F(LdapHandlerTest, LevelBounds) {
    EXPECT_EQ(message({{.name = "a", .type = "SEQUENCE", .level = 1},
                       {.name = "b", .value = "x", .level = 2},
                       {.name = "deep", .value = "dropped", .level = 127},
                       {.name = "c", .value = "y", .level = 1}}),
              V{"{\"a\":{\"b\":\"x\"},\"c\":\"y\"}"});
    EXPECT_EQ(message({{.name = "s", .type = "SEQUENCE", .level = 126},
                       {.name = "t", .value = "x", .level = 126},
                       {.name = "u", .value = "y", .level = 1}}),
              V{"{\"t\":\"x\",\"u\":\"y\"}"});
}

// Past the maximum field size the elements are left out; the object stays well formed.
TEST_F(LdapHandlerTest, FieldSizeBound) {
    const unsigned saved = QosmosProtocol::m_max_field_size;
    QosmosProtocol::m_max_field_size = 20;
    const auto json = message({{.name = "a", .type = "SEQUENCE", .level = 1},
                               {.name = "b", .value = "0123456789", .level = 2},
                               {.name = "c", .value = "left out", .level = 2},
                               {.name = "d", .value = "left out", .level = 1}});
    QosmosProtocol::m_max_field_size = saved;
    EXPECT_EQ(json, V{"{\"a\":{\"b\":\"0123456789\"}}"});
}

// Elements alone make no event: a message needs a table term.
TEST_F(LdapHandlerTest, MessageWithoutATableTermIsNotEmitted) {
    EXPECT_EQ(message({{.name = "a", .value = "x"}}, false), V{"no event"});
    h.finishAllEvents(events, ctx, flowtest::terms());
    EXPECT_TRUE(events.empty());
}

TEST_F(LdapHandlerTest, PasswordOnlyForStreamsThatAskForIt) {
    for (bool wanted : {false, true}) {
        wantPassword(wanted);
        feed(ids::kMessageId, u32(1), QMDPI_DT_UINT32);
        feed(ids::kPassword, "secret");
        feed(QMDPI_ATTR_END_OF_MESSAGE, "", QMDPI_DT_NONE);
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(texts(*events[0], "ldap.password"), wanted ? V{"secret"} : V{}) << wanted;
        EXPECT_EQ(u32s(*events[0], "ldap.message-id"), std::vector<unsigned>{1});
        events.clear();
    }
}

}  // namespace ldap_handler_test
