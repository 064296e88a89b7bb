// The handler families on synthetic attribute streams: pairing by extractor key,
// indexed pairing through a store of finished messages, turns of flow-direction
// protocols, and the single-event handler.
#include "qosmos/support/l3_support.hpp"

#include <qosmos/DnsProtocolHandler.hpp>
#include <qosmos/FlowDirectionProtocolHandler.hpp>
#include <qosmos/HierarchicalProtocolHandler.hpp>
#include <qosmos/ScalarProtocolHandler.hpp>

#include <expect_throw.hpp>

#include <gtest/gtest.h>

#include <cstring>
#include <deque>

namespace families_test {

using namespace qosmos::handlers;

using flowtest::term;
using flowtest::u32s;
using flowtest::vocabulary;

// Term tables of the test classes: two value terms and the event term.
constexpr _TERM_ATTR_TUPLE kPairTerms[] = {
    {0, 1, "dns.ttl"}, {0, 2, "dns.host-type"}, {0, 617, "dns.event"}, {0, 0, nullptr}};

template <int id, unsigned long maxOpen>
class PairHandler : public HierarchicalProtocolHandler<PairHandler<id, maxOpen>, id, TermExtractor, maxOpen> {
public:
    static const _TERM_ATTR_TUPLE* getAttributeMappingTable() { return kPairTerms; }
};

class ImapLikeHandler
    : public IndexedHierarchicalProtocolHandler<ImapLikeHandler, 75, 701, IndexedTermExtractor> {
public:
    ImapLikeHandler() : IndexedHierarchicalProtocolHandler(10) {}
};

class TurnHandler : public FlowDirectionProtocolHandler<TurnHandler, 45, TermExtractor> {
public:
    static const _TERM_ATTR_TUPLE* getAttributeMappingTable() { return kPairTerms; }
};

class OneEventHandler : public ScalarProtocolHandler<OneEventHandler> {
public:
    static TermRef eventTermRef() { return term("dns.event"); }
    int getId() const override { return 67; }
    bool isEnabled() const override { return true; }
    std::uint32_t attr_count() const override { return 0; }
    bool processQosmosEvent(EventContainer&, FlowPacketContext&, const FlowTerms&,
                            QosmosAttrInfo* attr) override {
        initEvent(attr);
        return false;
    }
};

// Builds attributes whose values outlive the calls (uint32, data type 3).
class Attrs {
public:
    QosmosAttrInfo make(int proto, int id, std::uint32_t value, int direction = 1, int parent = 0,
                        int flags = 0) {
        values.push_back(value);
        QosmosAttrInfo a;
        a.protoId = proto;
        a.attrId = id;
        a.value = reinterpret_cast<const char*>(&values.back());
        a.valueLen = 4;
        a.dataType = 3;
        a.direction = direction;
        a.parentId = parent;
        a.flags = flags;
        return a;
    }
    QosmosAttrInfo end(int proto, int direction = 1, int parent = 0) {
        return make(proto, QMDPI_ATTR_END_OF_MESSAGE, 0, direction, parent, QMDPI_AFLAG_END);
    }
    std::deque<std::uint32_t> values;
};

class FamiliesTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        PairHandler<9, 5>::m_term_map.init(9, kPairTerms, vocabulary());
        PairHandler<182, 5>::m_term_map.init(182, kPairTerms, vocabulary());
        PairHandler<29, 1>::m_term_map.init(29, kPairTerms, vocabulary());
        TurnHandler::setVocabulary(vocabulary());
        DnsProtocolHandler::setVocabulary(vocabulary());
        constexpr _TERM_ATTR_TUPLE imap[] = {
            {0, 1, "dns.ttl"}, {0, 701, "dns.transaction-id"}, {0, 617, "dns.event"}, {0, 0, nullptr}};
        ImapLikeHandler::m_term_map.init(75, imap, vocabulary());
    }

    void SetUp() override { record.pkt.udp_hdr = record.bytes.data() + 20; }

    template <class H>
    H& handler(H& h) {
        h.setEventFactory(&factory);
        return h;
    }
    bool feed(ProtocolHandlerBase& h, QosmosAttrInfo a) {
        return h.processQosmosEvent(events, ctx, flowtest::terms(), &a);
    }
    void packet(bool fromClient, std::size_t length = 10) {
        ++ctx.packetCount;
        ctx.fromClient = fromClient;
        ctx.length = length;
        ctx.inPacket = true;
        ctx.flowTime += boost::posix_time::milliseconds(1);
        ctx.packetTime = ctx.flowTime + boost::posix_time::microseconds(100);
        ctx.packet = &record.pkt;
        ctx.dpiDirection = fromClient ? 1 : 2;
    }
    std::vector<unsigned> values(std::size_t event, const char* id) const {
        return u32s(*events.at(event), id);
    }

    ferrowind::EventFactory factory;
    ferrowind::EventContainer events;
    FlowPacketContext ctx{.flowTime = boost::posix_time::ptime(boost::gregorian::date(2026, 1, 1))};
    Attrs a;
    l3test::FakePacket record{SESSION_TYPE_UDP, l3test::ipv4(17, std::vector<unsigned char>(18, 0))};
};

TEST_F(FamiliesTest, EndMarkFinishesOnlyTheMessagesOfItsKey) {
    PairHandler<9, 5> h;
    handler(h);
    packet(true);
    feed(h, a.make(9, 1, 10, 1, 5));  // parent set: key 9
    feed(h, a.make(9, 1, 20, 2, 5));  // key 9 | 0x10000000
    EXPECT_TRUE(h.attr_count() == 2);
    EXPECT_TRUE(feed(h, a.make(9, 617, 0, 2, 5)));  // a 617 without the end flag is an end mark too
    ASSERT_EQ(1u, events.size());
    EXPECT_EQ(std::vector<unsigned>{20}, values(0, "dns.ttl"));
    EXPECT_TRUE(u32s(*events[0], "dns.event").empty());  // 617 never becomes a term
    EXPECT_EQ(1u, h.m_extractors.size());
    EXPECT_FALSE(feed(h, a.end(9, 2, 5)));  // no open message of that key: nothing
    EXPECT_TRUE(h.finishAllEvents(events, ctx, flowtest::terms()));
    EXPECT_EQ(std::vector<unsigned>{10}, values(1, "dns.ttl"));
}

TEST_F(FamiliesTest, OpenMessageLimitEmitsTheOldest) {
    PairHandler<182, 5> sip;  // keys are the parent ids
    handler(sip);
    packet(true);
    for (int parent = 1; parent <= 5; ++parent)
        feed(sip, a.make(182, 1, static_cast<unsigned>(parent), 1, parent));
    EXPECT_TRUE(events.empty());
    EXPECT_TRUE(feed(sip, a.make(182, 1, 6, 1, 6)));
    ASSERT_EQ(1u, events.size());
    EXPECT_EQ(std::vector<unsigned>{1}, values(0, "dns.ttl"));
    EXPECT_EQ(5u, sip.m_extractors.size());

    PairHandler<29, 1> one;  // one open exchange: a second key emits the first at once
    handler(one);
    events.clear();
    feed(one, a.make(29, 1, 7, 1));
    EXPECT_TRUE(feed(one, a.make(29, 2, 8, 2)));
    ASSERT_EQ(1u, events.size());
    EXPECT_EQ(std::vector<unsigned>{7}, values(0, "dns.ttl"));
}

TEST_F(FamiliesTest, AttributesWithoutParentJoinTheMessageTheyBegin) {
    PairHandler<9, 5> h;
    handler(h);
    packet(true);
    feed(h, a.make(9, 1, 1));         // no parent: key 0
    feed(h, a.make(9, 2, 2, 1, 77));  // adopts the key-0 message under key 9
    ASSERT_EQ(1u, h.m_extractors.size());
    EXPECT_EQ(9, h.m_extractors[0].first);
    packet(true);
    feed(h, a.make(9, 1, 3));  // key 0, no key-0 message, none filled by this packet: a new one
    EXPECT_EQ(2u, h.m_extractors.size());
    feed(h, a.end(9, 1, 77));
    ASSERT_EQ(1u, events.size());
    EXPECT_EQ(std::vector<unsigned>{1}, values(0, "dns.ttl"));
    EXPECT_EQ(std::vector<unsigned>{2}, values(0, "dns.host-type"));
}

TEST_F(FamiliesTest, FlowEndEmitsOnlyMessagesWithTerms) {
    PairHandler<9, 5> h;
    handler(h);
    packet(true);
    feed(h, a.make(9, 1, 1, 1, 5));
    feed(h, a.make(9, 99, 1, 2, 5));  // not in the map: an extractor without terms
    EXPECT_EQ(2u, h.m_extractors.size());
    EXPECT_TRUE(h.finishAllEvents(events, ctx, flowtest::terms()));
    EXPECT_EQ(1u, events.size());
    EXPECT_TRUE(h.m_extractors.empty());
}

TEST_F(FamiliesTest, PacketsAreCountedOncePerMessage) {
    PairHandler<9, 5> h;
    handler(h);
    packet(true);
    for (int i = 0; i < 10; ++i) feed(h, a.make(9, 1, 1, 1, 5));
    ctx.inPacket = false;  // attributes of the flow's end count no packet
    feed(h, a.make(9, 1, 1, 1, 5));
    h.finishAllEvents(events, ctx, flowtest::terms());
    ASSERT_EQ(1u, events.size());
    EXPECT_EQ(10ul, flowtest::u64(*events[0], "flow.cs-bytes"));  // one packet of 10 bytes
}

// A message the engine saw the other way round from the session (the engine's
// direction 2 on a client packet) reports client and server exchanged.
TEST_F(FamiliesTest, ReversedEngineDirectionSwapsClientAndServer) {
    const unsigned char client[4] = {10, 0, 0, 1}, server[4] = {10, 0, 0, 2};
    std::memcpy(record.session.client_stream.endpoint.addr, client, 4);
    std::memcpy(record.session.server_stream.endpoint.addr, server, 4);
    record.session.client_stream.endpoint.len = record.session.server_stream.endpoint.len = 4;
    record.session.client_stream.port = 40000;
    record.session.server_stream.port = 53;
    struct Case {
        std::uint8_t dpiDirection;
        const char *clientIp, *serverIp;
        unsigned clientPort;
    };
    for (const Case& c : {Case{1, "10.0.0.1", "10.0.0.2", 40000}, Case{2, "10.0.0.2", "10.0.0.1", 53}}) {
        PairHandler<9, 5> h;
        handler(h);
        events.clear();
        packet(true);
        ctx.dpiDirection = c.dpiDirection;
        feed(h, a.make(9, 1, 1, 1, 5));
        ASSERT_TRUE(h.finishAllEvents(events, ctx, flowtest::terms()));
        const ferrowind::Event& e = *events.at(0);
        EXPECT_EQ(c.clientIp, flowtest::text(e, "flow.c-ip")) << int(c.dpiDirection);
        EXPECT_EQ(c.serverIp, flowtest::text(e, "flow.s-ip")) << int(c.dpiDirection);
        EXPECT_EQ(std::vector<unsigned>{c.clientPort}, u32s(e, "flow.c-port")) << int(c.dpiDirection);
    }
}

// DNS pairs by transaction id: index attribute 6 first, then the message type.
class DnsPairingTest : public FamiliesTest {
protected:
    void message(DnsProtocolHandler& h, std::uint16_t id, bool response, std::uint32_t ttl, bool end = true) {
        packet(!response);
        const int dir = response ? 2 : 1;
        QosmosAttrInfo index = a.make(32, 6, id, dir);
        index.dataType = 2;
        feed(h, index);
        feed(h, a.make(32, 7, response ? 1 : 0, dir));
        feed(h, a.make(32, 17, ttl, dir));
        if (end) feed(h, a.end(32, dir));
    }
};

TEST_F(DnsPairingTest, RequestAndReplyBecomeOneEventRequestFirst) {
    DnsProtocolHandler h;
    handler(h);
    message(h, 77, false, 1);
    EXPECT_TRUE(events.empty());  // stored, waiting for its reply
    EXPECT_EQ(1u, h.m_finished_extractors.count("77"));
    message(h, 77, true, 2);
    ASSERT_EQ(1u, events.size());
    EXPECT_EQ(std::vector<unsigned>({1, 2}), values(0, "dns.ttl"));
    EXPECT_EQ(std::vector<unsigned>{77}, values(0, "dns.transaction-id"));
    EXPECT_EQ(std::vector<unsigned>({0, 1}), values(0, "dns.message-type"));
}

TEST_F(DnsPairingTest, ReplyIndexWhileRequestOpenSharesItsExtractor) {
    DnsProtocolHandler h;
    handler(h);
    message(h, 5, false, 1, false);
    message(h, 5, true, 2, false);
    ASSERT_EQ(2u, h.m_extractors.size());
    EXPECT_EQ(h.m_extractors[0].second, h.m_extractors[1].second);
    EXPECT_EQ(2, h.m_extractors[0].second->m_ref_count);
    feed(h, a.end(32, 1));
    EXPECT_TRUE(events.empty());
    feed(h, a.end(32, 2));
    ASSERT_EQ(1u, events.size());
    EXPECT_EQ(std::vector<unsigned>({1, 2}), values(0, "dns.ttl"));
}

TEST_F(DnsPairingTest, StoreIsBoundedAndKeepsTheLatestOfAnIndex) {
    DnsProtocolHandler h;
    handler(h);
    for (std::uint16_t id = 1; id <= 11; ++id) message(h, id, false, id);
    ASSERT_EQ(1u, events.size());  // the eleventh pushed the first out
    EXPECT_EQ(std::vector<unsigned>{1}, values(0, "dns.ttl"));
    EXPECT_EQ(10u, h.m_finished_extractors.size());
    EXPECT_EQ(0u, h.m_finished_extractors.count("1"));

    events.clear();
    DnsProtocolHandler twice;
    handler(twice);
    message(twice, 9, false, 1);
    message(twice, 9, false, 2);  // a repeated query joins the stored one
    twice.finishAllEvents(events, ctx, flowtest::terms());
    ASSERT_EQ(1u, events.size());
    EXPECT_EQ(std::vector<unsigned>({1, 2}), values(0, "dns.ttl"));
}

TEST_F(DnsPairingTest, TransactionIdZeroIsEmittedAtItsEnd) {
    DnsProtocolHandler h;
    handler(h);
    message(h, 0, false, 3);
    ASSERT_EQ(1u, events.size());
    EXPECT_TRUE(h.m_finished_extractors.empty());
}

TEST_F(DnsPairingTest, FlowEndEmitsOpenThenStored) {
    DnsProtocolHandler h;
    handler(h);
    message(h, 1, false, 1);
    message(h, 2, false, 2);
    message(h, 3, false, 3, false);
    EXPECT_EQ(3u, h.attr_count() / 3);
    EXPECT_TRUE(h.finishAllEvents(events, ctx, flowtest::terms()));
    ASSERT_EQ(3u, events.size());
    EXPECT_EQ(std::vector<unsigned>{3}, values(0, "dns.ttl"));
    EXPECT_TRUE(h.m_extractors.empty() && h.m_finished_extractors.empty());
}

TEST_F(DnsPairingTest, SecondIndexOfAJoinedMessageIsAnInvalidState) {
    DnsProtocolHandler h;
    handler(h);
    message(h, 4, false, 1, false);
    message(h, 4, true, 2, false);
    QosmosAttrInfo again = a.make(32, 6, 4, 2);
    again.dataType = 2;
    EXPECT_THROW_MESSAGE(feed(h, again), DnsProtocolHandler::InvalidExtractorStateException,
                         "Invalid protocol extractor state");
}

TEST_F(FamiliesTest, IndexedKeyZeroAttributeJoiningAStoredMessageIsNotLost) {
    ImapLikeHandler h;
    handler(h);
    packet(true);
    QosmosAttrInfo index = a.make(75, 701, 0, 1, 3);
    index.dataType = QMDPI_DT_STRING;
    index.value = "12";
    index.valueLen = 2;
    feed(h, index);
    feed(h, a.make(75, 1, 5, 1, 3));
    feed(h, a.make(75, 617, 0, 1, 3, QMDPI_AFLAG_END));
    ASSERT_EQ(1u, h.m_finished_extractors.size());
    feed(h, a.make(75, 1, 6));  // same packet, no parent: joins the stored message
    EXPECT_TRUE(h.finishAllEvents(events, ctx, flowtest::terms()));
    ASSERT_EQ(1u, events.size());
    EXPECT_EQ(std::vector<unsigned>({5, 6}), values(0, "dns.ttl"));
    // Attribute 695 is an index attribute of every indexed handler.
    events.clear();
    ImapLikeHandler other;
    handler(other);
    packet(true);
    index.attrId = 695;
    feed(other, index);
    EXPECT_EQ("12", other.m_current_index);
}

TEST_F(FamiliesTest, TurnsEndWhenTheClientSpeaksAgain) {
    TurnHandler h;
    handler(h);
    packet(true);
    feed(h, a.make(45, 1, 1));
    h.processFlowContext(events, ctx, flowtest::terms());
    packet(false);
    feed(h, a.make(45, 2, 2));
    feed(h, a.make(45, 617, 0, 2, 0, QMDPI_AFLAG_END));  // neither ends the event nor sets a term
    h.processFlowContext(events, ctx, flowtest::terms());
    packet(false, 0);  // no payload: same turn
    h.processFlowContext(events, ctx, flowtest::terms());
    EXPECT_TRUE(events.empty());
    packet(true);
    EXPECT_TRUE(feed(h, a.make(45, 1, 3)));  // emitted before this packet's attribute is taken
    ASSERT_EQ(1u, events.size());
    EXPECT_EQ(std::vector<unsigned>{1}, values(0, "dns.ttl"));
    EXPECT_EQ(std::vector<unsigned>{2}, values(0, "dns.host-type"));
    EXPECT_EQ(std::vector<unsigned>{1000}, values(0, "flow.sc-reply-time"));
    EXPECT_EQ(std::vector<unsigned>{0}, values(0, "flow.cs-send-time"));
    EXPECT_EQ(std::vector<unsigned>{100}, values(0, "flow.cs-ack-time"));
    EXPECT_EQ(1u, h.attr_count());
}

TEST_F(FamiliesTest, TurnStartedByTheServerAndTurnWithoutAnswer) {
    TurnHandler h;
    handler(h);
    packet(false);
    feed(h, a.make(45, 1, 1));
    h.processFlowContext(events, ctx, flowtest::terms());
    packet(false);
    h.processFlowContext(events, ctx, flowtest::terms());
    packet(true);
    h.processFlowContext(events, ctx, flowtest::terms());
    ASSERT_EQ(1u, events.size());
    EXPECT_EQ(std::vector<unsigned>{0}, values(0, "flow.cs-send-time"));
    EXPECT_EQ(std::vector<unsigned>{0}, values(0, "flow.sc-reply-time"));
    EXPECT_EQ(std::vector<unsigned>{1000}, values(0, "flow.sc-send-time"));

    feed(h, a.make(45, 1, 2));  // client only, then the flow ends
    ctx.inPacket = false;
    EXPECT_TRUE(h.finishAllEvents(events, ctx, flowtest::terms()));
    ASSERT_EQ(2u, events.size());
    for (const char* t : {"flow.sc-reply-time", "flow.sc-send-time", "flow.sc-ack-time"})
        EXPECT_EQ(std::vector<unsigned>{0}, values(1, t)) << t;
    // A turn without any attribute of the map is dropped.
    packet(true);
    h.processFlowContext(events, ctx, flowtest::terms());
    EXPECT_FALSE(h.finishAllEvents(events, ctx, flowtest::terms()));
}

TEST_F(FamiliesTest, SingleEventHandlerEmitsItsPendingEventOnce) {
    OneEventHandler h;
    handler(h);
    EXPECT_FALSE(h.finishAllEvents(events, ctx, flowtest::terms()));
    packet(true);
    QosmosAttrInfo any = a.make(67, 1, 1);
    any.time = ctx.flowTime;
    feed(h, any);
    h.processFlowContext(events, ctx, flowtest::terms());
    h.processFlowContext(events, ctx, flowtest::terms());  // the same packet again
    EXPECT_TRUE(h.finishAllEvents(events, ctx, flowtest::terms()));
    ASSERT_EQ(1u, events.size());  // emitted without any term of its own
    EXPECT_EQ(10ul, flowtest::u64(*events[0], "flow.cs-bytes"));
    EXPECT_FALSE(h.finishAllEvents(events, ctx, flowtest::terms()));
}

}  // namespace families_test
