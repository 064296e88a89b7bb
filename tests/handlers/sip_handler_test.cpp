// The SIP handler on attribute streams: message and call events kept apart by parent and
// direction, SDP media descriptions as JSON objects, durations and the end status.
#include "qosmos/support/l3_support.hpp"

#include <qosmos/QosmosProtocol.hpp>
#include <qosmos/SipProtocolHandler.hpp>

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <string>

namespace sip_handler_test {

using namespace qosmos::handlers;

using flowtest::texts;
using flowtest::u32s;
using flowtest::vocabulary;

class SipHandlerTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { SipProtocolHandler::setVocabulary(vocabulary()); }
    void SetUp() override {
        sip.setEventFactory(&factory);
        ++ctx.packetCount;
        ctx.inPacket = true;
        ctx.fromClient = true;
        ctx.dpiDirection = 1;
    }
    void TearDown() override { QosmosProtocol::m_max_field_size = saved; }

    QosmosAttrInfo attr(int id, std::string value, int type, int parent, int direction = 1, int flags = 0) {
        values.push_back(std::move(value));
        QosmosAttrInfo a;
        a.protoId = 182;
        a.attrId = id;
        a.parentId = parent;
        a.value = values.back().data();
        a.valueLen = static_cast<int>(values.back().size());
        a.dataType = static_cast<std::uint8_t>(type);
        a.direction = direction;
        a.flags = flags;
        return a;
    }
    QosmosAttrInfo text(int id, const std::string& v, int parent = 24, int direction = 1) {
        return attr(id, v, QMDPI_DT_STRING, parent, direction);
    }
    QosmosAttrInfo span(int id, std::int64_t seconds, std::int64_t micros, int direction = 1) {
        std::int64_t v[2] = {seconds, micros};
        return attr(id, std::string(reinterpret_cast<const char*>(v), sizeof v), QMDPI_DT_TIMEVAL, 522,
                    direction);
    }
    template <class V>
    QosmosAttrInfo number(int id, V v, int type, int parent) {
        return attr(id, std::string(reinterpret_cast<const char*>(&v), sizeof v), type, parent);
    }
    QosmosAttrInfo end(int id, int direction = 1) {
        return attr(id, "", QMDPI_DT_NONE, 0, direction, QMDPI_AFLAG_END);
    }
    bool feed(QosmosAttrInfo a) { return sip.processQosmosEvent(events, ctx, flowtest::terms(), &a); }
    void finish() { sip.finishAllEvents(events, ctx, flowtest::terms()); }

    ferrowind::EventFactory factory;
    ferrowind::EventContainer events;
    FlowPacketContext ctx{.flowTime = boost::posix_time::ptime(boost::gregorian::date(2026, 1, 1))};
    std::deque<std::string> values;
    SipProtocolHandler sip;
    unsigned saved = QosmosProtocol::m_max_field_size;
};

TEST_F(SipHandlerTest, MediaDescriptionsBecomeCompactJsonObjectsInOrder) {
    feed(text(555, "INVITE"));
    feed(attr(551, "", QMDPI_DT_NONE, 24));
    feed(number<std::int32_t>(663, 0, QMDPI_DT_INT32, 551));
    feed(text(664, "PCMU", 551));
    feed(text(664, "PCMA", 551));
    feed(number<std::uint16_t>(669, 49170, QMDPI_DT_UINT16, 551));
    feed(attr(668, std::string{10, 0, 0, 1}, QMDPI_DT_IPV4, 551));
    feed(attr(551, "", QMDPI_DT_NONE, 24));
    feed(attr(668, std::string(16, 'x'), QMDPI_DT_STRING, 551));  // not four bytes: its text
    feed(text(20, "sip:bob@example.test"));                       // closes the second description
    feed(text(664, "stray", 551));                                // no open description: dropped
    feed(end(24));
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(texts(*events[0], "sip.media-attr"),
              (std::vector<std::string>{"{\"media_attr_type\":0,\"media_attr_encoding\":\"PCMU\","
                                        "\"media_attr_encoding\":\"PCMA\",\"media_attr_port\":49170,"
                                        "\"media_attr_addr\":\"10.0.0.1\"}",
                                        "{\"media_attr_addr\":\"" + std::string(16, 'x') + "\"}"}));
    EXPECT_EQ(texts(*events[0], "sip.uri"), std::vector<std::string>{"sip:bob@example.test"});
}

TEST_F(SipHandlerTest, MaxFieldSizeStopsMembersOnceTheObjectIsLonger) {
    for (unsigned limit : {0u, 20u}) {
        QosmosProtocol::m_max_field_size = limit;
        feed(attr(551, "", QMDPI_DT_NONE, 24));
        for (int i = 0; i < 5; ++i) feed(text(671, "rtpmap:0 PCMU/8000", 551));
        feed(end(24));
    }
    ASSERT_EQ(events.size(), 2u);
    auto members = [](const std::string& json) {
        std::size_t n = 0;
        for (std::size_t at = 0; (at = json.find("media_attr_value", at)) != std::string::npos; ++at) ++n;
        return n;
    };
    EXPECT_EQ(members(texts(*events[0], "sip.media-attr").at(0)), 5u);  // no limit
    EXPECT_EQ(members(texts(*events[1], "sip.media-attr").at(0)), 1u);  // past 20 bytes after the first
}

TEST_F(SipHandlerTest, DurationsNeedTheCallIdAndTimeoutWithoutOneDropsThem) {
    // Call events of direction 1: a duration before the call id is dropped, after it kept.
    feed(span(521, 9, 0));
    feed(text(8, "abc@host", 522));
    feed(span(521, 1, 500000));
    feed(span(14, 0, 250000));
    feed(text(710, "TIMEOUT", 522));  // with a call id: kept, and later durations too
    feed(span(9, 2, 0));
    // Direction 2 goes to its own event: TIMEOUT without a call id drops itself and later durations.
    feed(text(710, "TIMEOUT", 522, 2));
    feed(span(9, 3, 0, 2));
    feed(text(710, "BYE", 522, 2));  // any other status clears the mark
    feed(span(17, 4, 0, 2));
    feed(end(522));
    feed(end(522, 2));
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(u32s(*events[0], "sip.call-duration"), std::vector<unsigned>{1500000});
    EXPECT_EQ(u32s(*events[0], "sip.setup-delay"), std::vector<unsigned>{250000});
    EXPECT_EQ(texts(*events[0], "sip.end-status"), std::vector<std::string>{"TIMEOUT"});
    EXPECT_EQ(u32s(*events[0], "sip.session-duration"), std::vector<unsigned>{2000000});
    EXPECT_EQ(texts(*events[1], "sip.end-status"), std::vector<std::string>{"BYE"});
    EXPECT_TRUE(u32s(*events[1], "sip.session-duration").empty());
    EXPECT_EQ(u32s(*events[1], "sip.time-before-spk"), std::vector<unsigned>{4000000});
}

TEST_F(SipHandlerTest, MessageAndCallEventsStayApartAndFlagsEndOrIgnore) {
    feed(text(555, "INVITE"));
    feed(text(8, "abc@host", 522));
    feed(attr(522, "", QMDPI_DT_NONE, 0, 1, 1));  // flag 1 on 522: ignored
    EXPECT_EQ(sip.m_extractors.size(), 2u);
    feed(attr(24, "", QMDPI_DT_NONE, 0, 1, QMDPI_AFLAG_END));  // 24 with the end flag ends the message
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(texts(*events[0], "sip.method"), std::vector<std::string>{"INVITE"});
    EXPECT_TRUE(texts(*events[0], "sip.call-id").empty());
    finish();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(texts(*events[1], "sip.call-id"), std::vector<std::string>{"abc@host"});
}

}  // namespace sip_handler_test
