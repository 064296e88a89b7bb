// AMQP end to end: python3-pika against RabbitMQ (tests/dpi/make_protocol_captures.sh) replayed
// through the session library, the layer-3 plugins and the DPI plugin gives one "amqp.event" per
// method whose method and routing key equal tshark's, and response times for the answers.
#include "qosmos/support/l3_support.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace amqp_capture_test {

using namespace l3test;

const std::string kCapture = sourceFile("tests/dpi/captures/amqp_pika.pcap");

std::vector<EventPtr> amqpEvents() {
    auto proxy = makeProxy({"amqp.event"});
    proxy->setProcessorCount(2);
    return ofType(replay(kCapture, proxy).events, "amqp.event");
}

TEST(AmqpCaptureTest, OneEventPerMethodWithTsharksRoutingKeys) {
    if (!haveTshark()) GTEST_SKIP() << "tshark is not installed";
    size_t methods = 0;
    std::vector<std::string> keys, seen;
    for (const auto& row : tsharkFields(kCapture, "amqp.method.class",
                                        {"amqp.method.class", "amqp.method.arguments.routing_key"})) {
        methods += static_cast<size_t>(std::count(row[0].begin(), row[0].end(), ',')) + 1;
        std::string all = row[1];
        for (size_t at = 0; !all.empty();) {
            at = all.find(',');
            keys.push_back(all.substr(0, at));
            all = at == std::string::npos ? "" : all.substr(at + 1);
        }
    }
    const auto events = amqpEvents();
    ASSERT_EQ(methods, events.size());
    for (const auto& e : events)
        if (!text(*e, "amqp.routing-key").empty()) seen.push_back(text(*e, "amqp.routing-key"));
    EXPECT_EQ(keys, seen);
    size_t timed = 0, versions = 0;
    for (const auto& e : events) {
        timed += u32s(*e, "amqp.response-time").size();
        versions += u32s(*e, "amqp.server-major-version").size();
    }
    EXPECT_EQ(12u, timed);  // the client's twelve synchronous requests, connection.open to close
    EXPECT_EQ(1u, versions);
}

}  // namespace amqp_capture_test
