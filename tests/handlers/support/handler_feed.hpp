// One flow's protocol handler fed turn by turn, as the DPI plugin feeds it: a packet's context,
// then the engine's attributes of that packet, and the flow's end. The handler tests wrap it in
// their own small helpers (their protocol id, their attribute shapes).
#pragma once

#include "qosmos/support/l3_support.hpp"

#include <qosmos/QosmosAttr.hpp>

#include <dpi/qmdpi.h>

#include <ferrowind/Event.hpp>
#include <ferrowind/Vocabulary.hpp>

#include <boost/date_time/posix_time/posix_time.hpp>

#include <cstdint>
#include <deque>
#include <initializer_list>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace handlertest {

// A fixed-size value's bytes as the engine hands them over: in the host's order.
template <class T>
std::string bytesOf(const T& value) {
    return std::string(reinterpret_cast<const char*>(&value), sizeof value);
}

// The named terms of the shipped vocabulary, as a stream that wants them names them.
inline std::set<ferrowind::Vocabulary::TermRef> wanted(std::initializer_list<const char*> names) {
    std::set<ferrowind::Vocabulary::TermRef> out;
    for (const char* n : names) out.insert(flowtest::vocabulary().findTerm(n));
    return out;
}

template <class H>
class HandlerFeed {
public:
    // The packet record is an IPv4 datagram of `ipProtocol` with a 20-byte transport header.
    explicit HandlerFeed(unsigned char ipProtocol = 6)
        : record{SESSION_TYPE_TCP, l3test::ipv4(ipProtocol, std::vector<unsigned char>(20, 0))} {
        h.setEventFactory(&factory);
        record.pkt.tcp_hdr = record.bytes.data() + 20;
    }
    // The handler and the packet record point into the feed itself.
    HandlerFeed(const HandlerFeed&) = delete;
    HandlerFeed& operator=(const HandlerFeed&) = delete;

    // The engine's direction of the current packet: 1 from the client, 2 from the server.
    int direction() const { return ctx.fromClient ? 1 : 2; }

    // The context of the flow's next packet, the flow's times left as they are.
    void packetContext(bool fromClient, std::uint8_t dpiDirection) {
        ++ctx.packetCount;
        ctx.fromClient = fromClient;
        ctx.data = "x";
        ctx.length = 10;
        ctx.inPacket = true;
        ctx.packet = &record.pkt;
        ctx.dpiDirection = dpiDirection;
    }
    // The flow's next packet, `afterMicros` after the one before.
    void packet(bool fromClient, long afterMicros = 1000) {
        packetContext(fromClient, fromClient ? 1 : 2);
        ctx.flowTime += boost::posix_time::microseconds(afterMicros);
        ctx.packetTime = ctx.flowTime;
    }
    // The same, for a handler that also sees every packet of the flow before its attributes.
    void packetWithFlowContext(bool fromClient) {
        packet(fromClient);
        h.processFlowContext(events, ctx, flowtest::terms());
    }

    // An attribute of the current packet; its bytes live as long as the feed, the handler's copy
    // aside.
    QosmosAttrInfo attribute(int protocol, int id, std::string_view bytes, int type, int direction) {
        values.emplace_back(bytes);
        QosmosAttrInfo a;
        a.protoId = protocol;
        a.attrId = id;
        a.value = values.back().data();
        a.valueLen = static_cast<int>(values.back().size());
        a.dataType = static_cast<std::uint8_t>(type);
        a.direction = direction;
        a.time = ctx.flowTime;
        return a;
    }
    bool process(QosmosAttrInfo& a) { return h.processQosmosEvent(events, ctx, flowtest::terms(), &a); }
    bool feed(int protocol, int id, std::string_view bytes, int type, int direction) {
        QosmosAttrInfo a = attribute(protocol, id, bytes, type, direction);
        return process(a);
    }
    bool feedText(int protocol, int id, std::string_view text, int direction) {
        return feed(protocol, id, text, QMDPI_DT_STRING, direction);
    }
    bool feedU32(int protocol, int id, std::uint32_t value, int direction) {
        return feed(protocol, id, bytesOf(value), QMDPI_DT_UINT32, direction);
    }

    // The flow's end: what the handler still holds leaves as events.
    bool finish() { return h.finishAllEvents(events, ctx, flowtest::terms()); }

    H h;
    ferrowind::EventFactory factory;
    ferrowind::EventContainer events;
    FlowPacketContext ctx{.flowTime = boost::posix_time::ptime(boost::gregorian::date(2026, 1, 1))};
    std::deque<std::string> values;
    l3test::FakePacket record;
};

}  // namespace handlertest
