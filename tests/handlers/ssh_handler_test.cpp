// The SSH handler on attribute streams: the engine's response time becomes microseconds.
#include "qosmos/support/l3_support.hpp"

#include <qosmos/SSHProtocolHandler.hpp>

#include <gtest/gtest.h>

#include <cstring>

namespace ssh_handler_test {

using namespace qosmos::handlers;

TEST(SshHandlerTest, ResponseTimeInMicrosecondsModulo2To32) {
    SSHProtocolHandler::setVocabulary(flowtest::vocabulary());
    struct Case {
        std::int64_t seconds, micros;
        unsigned expected;
    };
    const Case cases[] = {{1, 250000, 1250000u}, {0, 17, 17u}, {4294, 967296, 0u}, {4295, 1, 32705u}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.seconds);
        ferrowind::EventFactory factory;
        ferrowind::EventContainer events;
        SSHProtocolHandler h;
        h.setEventFactory(&factory);
        FlowPacketContext ctx{.flowTime = boost::posix_time::ptime(boost::gregorian::date(2026, 1, 1))};
        std::int64_t span[2] = {c.seconds, c.micros};
        QosmosAttrInfo a;
        a.protoId = 198;
        a.attrId = 1;
        a.value = reinterpret_cast<const char*>(span);
        a.valueLen = sizeof span;
        h.processQosmosEvent(events, ctx, flowtest::terms(), &a);
        // The turn's only attribute: the event is emitted at the flow's end.
        ASSERT_TRUE(h.finishAllEvents(events, ctx, flowtest::terms()));
        ASSERT_EQ(1u, events.size());
        EXPECT_EQ(std::vector<unsigned>{c.expected}, flowtest::u32s(*events[0], "ssh.response-time"));
    }
}

}  // namespace ssh_handler_test
