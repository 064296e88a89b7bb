// RTP over UDP, version 2. A flow to or from an endpoint that a call's SDP announced is RTP from
// its first datagram, its dynamic payload types named and clocked as the SDP said (media_table.hpp). Without
// signalling it is probed last and judged over its first datagrams (kProbeDatagrams of a direction that
// read as one stream), which the engine keeps and hands to the dissector; flows on well-known ports
// (below 1024) are never RTP. The dissector follows each
// stream (synchronisation source) of a direction, at most kMaxStreams of them, and reports per packet its
// numbers and the stream's quality so far (dpi/rtp_quality.hpp); the flow's end closes every stream with its
// totals.
#include "media_table.hpp"

#include <dpi/ids/rtp.hpp>
#include <dpi/protocol.hpp>
#include <dpi/rtp_quality.hpp>

#include <cstring>
#include <new>

namespace dpi::rtp {

using namespace ids::rtp;

namespace {

// What the probe reads of one datagram: the fixed header, once the datagram is known to be
// well formed (version 2, a static or dynamic payload type, its extension and padding within it,
// a payload left).
struct Header {
    uint8_t type = 0;
    uint16_t seq = 0;
    uint32_t timestamp = 0, ssrc = 0;
};

bool header(const Packet& p, Header& h) {
    Reader r = p.reader();
    uint8_t first = r.u8(), second = r.u8();
    h.seq = r.be16();
    h.timestamp = r.be32();
    h.ssrc = r.be32();
    if (!r.ok() || (first >> 6) != 2) return false;
    h.type = second & 0x7f;
    if (h.type > 34 && h.type < 96) return false;
    if (!r.skip(size_t{first & 0x0fu} * 4)) return false;
    if (first & 0x10) {  // header extension: profile word, then a length in words
        r.be16();
        uint16_t words = r.be16();
        if (!r.skip(size_t{words} * 4)) return false;
    }
    size_t payload = r.remaining();
    if (first & 0x20) {  // padding: its count is the last byte and includes itself
        int pad = p.reader().peek(p.size - 1);
        if (pad <= 0 || static_cast<size_t>(pad) > payload) return false;
        payload -= static_cast<size_t>(pad);
    }
    return payload != 0;
}

// Without signalling a flow is RTP once kProbeDatagrams datagrams of one direction read as one
// stream: two steps of its source, payload type, numbers and timestamps, which random bytes or a
// protocol that merely opens with 0x80 do not keep up. Three is enough for that and keeps the
// decision within the first few tens of milliseconds of a stream (20 ms packets), with at most
// four datagrams (two per direction) held by the engine until then.
constexpr size_t kProbeDatagrams = 3;
// Packets lost or reordered between two datagrams of a direction, at most.
constexpr int kMaxStep = 16;
// Media time one packet may carry, at most: a quarter of a second of the payload type's clock.
constexpr uint32_t kMaxPacketMediaDivisor = 4;
// The clock assumed for a dynamic payload type: the fastest in use (video), so that no real
// stream is refused.
constexpr uint32_t kDynamicClock = 90000;

// Comfort noise and dynamic types (telephone events, a second codec) may alternate with a stream's
// codec under the same source.
bool companion(uint8_t type) { return type == 13 || type >= 96; }

uint32_t clockOf(uint8_t type) {
    const Codec* c = staticCodec(type);
    return c ? c->clockRate : kDynamicClock;
}

// Whether `b` can follow `a` in one stream. Returns the sequence step (0 when it cannot).
int follows(const Header& a, const Header& b) {
    if (a.ssrc != b.ssrc) return 0;
    if (a.type != b.type && !companion(a.type) && !companion(b.type)) return 0;
    int step = static_cast<int16_t>(static_cast<uint16_t>(b.seq - a.seq));
    if (step == 0 || step > kMaxStep || step < -kMaxStep) return 0;
    auto media = static_cast<int32_t>(b.timestamp - a.timestamp);
    if (media == 0) return step;  // one frame over several packets, a repeated event
    if ((media > 0) != (step > 0)) return 0;
    const uint32_t clock = clockOf(a.type) > clockOf(b.type) ? clockOf(a.type) : clockOf(b.type);
    const uint64_t most =
        uint64_t{clock / kMaxPacketMediaDivisor} * static_cast<uint64_t>(step < 0 ? -step : step);
    const uint64_t span =
        media < 0 ? uint64_t{0} - static_cast<uint64_t>(int64_t{media}) : static_cast<uint64_t>(media);
    return span <= most ? step : 0;
}

// The datagrams of one direction so far, this one included, as one stream: yes once there are
// enough of them, more while there are not, no as soon as one breaks it.
ProbeVerdict direction(const Packet& p, bool fromClient) {
    Header last{}, h{};
    size_t seen = 0;
    int advance = 0;
    for (size_t i = 0; i <= p.earlierCount; ++i) {
        const Packet& d = i < p.earlierCount ? p.earlier[i] : p;
        if (d.fromClient != fromClient) continue;
        if (!header(d, h)) return ProbeVerdict::no;
        if (seen) {
            int step = follows(last, h);
            if (!step) return ProbeVerdict::no;
            advance += step;
        }
        last = h;
        ++seen;
    }
    if (seen < kProbeDatagrams) return ProbeVerdict::more;
    return advance > 0 ? ProbeVerdict::yes : ProbeVerdict::no;
}

ProbeVerdict probe(const Packet& p) {
    if (p.size >= 12 && (p.reader().peek(0) >> 6) == 2 && media::announced(p, media::Kind::rtp))
        return ProbeVerdict::yes;
    if (p.clientPort < 1024 || p.serverPort < 1024) return ProbeVerdict::no;
    ProbeVerdict own = direction(p, p.fromClient);
    if (own != ProbeVerdict::more) return own;
    // The other direction must read as RTP too; its own count decides nothing by itself.
    return direction(p, !p.fromClient) == ProbeVerdict::no ? ProbeVerdict::no : ProbeVerdict::more;
}

constexpr unsigned kMaxStreams = 4;  // per direction; more are counted and not followed
// A stream silent this long has ended (its source changed, or it was put on hold and resumed
// under another): when a new source finds the direction full, the one silent the longest past
// this ends with its totals and gives its place.
constexpr int64_t kStreamIdleUs = int64_t{60} * 1000000;

// A figure with two decimals, as text: formatted again only when its hundredths change, which
// on a steady stream is seldom; no locale, no printf on the per-packet path.
struct Figure {
    unsigned long hundredths = ~0ul;
    char text[12];  // an R-factor is below 100, a MOS below 5
    uint8_t start = sizeof text;

    void put(AttrSink& sink, int attribute, double v, unsigned flags) {
        auto h = static_cast<unsigned long>(v * 100 + 0.5);
        if (h != hundredths) {
            hundredths = h;
            char *end = text + sizeof text, *p = end;
            *--p = static_cast<char>('0' + h % 10);
            *--p = static_cast<char>('0' + h / 10 % 10);
            *--p = '.';
            unsigned long whole = h / 100;
            do *--p = static_cast<char>('0' + whole % 10);
            while ((whole /= 10) && p > text);
            start = static_cast<uint8_t>(p - text);
        }
        sink.add(attribute, text + start, static_cast<uint32_t>(sizeof text - start), flags);
    }
};

struct Stream {
    bool used = false;
    uint32_t ssrc = 0;
    uint8_t payloadType = 0;
    const Codec* codec = nullptr;  // null: a payload type neither static nor announced
    Codec announced{};             // a dynamic type's encoding as the call's SDP gave it
    char announcedName[sizeof media::PayloadMap::name] = {};
    timeval first{}, last{};
    StreamQuality quality;
    Figure mos, rFactor;
};

struct RtpState {
    Stream streams[2][kMaxStreams];  // client, server
    int current[2] = {-1, -1};       // stream of the direction's latest packet
};

void init(void* state) { new (state) RtpState; }
void release(void* state) { static_cast<RtpState*>(state)->~RtpState(); }

const Codec& codecOf(const Stream& s) { return s.codec ? *s.codec : *staticCodec(0); }

void identity(AttrSink& sink, const Stream& s, unsigned flags) {
    sink.add(kSsrc, &s.ssrc, sizeof s.ssrc, flags);
    sink.add(kCodecIndex, &s.payloadType, 1, flags);
    if (s.codec)
        sink.add(kCodecName, s.codec->name, static_cast<uint32_t>(std::strlen(s.codec->name)), flags);
}

void quality(AttrSink& sink, Stream& s, unsigned flags) {
    uint32_t lost = s.quality.lost(), unseq = s.quality.unseq();
    sink.add(kLost, &lost, sizeof lost, flags);
    sink.add(kUnseq, &unseq, sizeof unseq, flags);
    bool mos = sink.wants(kMosSession), rFactor = sink.wants(kRfactor);
    if (mos || rFactor) {
        double r = s.quality.rFactor(codecOf(s));
        if (mos) s.mos.put(sink, kMosSession, StreamQuality::mos(r), flags);
        if (rFactor) s.rFactor.put(sink, kRfactor, r, flags);
    }
}

void closeStream(AttrSink& sink, RtpState& st, int dir, int index);

DissectStatus dissect(void* state, const Packet& p, AttrSink& sink) {
    auto& st = *static_cast<RtpState*>(state);
    Reader r = p.reader();
    uint8_t first = r.u8(), second = r.u8();
    uint16_t seq = r.be16();
    uint32_t timestamp = r.be32(), ssrc = r.be32();
    r.skip(size_t{first & 0x0fu} * 4);
    if (first & 0x10) {
        r.be16();
        r.skip(size_t{r.be16()} * 4);
    }
    if (!r.ok() || (first >> 6) != 2) {
        sink.malformed();
        return DissectStatus::more;
    }
    size_t payload = r.remaining();
    if (first & 0x20) {
        int pad = p.reader().peek(p.size - 1);
        if (pad <= 0 || static_cast<size_t>(pad) > payload) {
            sink.malformed();
            return DissectStatus::more;
        }
        payload -= static_cast<size_t>(pad);
    }
    int dir = p.fromClient ? 0 : 1;
    Stream* streams = st.streams[dir];
    int index = -1;
    for (unsigned i = 0; i < kMaxStreams && index < 0; ++i)
        if (streams[i].used && streams[i].ssrc == ssrc) index = static_cast<int>(i);
    bool fresh = index < 0;
    if (fresh) {
        for (unsigned i = 0; i < kMaxStreams && index < 0; ++i)
            if (!streams[i].used) index = static_cast<int>(i);
        if (index < 0) {
            int stale = -1;
            for (unsigned i = 0; i < kMaxStreams; ++i)
                if (packetMicros(p.time) - packetMicros(streams[i].last) > kStreamIdleUs &&
                    (stale < 0 || packetMicros(streams[i].last) < packetMicros(streams[stale].last)))
                    stale = static_cast<int>(i);
            if (stale >= 0) closeStream(sink, st, dir, index = stale);
        }
        if (index < 0) {  // past the bound: counted, not followed
            sink.malformed();
            return DissectStatus::more;
        }
        auto type = static_cast<uint8_t>(second & 0x7f);
        Stream& n = streams[index];
        n = Stream{};
        n.used = true, n.ssrc = ssrc, n.payloadType = type, n.codec = staticCodec(type);
        n.first = n.last = p.time;
        // A dynamic type takes the encoding and clock its call announced; its E-model constants
        // are G.711's, as for any codec without a row of its own.
        media::PayloadMap map;
        if (!n.codec && type >= 96 && media::payloadMap(p, type, map)) {
            std::memcpy(n.announcedName, map.name, sizeof n.announcedName);
            n.announced = Codec{n.announcedName, map.clockRate, staticCodec(0)->ie, staticCodec(0)->bpl};
            n.codec = &n.announced;
        }
    }
    Stream& s = streams[index];
    s.last = p.time;
    s.quality.packet(seq, timestamp, packetMicros(p.time), s.codec ? s.codec->clockRate : 8000);
    if (fresh || st.current[dir] != index) identity(sink, s, 0);
    st.current[dir] = index;
    sink.u16(kSnumber, seq);
    sink.u32(kTimestamp, timestamp);
    quality(sink, s, 0);
    if (payload && sink.wants(kPayloadData))
        sink.bytes(kPayloadData, p.data + (p.size - r.remaining()), payload);
    return DissectStatus::more;
}

// A stream's totals, in its own direction, closed by the end mark. Its source is named unless it
// is the direction's latest, which the handler still remembers; after the end mark the handler
// starts afresh, so every later stream names its own.
void closeStream(AttrSink& sink, RtpState& st, int dir, int index) {
    Stream& s = st.streams[dir][index];
    unsigned flags = QMDPI_AFLAG_OWN_DIR | (dir == 0 ? QMDPI_AFLAG_DIR_HINT : 0u);
    uint8_t end = 1;
    sink.add(kEndSession, &end, 1, flags);
    if (index != st.current[dir]) identity(sink, s, flags);
    int64_t us = packetMicros(s.last) - packetMicros(s.first);
    int64_t duration[2] = {us / 1000000, us % 1000000};
    sink.add(kSessionDuration, duration, sizeof duration, flags);
    quality(sink, s, flags);
    sink.add(QMDPI_ATTR_END_OF_MESSAGE, nullptr, 0, QMDPI_AFLAG_END | flags);
    s.used = false;
    st.current[dir] = -1;
}

// Every stream ends with its totals: the direction's latest first.
void finish(void* state, AttrSink& sink) {
    auto& st = *static_cast<RtpState*>(state);
    for (int dir = 0; dir < 2; ++dir) {
        if (st.current[dir] >= 0) closeStream(sink, st, dir, st.current[dir]);
        for (int i = 0; i < static_cast<int>(kMaxStreams); ++i)
            if (st.streams[dir][i].used) closeStream(sink, st, dir, i);
    }
}

}  // namespace

ProtocolDef definition() {
    return {.id = kProtocol,
            .name = "rtp",
            .transports = kUdp,
            .probe = probe,
            .stateSize = sizeof(RtpState),
            .init = init,
            .dissect = dissect,
            .release = release,
            .finish = finish};
}

}  // namespace dpi::rtp
