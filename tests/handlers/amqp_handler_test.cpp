// The AMQP handler on attribute streams as the engine reports them: a method's event gathers its
// class, its fields and its content's properties; the response time becomes microseconds.
#include "qosmos/support/l3_support.hpp"

#include <qosmos/AmqpProtocolHandler.hpp>
#include <qosmos/QosmosProtocol.hpp>

#include <dpi/ids/amqp.hpp>

#include <gtest/gtest.h>

#include <deque>

namespace amqp_handler_test {

using flowtest::text;
using flowtest::u32s;
using flowtest::vocabulary;
using qosmos::handlers::AmqpProtocolHandler;
namespace ids = dpi::ids::amqp;

class AmqpHandlerTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { AmqpProtocolHandler::setVocabulary(vocabulary()); }
    void SetUp() override {
        h.setEventFactory(&factory);
        record.pkt.tcp_hdr = record.bytes.data() + 20;
        packet();
    }
    void packet() {
        ++ctx.packetCount;
        ctx.fromClient = false;
        ctx.data = "x";
        ctx.length = 10;
        ctx.inPacket = true;
        ctx.packet = &record.pkt;
        ctx.dpiDirection = 2;
    }
    // Parents as the catalogue gives them: the class opens, the method hangs under it, the fields
    // under the method.
    void feed(int id, const std::string& value, int type = QMDPI_DT_STRING) {
        values.push_back(value);
        QosmosAttrInfo a;
        a.protoId = ids::kProtocol;
        a.attrId = id;
        a.parentId = id == ids::kClass ? 0 : id == ids::kMethod ? ids::kClass : ids::kMethod;
        a.value = values.back().data();
        a.valueLen = static_cast<int>(values.back().size());
        a.dataType = static_cast<std::uint8_t>(type);
        a.direction = 2;
        if (id == QMDPI_ATTR_END_OF_MESSAGE)
            a.parentId = 0, a.flags = QMDPI_AFLAG_END, a.dataType = QMDPI_DT_NONE;
        h.processQosmosEvent(events, ctx, flowtest::terms(), &a);
    }
    void responseTime(std::int64_t seconds, std::int64_t micros) {
        std::int64_t v[2] = {seconds, micros};
        feed(ids::kResponseTime, std::string(reinterpret_cast<const char*>(v), sizeof v), QMDPI_DT_TIMEVAL);
    }

    AmqpProtocolHandler h;
    ferrowind::EventFactory factory;
    ferrowind::EventContainer events;
    FlowPacketContext ctx{.flowTime = boost::posix_time::ptime(boost::gregorian::date(2026, 1, 1))};
    std::deque<std::string> values;
    l3test::FakePacket record{SESSION_TYPE_TCP, l3test::ipv4(6, std::vector<unsigned char>(20, 0))};
};

TEST_F(AmqpHandlerTest, ResponseTimesInMicroseconds) {
    const struct {
        std::int64_t seconds, micros;
        unsigned expected;
    } cases[] = {{0, 250, 250}, {2, 5, 2000005}};
    for (const auto& c : cases) {
        feed(ids::kClass, "queue");
        feed(ids::kMethod, "declare-ok");
        responseTime(c.seconds, c.micros);
        feed(QMDPI_ATTR_END_OF_MESSAGE, "");
    }
    ASSERT_EQ(2u, events.size());
    for (size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(std::vector<unsigned>{cases[i].expected}, u32s(*events[i], "amqp.response-time"));
        EXPECT_EQ("declare-ok", text(*events[i], "amqp.method"));
    }
}

TEST_F(AmqpHandlerTest, AMessageGathersItsClassFieldsAndProperties) {
    feed(ids::kClass, "basic");
    packet();  // the content header comes in a later packet
    feed(ids::kMethod, "deliver");
    feed(ids::kRoutingKey, "invoice");
    feed(ids::kCorrelationId, "c1");
    feed(ids::kType, "invoice");
    feed(QMDPI_ATTR_END_OF_MESSAGE, "");
    ASSERT_EQ(1u, events.size());
    const auto& e = *events[0];
    EXPECT_EQ("basic", text(e, "amqp.class"));
    EXPECT_EQ("invoice", text(e, "amqp.routing-key"));
    EXPECT_EQ("c1", text(e, "amqp.correlation-id"));
    EXPECT_EQ("invoice", text(e, "amqp.type"));
}

}  // namespace amqp_handler_test
