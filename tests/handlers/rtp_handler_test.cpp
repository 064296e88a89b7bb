// The RTP and RTCP handlers on attribute streams: one event per packet and direction, the
// stream's identity carried into later events, the end marks, and the NTP time of a report.
#include "qosmos/support/l3_support.hpp"

#include <qosmos/RtcpProtocolHandler.hpp>
#include <qosmos/RtpProtocolHandler.hpp>

#include <gtest/gtest.h>

#include <boost/date_time/posix_time/posix_time.hpp>

#include <cstring>
#include <deque>
#include <map>
#include <string>

namespace rtp_handler_test {

using namespace qosmos::handlers;

using flowtest::texts;
using flowtest::u32s;
using flowtest::vocabulary;

class MediaHandlersTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        RtpProtocolHandler::setVocabulary(vocabulary());
        RtcpProtocolHandler::setVocabulary(vocabulary());
    }
    void SetUp() override {
        rtp.setEventFactory(&factory);
        rtcp.setEventFactory(&factory);
    }

    QosmosAttrInfo attr(int proto, int id, std::string value, int type, int direction = 1, int flags = 0) {
        values.push_back(std::move(value));
        QosmosAttrInfo a;
        a.protoId = proto;
        a.attrId = id;
        a.value = values.back().data();
        a.valueLen = static_cast<int>(values.back().size());
        a.dataType = static_cast<std::uint8_t>(type);
        a.direction = direction;
        a.flags = flags;
        return a;
    }
    static std::string u32(std::uint32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); }
    QosmosAttrInfo rtpU32(int id, std::uint32_t v, int direction = 1) {
        return attr(175, id, u32(v), 3, direction);
    }
    QosmosAttrInfo rtcpU32(int id, std::uint32_t v) { return attr(174, id, u32(v), 3); }
    QosmosAttrInfo end(int proto) { return attr(proto, 617, "", 25, 1, QMDPI_AFLAG_END); }

    bool feed(ProtocolHandlerBase& h, QosmosAttrInfo a) {
        return h.processQosmosEvent(events, ctx, flowtest::terms(), &a);
    }
    void packet() {
        ++ctx.packetCount;
        ctx.inPacket = true;
        ctx.fromClient = true;
        ctx.dpiDirection = 1;
    }
    std::vector<unsigned> at(std::size_t event, const char* term) const {
        return u32s(*events.at(event), term);
    }

    ferrowind::EventFactory factory;
    ferrowind::EventContainer events;
    FlowPacketContext ctx{.flowTime = boost::posix_time::ptime(boost::gregorian::date(2026, 1, 1))};
    std::deque<std::string> values;
    RtpProtocolHandler rtp;
    RtcpProtocolHandler rtcp;
};

TEST_F(MediaHandlersTest, LaterPacketsCarryTheStreamIdentityOnceWithTheirNumber) {
    packet();
    feed(rtp, rtpU32(5, 0xabc));
    feed(rtp, attr(175, 14, std::string(1, '\0'), 1));
    feed(rtp, attr(175, 11, "PCMU", 6));
    feed(rtp, attr(175, 10, std::string("\x01\x00", 2), 2));
    packet();
    EXPECT_TRUE(feed(rtp, attr(175, 10, std::string("\x02\x00", 2), 2)));
    packet();
    feed(rtp, rtpU32(2, 3));  // a packet without a number gets no identity
    packet();
    feed(rtp, rtpU32(2, 4));
    ASSERT_EQ(events.size(), 3u);
    for (std::size_t e : {0u, 1u}) {
        EXPECT_EQ(at(e, "rtp.ssrc"), std::vector<unsigned>{0xabc}) << e;
        EXPECT_EQ(at(e, "rtp.codec-index"), std::vector<unsigned>{0}) << e;
        EXPECT_EQ(texts(*events[e], "rtp.codec-name"), std::vector<std::string>{"PCMU"}) << e;
    }
    EXPECT_EQ(at(1, "rtp.snumber"), std::vector<unsigned>{2});
    EXPECT_TRUE(at(2, "rtp.ssrc").empty());
    EXPECT_EQ(at(2, "rtp.lost"), std::vector<unsigned>{3});
}

// A stream found over several datagrams brings them in the result of the one that decided it:
// each number opens its own event, in its own direction, the identity carried into each.
TEST_F(MediaHandlersTest, SeveralNumbersOfOneResultAreEventsOfTheirOwn) {
    packet();
    feed(rtp, rtpU32(5, 0xabc));
    feed(rtp, attr(175, 10, std::string("\x01\x00", 2), 2));
    feed(rtp, rtpU32(2, 0));
    feed(rtp, rtpU32(5, 0xdef, 2));
    feed(rtp, attr(175, 10, std::string("\x07\x00", 2), 2, 2));
    EXPECT_TRUE(feed(rtp, attr(175, 10, std::string("\x02\x00", 2), 2)));
    feed(rtp, rtpU32(2, 0));
    EXPECT_TRUE(feed(rtp, attr(175, 10, std::string("\x08\x00", 2), 2, 2)));
    EXPECT_TRUE(rtp.finishAllEvents(events, ctx, flowtest::terms()));
    ASSERT_EQ(events.size(), 4u);
    std::map<unsigned, std::vector<unsigned>> numbers;  // per source, in order
    for (std::size_t e = 0; e < events.size(); ++e) {
        ASSERT_EQ(at(e, "rtp.ssrc").size(), 1u) << e;
        ASSERT_EQ(at(e, "rtp.snumber").size(), 1u) << e;
        numbers[at(e, "rtp.ssrc")[0]].push_back(at(e, "rtp.snumber")[0]);
    }
    EXPECT_EQ(numbers, (std::map<unsigned, std::vector<unsigned>>{{0xabc, {1, 2}}, {0xdef, {7, 8}}}));
}

TEST_F(MediaHandlersTest, EndSessionOpensTheClosingEventWithTheStreamAndItsDuration) {
    packet();
    feed(rtp, rtpU32(5, 77));
    feed(rtp, rtpU32(2, 0));
    packet();
    std::int64_t span[2] = {1, 500000};
    EXPECT_TRUE(feed(rtp, attr(175, 13, std::string(1, '\1'), 1)));
    feed(rtp, attr(175, 17, std::string(reinterpret_cast<const char*>(span), sizeof span), 11));
    ASSERT_EQ(events.size(), 1u);
    EXPECT_TRUE(feed(rtp, end(175)));
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(at(1, "rtp.end-session"), std::vector<unsigned>{1});
    EXPECT_EQ(at(1, "rtp.ssrc"), std::vector<unsigned>{77});
    EXPECT_EQ(at(1, "rtp.session-duration"), std::vector<unsigned>{1500000});
    EXPECT_TRUE(rtp.m_extractors.empty());
}

TEST_F(MediaHandlersTest, EndMarksOfANewPacketDropTheEmptyRtpEventButKeepTheRtcpOne) {
    packet();
    feed(rtp, rtpU32(5, 1));
    feed(rtcp, rtcpU32(11, 1));
    packet();
    feed(rtp, end(175));
    feed(rtcp, end(174));
    ASSERT_EQ(events.size(), 3u);  // RTP: the first packet's; RTCP: the first and the termless one
    EXPECT_TRUE(rtp.m_extractors.empty());
    packet();
    feed(rtp, rtpU32(10, 5));
    EXPECT_EQ(rtp.m_extractors.size(), 1u);
    EXPECT_TRUE(rtp.finishAllEvents(events, ctx, flowtest::terms()));
    EXPECT_TRUE(at(3, "rtp.ssrc").empty());  // the new extractor remembers nothing
}

TEST_F(MediaHandlersTest, DirectionsFillTheirOwnEvents) {
    packet();
    feed(rtp, rtpU32(2, 10, 1));
    feed(rtp, rtpU32(2, 20, 2));
    EXPECT_EQ(rtp.m_extractors.size(), 2u);
    EXPECT_TRUE(rtp.finishAllEvents(events, ctx, flowtest::terms()));
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(at(0, "rtp.lost"), std::vector<unsigned>{10});
    EXPECT_EQ(at(1, "rtp.lost"), std::vector<unsigned>{20});
}

TEST_F(MediaHandlersTest, EachReportSourceOpensAnEventAndSenderReportsGetTheirNtpTime) {
    packet();
    feed(rtcp, rtcpU32(11, 1));
    feed(rtcp, rtcpU32(34, 3913056000u));
    feed(rtcp, rtcpU32(35, 2147483648u));
    EXPECT_TRUE(feed(rtcp, rtcpU32(11, 2)));
    feed(rtcp, rtcpU32(34, 3913056000u));  // no low word: no time
    feed(rtcp, end(174));
    ASSERT_EQ(events.size(), 2u);
    boost::posix_time::ptime when;
    ASSERT_TRUE(events[0]->getDateTime(flowtest::term("rtcp.sr-ntp-ts"), when));
    EXPECT_EQ(boost::posix_time::to_iso_extended_string(when), "2024-01-01T00:00:00.500000");
    EXPECT_FALSE(events[1]->getDateTime(flowtest::term("rtcp.sr-ntp-ts"), when));
    EXPECT_EQ(at(1, "rtcp.ssrc"), std::vector<unsigned>{2});
}

}  // namespace rtp_handler_test
