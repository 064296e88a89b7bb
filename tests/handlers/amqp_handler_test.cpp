// The AMQP handler on attribute streams as the engine reports them: a method's event gathers its
// class, its fields and its content's properties; the response time becomes microseconds.
#include "handlers/support/handler_feed.hpp"

#include <qosmos/AmqpProtocolHandler.hpp>
#include <qosmos/QosmosProtocol.hpp>

#include <dpi/ids/amqp.hpp>

#include <gtest/gtest.h>

namespace amqp_handler_test {

using flowtest::text;
using flowtest::u32s;
using flowtest::vocabulary;
using handlertest::bytesOf;
using qosmos::handlers::AmqpProtocolHandler;
namespace ids = dpi::ids::amqp;

class AmqpHandlerTest : public ::testing::Test, public handlertest::HandlerFeed<AmqpProtocolHandler> {
protected:
    static void SetUpTestSuite() { AmqpProtocolHandler::setVocabulary(vocabulary()); }
    void SetUp() override { packet(); }
    // The server's packets, all at the flow's first time.
    void packet() { packetContext(false, 2); }
    // Parents as the catalogue gives them: the class opens, the method hangs under it, the fields
    // under the method.
    void feed(int id, const std::string& value, int type = QMDPI_DT_STRING) {
        QosmosAttrInfo a = attribute(ids::kProtocol, id, value, type, 2);
        a.parentId = id == ids::kClass ? 0 : id == ids::kMethod ? ids::kClass : ids::kMethod;
        if (id == QMDPI_ATTR_END_OF_MESSAGE)
            a.parentId = 0, a.flags = QMDPI_AFLAG_END, a.dataType = QMDPI_DT_NONE;
        process(a);
    }
    void responseTime(std::int64_t seconds, std::int64_t micros) {
        std::int64_t v[2] = {seconds, micros};
        feed(ids::kResponseTime, bytesOf(v), QMDPI_DT_TIMEVAL);
    }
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
