// SSH: both sides open with an identification line "SSH-protoversion-softwareversion" (a server
// may send other lines before it), then binary packets {uint32 length; padding length; type; ...}
// in the clear until each side's NEW KEYS (type 21). Only that clear start is read: the server's
// first message after client data gives the response time; once both sides encrypt, the flow is
// done.
#include "probe_text.hpp"

#include <dpi/ids/ssh.hpp>
#include <dpi/stream.hpp>

#include <new>

namespace dpi::ssh {

using namespace ids::ssh;

namespace {

constexpr size_t kMaxLine = 255;        // identification line, CRLF included (RFC 4253 4.2)
constexpr uint8_t kMaxLines = 16;       // lines a server may send before its identification
constexpr uint32_t kMaxPacket = 35000;  // the packet length every peer must take (RFC 4253 6.1)
constexpr uint8_t kNewKeys = 21;

enum class Phase : uint8_t { ident, binary, encrypted, lost };

struct Direction {
    StreamBuffer buffer{4 + kMaxPacket};
    Phase phase = Phase::ident;
    uint8_t lines = 0;
    bool clear() const { return phase == Phase::ident || phase == Phase::binary; }
};

struct SshState {
    Direction dir[2];      // client, server
    bool pending = false;  // client data waits for the server's answer
    timeval clientTime{};
};

void init(void* state) { new (state) SshState; }

void release(void* state) { static_cast<SshState*>(state)->~SshState(); }

ProbeVerdict probe(const Packet& p) { return probe_text::startsWithAny(p, {"SSH-"}); }

// One line or packet of the clear start; after NEW KEYS the rest is not read (bad stops the feed).
Parsed parse(Direction& d, Reader& r) {
    if (d.phase == Phase::ident) {
        size_t lf = r.find('\n', kMaxLine);
        if (lf == Reader::npos) {
            if (r.remaining() < kMaxLine) return Parsed::more;
            d.phase = Phase::lost;
            return Parsed::bad;
        }
        bool ident = r.startsWith("SSH-");
        r.skip(lf + 1);
        if (ident)
            d.phase = Phase::binary;
        else if (++d.lines > kMaxLines) {
            d.phase = Phase::lost;
            return Parsed::bad;
        }
        return Parsed::message;
    }
    if (d.phase != Phase::binary) return Parsed::bad;
    uint32_t length = r.be32();
    if (!r.ok()) return Parsed::more;
    if (length < 5 || length > kMaxPacket) {
        d.phase = Phase::lost;
        return Parsed::bad;
    }
    const uint8_t* body = r.take(length);
    if (!body) return Parsed::more;
    if (body[1] == kNewKeys) d.phase = Phase::encrypted;
    return Parsed::message;
}

// Done once neither side is read any more (encrypted, or ended by a gap).
DissectStatus status(const SshState& s) {
    return s.dir[0].clear() || s.dir[1].clear() ? DissectStatus::more : DissectStatus::done;
}

void responseTime(SshState& s, const timeval& now, AttrSink& sink) {
    s.pending = false;
    int64_t us = (int64_t{now.tv_sec} - s.clientTime.tv_sec) * 1000000 + (now.tv_usec - s.clientTime.tv_usec);
    if (us < 0) return;
    int64_t value[2] = {us / 1000000, us % 1000000};
    sink.add(kResponseTime, value, sizeof value);
    sink.end();
}

DissectStatus dissect(void* state, const Packet& p, AttrSink& sink) {
    auto& s = *static_cast<SshState*>(state);
    Direction& d = s.dir[p.fromClient ? 0 : 1];
    if (!d.clear() || !p.size) return status(s);
    if (p.fromClient) {
        if (!s.pending) {
            s.pending = true;
            s.clientTime = p.time;
        }
    } else if (s.pending) {
        responseTime(s, p.time, sink);
    }
    FeedStatus fed = d.buffer.feed(p.data, p.size, sink, [&](Reader& r) { return parse(d, r); });
    if (!d.clear()) d.buffer.drop();
    if (fed == FeedStatus::overflow || (fed == FeedStatus::bad && d.phase == Phase::lost)) {
        // Not SSH (any more): the overflow is counted by the buffer.
        if (fed == FeedStatus::bad) sink.malformed();
        d.phase = Phase::lost;
        return DissectStatus::giveUp;
    }
    return status(s);
}

// The clear start has no mark to find the next packet by after a hole: the direction is no longer
// read, and a client waiting for an answer gets none.
DissectStatus gap(void* state, bool fromClient, size_t, AttrSink& sink) {
    auto& s = *static_cast<SshState*>(state);
    Direction& d = s.dir[fromClient ? 0 : 1];
    if (d.clear()) {
        if (d.buffer.held()) sink.malformed();
        d.buffer.drop();
        d.phase = Phase::lost;
    }
    s.pending = false;
    return status(s);
}

// A line or packet the flow's end cut short is counted.
void finish(void* state, AttrSink& sink) {
    for (const auto& d : static_cast<SshState*>(state)->dir)
        if (d.clear() && d.buffer.held()) sink.malformed();
}

}  // namespace

ProtocolDef definition() {
    return {.id = kProtocol,
            .name = "ssh",
            .transports = kTcp,
            .ports = {22},
            .probe = probe,
            .stateSize = sizeof(SshState),
            .init = init,
            .dissect = dissect,
            .release = release,
            .gap = gap,
            .finish = finish};
}

}  // namespace dpi::ssh
