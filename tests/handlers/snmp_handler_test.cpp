// The SNMP handler on attribute streams: the binding JSON by value type, and the attributes held
// before a message's method, whose values must outlive the engine's buffer of their packet.
#include "qosmos/support/l3_support.hpp"

#include <qosmos/SNMPProtocolHandler.hpp>

#include <dpi/qmdpi.h>
#include <gtest/gtest.h>
#include <dpi/ids/snmp.hpp>

#include <string>
#include <vector>

namespace snmp_handler_test {

using namespace qosmos::handlers;
using flowtest::texts;
using flowtest::u32s;
using flowtest::vocabulary;
namespace ids = dpi::ids::snmp;

class SnmpHandlerTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { SNMPProtocolHandler::setVocabulary(vocabulary()); }
    SnmpHandlerTest() { h.setEventFactory(&factory); }

    void packet(bool fromClient) {
        ++ctx.packetCount;
        ctx.fromClient = fromClient;
        ctx.inPacket = true;
        ctx.dpiDirection = fromClient ? 1 : 2;
    }
    // The value lives in a buffer that is overwritten after the call, as the engine's is.
    void feed(int id, const std::string& value, int direction, int type = QMDPI_DT_STRING, int parent = 555) {
        buffer.assign(value);
        QosmosAttrInfo a;
        a.protoId = ids::kProtocol;
        a.attrId = id;
        a.parentId = id == ids::kVersion || id == ids::kCommunity || id == ids::kMethod ? 0 : parent;
        a.value = buffer.data();
        a.valueLen = static_cast<int>(buffer.size());
        a.dataType = type;
        a.direction = direction;
        a.flags = id == QMDPI_ATTR_END_OF_MESSAGE ? QMDPI_AFLAG_END : 0;
        h.processQosmosEvent(events, ctx, flowtest::terms(), &a);
        buffer.assign(buffer.size(), 'X');
    }
    static std::string u32(uint32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); }
    void binding(const std::string& oid, const std::string& type, const std::string& raw, int direction) {
        feed(ids::kOid, oid, direction);
        feed(ids::kValueType, type, direction);
        feed(ids::kValueRaw, raw, direction, QMDPI_DT_BINARY);
        feed(ids::kVarbindEnd, "", direction, QMDPI_DT_NONE);
    }

    SNMPProtocolHandler h;
    ferrowind::EventFactory factory;
    ferrowind::EventContainer events;
    FlowPacketContext ctx{.flowTime = boost::posix_time::ptime(boost::gregorian::date(2026, 1, 1))};
    std::string buffer;
};

TEST_F(SnmpHandlerTest, BindingValuesByType) {
    packet(false);
    feed(ids::kVersion, u32(1), 2, QMDPI_DT_UINT32);
    feed(ids::kMethod, "GetResponse", 2);
    feed(ids::kRequestId, u32(3), 2, QMDPI_DT_UINT32);
    binding("1.1", "Counter32", std::string("\x01\x11\x70", 3), 2);
    binding("1.2", "Counter32", std::string("\x00\xff\xff\xff\xff", 5), 2);
    binding("1.3", "Integer32", "\xff", 2);
    binding("1.4", "Timetricks", "\x10", 2);
    binding("1.5", "IPAddress", std::string(16, '\x01'), 2);
    binding("1.6", "IPAddress", "\x0a\x01\x02\x03", 2);
    binding("1.7", "OID", "\x2b\x06\x01\x04\x01", 2);
    binding("1.8", "Null", "", 2);
    binding("", "OctetString", "dropped", 2);
    binding("1.9", "OctetString", "lab", 2);
    feed(QMDPI_ATTR_END_OF_MESSAGE, "", 2, QMDPI_DT_NONE);
    h.finishAllEvents(events, ctx, flowtest::terms());
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(texts(*events[0], "snmp.varbind-list"),
              std::vector<std::string>{
                  "[{\"oid\":\"1.1\",\"value\":70000,\"type\":\"Counter32\"},"
                  "{\"oid\":\"1.2\",\"value\":4294967295,\"type\":\"Counter32\"},"
                  "{\"oid\":\"1.3\",\"value\":255,\"type\":\"Integer32\"},"
                  "{\"oid\":\"1.4\",\"value\":16,\"type\":\"Timeticks\"},"
                  "{\"oid\":\"1.5\",\"value\":\"\",\"type\":\"IPAddress\"},"
                  "{\"oid\":\"1.6\",\"value\":\"10.1.2.3\",\"type\":\"IPAddress\"},"
                  "{\"oid\":\"1.7\",\"value\":\"1.3.6.1.4.1\",\"type\":\"OID\"},"
                  "{\"oid\":\"1.8\"},{\"oid\":\"1.9\",\"value\":\"lab\",\"type\":\"OctetString\"}]"});
}

// The fields before the method wait; a trap's method replays them as the sender's, and their
// values are the ones the packet carried, though its buffer has been overwritten since.
TEST_F(SnmpHandlerTest, HeldFieldsKeepTheirValues) {
    packet(false);  // a trap from the agent's side of the flow
    feed(ids::kVersion, u32(1), 2, QMDPI_DT_UINT32);
    feed(ids::kCommunity, "public", 2);
    EXPECT_TRUE(events.empty());
    EXPECT_EQ(h.attr_count(), 0u);
    feed(ids::kMethod, "SNMPv2-Trap", 2);
    feed(ids::kRequestId, u32(11), 2, QMDPI_DT_UINT32);
    binding("1.3.6.1.2.1.1.5.0", "OctetString", "probe", 2);
    feed(QMDPI_ATTR_END_OF_MESSAGE, "", 1, QMDPI_DT_NONE);
    h.finishAllEvents(events, ctx, flowtest::terms());
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(texts(*events[0], "snmp.community"), std::vector<std::string>{"public"});
    EXPECT_EQ(u32s(*events[0], "snmp.version"), std::vector<unsigned>{1});
    EXPECT_EQ(texts(*events[0], "snmp.method"), std::vector<std::string>{"SNMPv2-Trap"});
    EXPECT_TRUE(h.m_pending_attrs.empty());
}

}  // namespace snmp_handler_test
