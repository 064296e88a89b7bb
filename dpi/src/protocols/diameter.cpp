// Diameter over TCP: a 20-byte header (version 1, a 3-byte length that covers the whole message
// and is a multiple of 4, command flags and code, application id, hop-by-hop and end-to-end
// identifiers), then AVPs (code, flags, a 3-byte length, a vendor id when the V flag is set, data
// padded to 4 bytes). Messages are cut by the shared length-prefixed framer, several per segment
// or split over segments.
//
// Attribute order per message, which the Diameter handler relies on: the header fields, then the
// hop-by-hop identifier (it joins an answer, whose header fields are then at hand, to its
// request), then the known AVPs in wire order, grouped AVPs read in place to a bounded depth, then
// the end-of-message mark.
#include <dpi/ids/diameter.hpp>
#include <dpi/protocol.hpp>
#include <dpi/reader.hpp>
#include <dpi/stream.hpp>

#include <algorithm>
#include <new>

namespace dpi::diameter {

using namespace ids::diameter;

namespace {

constexpr size_t kHeader = 20;
constexpr uint32_t kMaxMessage = 64 * 1024;  // larger messages are skipped, counted
constexpr int kMaxDepth = 4;                 // grouped AVPs read inside one another
constexpr unsigned kMaxAvps = 512;           // AVPs read per message, groups included

// Only version 1 with a length that can hold the header frames a message; anything else gives the
// direction up.
size_t messageSize(Reader& header) {
    uint32_t first = header.be32();
    uint32_t length = first & 0xffffff;
    if (first >> 24 != 1 || length < kHeader || length % 4) return 0;
    return length;
}
constexpr Framing kFraming{4, messageSize};

struct DiameterState {
    LengthPrefixed stream[2] = {{kFraming, kMaxMessage}, {kFraming, kMaxMessage}};  // client, server
};

void init(void* state) { new (state) DiameterState; }

void release(void* state) { static_cast<DiameterState*>(state)->~DiameterState(); }

enum class Form : uint8_t { text, u32, u64, ipv4 };

struct KnownAvp {
    uint32_t code;
    int attribute;
    Form form;
};

// Base protocol (RFC 6733) and NAS (RFC 7155) AVPs of vendor 0.
constexpr KnownAvp kKnown[] = {
    {1, kLogin, Form::text},
    {4, kNasIp, Form::ipv4},
    {5, kNasPort, Form::u32},
    {8, kFramedIp, Form::ipv4},
    {30, kCalledStationId, Form::text},
    {31, kCallingStationId, Form::text},
    {32, kNasId, Form::text},
    {44, kAcctSessionId, Form::text},
    {50, kAcctMultiSessionId, Form::text},
    {61, kNasPortType, Form::u32},
    {87, kNasPortId, Form::text},
    {263, kSessionId, Form::text},
    {264, kOriginHost, Form::text},
    {268, kResultCode, Form::u32},
    {274, kAuthRequestType, Form::u32},
    {287, kAcctSubSessionId, Form::u64},
    {293, kDestinationHost, Form::text},
    {295, kTerminateCause, Form::u32},
    {363, kAcctInputOctets, Form::u64},
    {364, kAcctOutputOctets, Form::u64},
    {480, kAcctRecordType, Form::u32},
    {485, kAcctRecordNumber, Form::u32},
};

// Grouped AVPs of the base protocol whose members are read: Vendor-Specific-Application-Id,
// Failed-AVP, Proxy-Info, Experimental-Result.
bool grouped(uint32_t code) { return code == 260 || code == 279 || code == 284 || code == 297; }

const KnownAvp* known(uint32_t code) {
    for (const auto& k : kKnown)
        if (k.code == code) return &k;
    return nullptr;
}

void report(const KnownAvp& k, const uint8_t* data, size_t size, AttrSink& sink) {
    if (!sink.wants(k.attribute)) return;
    Reader v(data, size);
    switch (k.form) {
        case Form::text:
            sink.bytes(k.attribute, data, size);
            break;
        case Form::u32:
            if (size == 4) sink.u32(k.attribute, v.be32());
            break;
        case Form::u64:
            if (size == 8) {
                uint64_t high = v.be32();
                uint64_t value = high << 32 | v.be32();
                sink.add(k.attribute, &value, sizeof value);
            }
            break;
        case Form::ipv4:
            // Address AVPs (RFC 6733 4.3.1) carry a 2-byte family first; NAS-IP and Framed-IP
            // may also hold the bare 4 bytes.
            if (size == 4)
                sink.bytes(k.attribute, data, 4);
            else if (size == 6 && data[0] == 0 && data[1] == 1)
                sink.bytes(k.attribute, data + 2, 4);
            break;
    }
}

// Reads the AVPs of `r` to its end; false when one does not fit.
bool readAvps(Reader r, int depth, unsigned& budget, AttrSink& sink) {
    while (r.remaining()) {
        if (budget == 0) return true;
        --budget;
        uint32_t code = r.be32();
        uint32_t flagsAndLength = r.be32();
        if (!r.ok()) return false;
        uint8_t flags = static_cast<uint8_t>(flagsAndLength >> 24);
        uint32_t length = flagsAndLength & 0xffffff;
        size_t header = (flags & 0x80) ? 12 : 8;
        if (length < header) return false;
        uint32_t vendor = (flags & 0x80) ? r.be32() : 0;
        size_t size = length - header;
        const uint8_t* data = r.take(size);
        if (!data) return false;
        r.skip(std::min<size_t>((4 - length % 4) % 4, r.remaining()));  // the last AVP may lack padding
        if (vendor != 0) continue;
        if (grouped(code)) {
            if (depth < kMaxDepth && !readAvps(Reader(data, size), depth + 1, budget, sink)) return false;
        } else if (const KnownAvp* k = known(code)) {
            report(*k, data, size, sink);
        }
    }
    return true;
}

void dissectMessage(const uint8_t* msg, size_t size, AttrSink& sink) {
    Reader r(msg, size);
    r.be32();  // version and length: the framer checked them
    uint32_t flagsAndCommand = r.be32();
    uint32_t application = r.be32(), hopByHop = r.be32(), endToEnd = r.be32();
    sink.u32(kCommandCode, flagsAndCommand & 0xffffff);
    uint8_t flags = static_cast<uint8_t>(flagsAndCommand >> 24);
    sink.add(kCommandFlags, &flags, 1);
    sink.u32(kApplicationId, application);
    sink.u32(kEndToEndId, endToEnd);
    sink.u32(kHopByHopId, hopByHop);
    unsigned budget = kMaxAvps;
    if (!readAvps(r, 0, budget, sink)) sink.malformed();
    sink.end();
}

ProbeVerdict probe(const Packet& p) {
    Reader r = p.reader();
    int version = r.peek(0), flags = r.peek(4);
    uint32_t first = r.be32();
    uint32_t flagsAndCommand = r.be32();
    if (version >= 0 && version != 1) return ProbeVerdict::no;
    uint32_t length = first & 0xffffff;
    if (p.size >= 4 && (length < 20 || length % 4 || length > 0x100000)) return ProbeVerdict::no;
    if (flags >= 0 && (flags & 0x0f)) return ProbeVerdict::no;
    r.skip(12);
    if (!r.ok()) return ProbeVerdict::more;
    if ((flagsAndCommand & 0xffffff) == 0) return ProbeVerdict::no;
    if (length == 20) return ProbeVerdict::yes;
    r.be32();
    uint32_t avp = r.be32();
    if (!r.ok()) return ProbeVerdict::more;
    uint32_t avpLength = avp & 0xffffff;
    bool fits = (avp >> 24 & 0x1f) == 0 && avpLength >= 8 && avpLength <= length - 20;
    return fits ? ProbeVerdict::yes : ProbeVerdict::no;
}

DissectStatus dissect(void* state, const Packet& p, AttrSink& sink) {
    auto& s = *static_cast<DiameterState*>(state);
    FeedStatus fed = s.stream[p.fromClient ? 0 : 1].feed(
        p.data, p.size, sink, [&](const uint8_t* m, size_t n) { dissectMessage(m, n, sink); });
    if (fed == FeedStatus::bad) sink.malformed();
    return fed == FeedStatus::bad ? DissectStatus::giveUp : DissectStatus::more;
}

// The framing has no mark to find the next message by after a hole: that direction is no longer
// read, and the flow is given up once neither is.
DissectStatus gap(void* state, bool fromClient, size_t, AttrSink& sink) {
    auto& s = *static_cast<DiameterState*>(state);
    s.stream[fromClient ? 0 : 1].gap(sink);
    return s.stream[0].lost() && s.stream[1].lost() ? DissectStatus::giveUp : DissectStatus::more;
}

// A message the flow's end cut short is counted.
void finish(void* state, AttrSink& sink) {
    for (const auto& direction : static_cast<DiameterState*>(state)->stream)
        if (direction.pending()) sink.malformed();
}

}  // namespace

ProtocolDef definition() {
    return {.id = kProtocol,
            .name = "diameter",
            .transports = kTcp,
            .ports = {3868},
            .probe = probe,
            .stateSize = sizeof(DiameterState),
            .init = init,
            .dissect = dissect,
            .release = release,
            .gap = gap,
            .finish = finish};
}

}  // namespace dpi::diameter
