// AMQP: the client opens with the protocol header "AMQP" and four version bytes (0-8, 0-9-1 and
// 1.0 alike); a server that refuses the version answers with its own header.
//
// AMQP 0-9-1 frames (type, channel, size, payload, frame end 0xCE) are cut by the shared
// length-prefixed framer. Each method is one message: its class and method names and the fields
// named in <dpi/ids/amqp.hpp>; a method that carries content (publish, return, deliver, get-ok)
// ends once its content header and bodies have come, whatever frames they are split over. A
// frame without its end octet, or a gap, ends the dissection of its direction.
#include "probe_text.hpp"

#include <dpi/ids/amqp.hpp>
#include <dpi/ids/protocols.hpp>
#include <dpi/stream.hpp>

#include <cstring>
#include <new>

namespace dpi::amqp {

namespace {

ProbeVerdict probe(const Packet& p) {
    if (p.size && probe_text::startsWithAny(p, {"AMQP"}) == ProbeVerdict::no) return ProbeVerdict::no;
    int major = p.reader().peek(4);
    if (major < 0) return ProbeVerdict::more;
    return major <= 3 ? ProbeVerdict::yes : ProbeVerdict::no;
}

using namespace ids::amqp;

constexpr size_t kFrameHeader = 7;
constexpr uint8_t kFrameEnd = 0xce;
// RabbitMQ's and pika's frame_max is 128 KiB; a larger frame is skipped (counted).
constexpr uint32_t kMaxFrame = 131072 + kFrameHeader + 1;
constexpr uint8_t kMethodFrame = 1, kHeaderFrame = 2, kBodyFrame = 3;
constexpr size_t kProtocolHeader = 8;
constexpr size_t kPendingRequests = 8;  // synchronous requests awaiting their answer, per flow

size_t frameSize(Reader& header) {
    header.skip(3);
    return kFrameHeader + header.be32() + 1;
}
constexpr Framing kFraming{kFrameHeader, frameSize};

struct Name {
    uint16_t id;
    const char* name;
};

constexpr Name kClasses[] = {{10, "connection"}, {20, "channel"}, {40, "exchange"}, {50, "queue"},
                             {60, "basic"},      {85, "confirm"}, {90, "tx"}};

struct MethodName {
    uint16_t classId, methodId;
    const char* name;
};

constexpr MethodName kMethods[] = {
    {10, 10, "start"},       {10, 11, "start-ok"},    {10, 20, "secure"},         {10, 21, "secure-ok"},
    {10, 30, "tune"},        {10, 31, "tune-ok"},     {10, 40, "open"},           {10, 41, "open-ok"},
    {10, 50, "close"},       {10, 51, "close-ok"},    {10, 60, "blocked"},        {10, 61, "unblocked"},
    {20, 10, "open"},        {20, 11, "open-ok"},     {20, 20, "flow"},           {20, 21, "flow-ok"},
    {20, 40, "close"},       {20, 41, "close-ok"},    {40, 10, "declare"},        {40, 11, "declare-ok"},
    {40, 20, "delete"},      {40, 21, "delete-ok"},   {40, 30, "bind"},           {40, 31, "bind-ok"},
    {40, 40, "unbind"},      {40, 51, "unbind-ok"},   {50, 10, "declare"},        {50, 11, "declare-ok"},
    {50, 20, "bind"},        {50, 21, "bind-ok"},     {50, 30, "purge"},          {50, 31, "purge-ok"},
    {50, 40, "delete"},      {50, 41, "delete-ok"},   {50, 50, "unbind"},         {50, 51, "unbind-ok"},
    {60, 10, "qos"},         {60, 11, "qos-ok"},      {60, 20, "consume"},        {60, 21, "consume-ok"},
    {60, 30, "cancel"},      {60, 31, "cancel-ok"},   {60, 40, "publish"},        {60, 50, "return"},
    {60, 60, "deliver"},     {60, 70, "get"},         {60, 71, "get-ok"},         {60, 72, "get-empty"},
    {60, 80, "ack"},         {60, 90, "reject"},      {60, 100, "recover-async"}, {60, 110, "recover"},
    {60, 111, "recover-ok"}, {60, 120, "nack"},       {85, 10, "select"},         {85, 11, "select-ok"},
    {90, 10, "select"},      {90, 11, "select-ok"},   {90, 20, "commit"},         {90, 21, "commit-ok"},
    {90, 30, "rollback"},    {90, 31, "rollback-ok"},
};

const char* className(uint16_t id) {
    for (const auto& c : kClasses)
        if (c.id == id) return c.name;
    return nullptr;
}

const char* methodName(uint16_t classId, uint16_t methodId) {
    for (const auto& m : kMethods)
        if (m.classId == classId && m.methodId == methodId) return m.name;
    return nullptr;
}

// A synchronous request: a method whose answer is the next method id (exchange.unbind's is 51).
bool awaitsAnswer(uint16_t classId, uint16_t methodId) {
    return methodName(classId, static_cast<uint16_t>(methodId + 1)) || (classId == 40 && methodId == 40);
}

bool answers(uint16_t classId, uint16_t requestId, uint16_t methodId) {
    if (classId == 40 && requestId == 40) return methodId == 51;  // exchange.unbind-ok
    if (classId == 60 && requestId == 70) return methodId == 71 || methodId == 72;
    return methodId == requestId + 1;
}

bool hasContent(uint16_t classId, uint16_t methodId) {
    return classId == 60 && (methodId == 40 || methodId == 50 || methodId == 60 || methodId == 71);
}

void shortString(Reader& r, AttrSink* sink = nullptr, int attribute = 0) {
    uint8_t n = r.u8();
    const uint8_t* p = r.take(n);
    if (p && sink && n) sink->bytes(attribute, p, n);
}

struct Pending {
    uint16_t channel = 0, classId = 0, methodId = 0;
    bool used = false;
    timeval time{};
};

struct Direction {
    explicit Direction() : frames(kFraming, kMaxFrame) {}
    LengthPrefixed frames;
    uint8_t header[kProtocolHeader] = {};
    size_t headerHeld = 0;
    bool headerDone = false, dead = false;
    // The message whose content is still coming: its channel and the body bytes still due.
    bool content = false, awaitingHeader = false;
    uint16_t contentChannel = 0;
    uint64_t bodyLeft = 0;
};

struct AmqpState {
    Direction client, server;
    Pending pending[kPendingRequests];
    bool classified = false;
};

void endContent(Direction& d, AttrSink& sink) {
    if (!d.content) return;
    d.content = d.awaitingHeader = false;
    sink.end();
}

void responseTime(AmqpState& s, uint16_t channel, uint16_t classId, uint16_t methodId, const timeval& now,
                  AttrSink& sink) {
    for (Pending& p : s.pending) {
        if (!p.used || p.channel != channel || p.classId != classId ||
            !answers(classId, p.methodId, methodId))
            continue;
        p.used = false;
        int64_t us = (int64_t{now.tv_sec} - p.time.tv_sec) * 1000000 + (now.tv_usec - p.time.tv_usec);
        if (us < 0) us = 0;
        int64_t value[2] = {us / 1000000, us % 1000000};
        sink.add(kResponseTime, value, sizeof value);
        return;
    }
}

void remember(AmqpState& s, uint16_t channel, uint16_t classId, uint16_t methodId, const timeval& now) {
    Pending* slot = &s.pending[0];
    for (Pending& p : s.pending) {
        if (!p.used) {
            slot = &p;
            break;
        }
        if (p.time.tv_sec < slot->time.tv_sec ||
            (p.time.tv_sec == slot->time.tv_sec && p.time.tv_usec < slot->time.tv_usec))
            slot = &p;  // full: the oldest goes
    }
    *slot = Pending{channel, classId, methodId, true, now};
}

// The method's fields the handler knows.
void fields(uint16_t classId, uint16_t methodId, Reader r, AttrSink& sink) {
    switch (classId << 8 | methodId) {
        case 10 << 8 | 10:  // connection.start
            if (r.has(2)) {
                sink.add(kServerMajorVersion, r.take(1), 1);
                sink.add(kServerMinorVersion, r.take(1), 1);
            }
            break;
        case 40 << 8 | 10:  // exchange.declare: reserved, exchange, type
            r.skip(2);
            shortString(r);
            shortString(r, &sink, kExchangeType);
            break;
        case 40 << 8 | 30:  // exchange.bind / unbind: reserved, destination, source, routing key
        case 40 << 8 | 40:
        case 50 << 8 | 20:  // queue.bind / unbind: reserved, queue, exchange, routing key
        case 50 << 8 | 50:
            r.skip(2);
            shortString(r);
            shortString(r);
            shortString(r, &sink, kRoutingKey);
            break;
        case 60 << 8 | 40:  // basic.publish: reserved, exchange, routing key
            r.skip(2);
            shortString(r);
            shortString(r, &sink, kRoutingKey);
            break;
        case 60 << 8 | 50:  // basic.return: reply code, reply text, exchange, routing key
            r.skip(2);
            shortString(r);
            shortString(r);
            shortString(r, &sink, kRoutingKey);
            break;
        case 60 << 8 | 60:  // basic.deliver: consumer tag, delivery tag, redelivered, exchange, key
            shortString(r);
            r.skip(9);
            shortString(r);
            shortString(r, &sink, kRoutingKey);
            break;
        case 60 << 8 | 71:  // basic.get-ok: delivery tag, redelivered, exchange, routing key
            r.skip(9);
            shortString(r);
            shortString(r, &sink, kRoutingKey);
            break;
        default:
            break;
    }
}

// Content header properties before correlation-id and type, by flag bit (15 first).
bool skipProperty(Reader& r, int bit) {
    switch (bit) {
        case 15:  // content-type
        case 14:  // content-encoding
        case 9:   // reply-to
        case 8:   // expiration
        case 7:   // message-id
        case 4:   // user-id
        case 3:   // app-id
        case 2:   // cluster-id
            shortString(r);
            break;
        case 13:  // headers: a field table
            r.skip(r.be32());
            break;
        case 12:  // delivery-mode
        case 11:  // priority
            r.skip(1);
            break;
        case 6:  // timestamp
            r.skip(8);
            break;
        default:
            break;
    }
    return r.ok();
}

void contentHeader(Direction& d, Reader r, AttrSink& sink) {
    r.skip(4);  // class, weight
    uint32_t high = r.be32(), low = r.be32();
    uint16_t flags = r.be16();
    if (!r.ok()) {
        sink.malformed();
        endContent(d, sink);
        return;
    }
    d.awaitingHeader = false;
    d.bodyLeft = uint64_t{high} << 32 | low;
    for (int bit = 15; bit >= 5 && r.ok(); --bit) {
        if (!(flags & (1u << bit))) continue;
        if (bit == 10)
            shortString(r, &sink, kCorrelationId);
        else if (bit == 5)
            shortString(r, &sink, kType);
        else
            skipProperty(r, bit);
    }
    if (!d.bodyLeft) endContent(d, sink);
}

void method(AmqpState& s, Direction& d, bool fromClient, uint16_t channel, Reader r, const timeval& now,
            AttrSink& sink) {
    endContent(d, sink);  // a method on any channel ends a content still open in this direction
    uint16_t classId = r.be16(), methodId = r.be16();
    const char* cls = className(classId);
    const char* name = methodName(classId, methodId);
    if (!r.ok() || !cls || !name) {
        sink.malformed();
        return;
    }
    sink.bytes(kClass, cls, std::strlen(cls));
    sink.bytes(kMethod, name, std::strlen(name));
    fields(classId, methodId, r, sink);
    if (fromClient && awaitsAnswer(classId, methodId))
        remember(s, channel, classId, methodId, now);
    else if (!fromClient)
        responseTime(s, channel, classId, methodId, now, sink);
    if (hasContent(classId, methodId)) {
        d.content = d.awaitingHeader = true;
        d.contentChannel = channel;
        return;
    }
    sink.end();
}

void frame(AmqpState& s, Direction& d, bool fromClient, const uint8_t* data, size_t size, const timeval& now,
           AttrSink& sink) {
    Reader r(data, size);
    uint8_t type = r.u8();
    uint16_t channel = r.be16();
    uint32_t length = r.be32();
    Reader payload = r.window(length);
    r.skip(length);
    if (r.u8() != kFrameEnd || !r.ok()) {
        sink.malformed();
        d.dead = true;
        return;
    }
    switch (type) {
        case kMethodFrame:
            method(s, d, fromClient, channel, payload, now, sink);
            break;
        case kHeaderFrame:
            if (d.content && d.awaitingHeader && channel == d.contentChannel) contentHeader(d, payload, sink);
            break;
        case kBodyFrame:
            if (d.content && !d.awaitingHeader && channel == d.contentChannel) {
                d.bodyLeft = length < d.bodyLeft ? d.bodyLeft - length : 0;
                if (!d.bodyLeft) endContent(d, sink);
            }
            break;
        default:  // heartbeats
            break;
    }
}

// The client's protocol header: "AMQP", then protocol id, major, minor and revision.
size_t protocolHeader(Direction& d, const uint8_t* data, size_t size, AttrSink& sink) {
    size_t n = kProtocolHeader - d.headerHeld < size ? kProtocolHeader - d.headerHeld : size;
    std::memcpy(d.header + d.headerHeld, data, n);
    d.headerHeld += n;
    if (d.headerHeld < kProtocolHeader) return n;
    d.headerDone = true;
    if (std::memcmp(d.header, "AMQP", 4) != 0 || d.header[5] != 0 || d.header[6] != 9) {
        d.dead = true;  // not 0-9-1: nothing we read
        return n;
    }
    sink.add(kMajorVersion, &d.header[5], 1);
    sink.add(kMinorVersion, &d.header[6], 1);
    sink.add(kRevision, &d.header[7], 1);
    return n;
}

void init(void* state) { new (state) AmqpState; }

void release(void* state) { static_cast<AmqpState*>(state)->~AmqpState(); }

DissectStatus dissect(void* state, const Packet& p, AttrSink& sink) {
    auto& s = *static_cast<AmqpState*>(state);
    Direction& d = p.fromClient ? s.client : s.server;
    if (d.dead) return s.client.dead && s.server.dead ? DissectStatus::giveUp : DissectStatus::more;
    size_t at = 0;
    if (p.fromClient && !d.headerDone) at = protocolHeader(d, p.data, p.size, sink);
    if (d.dead || at == p.size) return DissectStatus::more;
    FeedStatus fed = d.frames.feed(p.data + at, p.size - at, sink, [&](const uint8_t* m, size_t n) {
        if (!d.dead) frame(s, d, p.fromClient, m, n, p.time, sink);
    });
    if (fed == FeedStatus::bad) d.dead = true;
    return s.client.dead && s.server.dead ? DissectStatus::giveUp : DissectStatus::more;
}

DissectStatus gap(void* state, bool fromClient, size_t, AttrSink& sink) {
    auto& s = *static_cast<AmqpState*>(state);
    Direction& d = fromClient ? s.client : s.server;
    d.frames.gap(sink);
    if (d.content) sink.malformed();
    d.content = false;
    d.dead = true;
    return s.client.dead && s.server.dead ? DissectStatus::giveUp : DissectStatus::more;
}

// A frame or a content the flow's end cut short is counted.
void finish(void* state, AttrSink& sink) {
    auto& s = *static_cast<AmqpState*>(state);
    for (Direction* d : {&s.client, &s.server})
        if (!d->dead && (d->frames.pending() || d->content)) sink.malformed();
}

}  // namespace

ProtocolDef definition() {
    return {.id = ids::kAmqp,
            .name = "amqp",
            .transports = kTcp,
            .ports = {5672},
            .probe = probe,
            .stateSize = sizeof(AmqpState),
            .init = init,
            .dissect = dissect,
            .release = release,
            .gap = gap,
            .finish = finish};
}

}  // namespace dpi::amqp
