// DNS over UDP (one message per datagram) and TCP (messages with a 2-byte length, several per
// segment or split over segments, cut by the shared length-prefixed framer).
//
// Attribute order per message, which the DNS handler relies on: transaction id (the index) first,
// then the message type (0 query, 1 response), so that a response joined to its query through the
// index switches that query's extractor to "response" before the response-only counts arrive;
// then the counts, reply code and response time, the questions (a query's reverse lookups with
// them), the answer records (with each TXT character-string) and the end-of-message mark.
#include <dpi/ids/dns.hpp>
#include <dpi/protocol.hpp>
#include <dpi/reader.hpp>
#include <dpi/stream.hpp>

#include <strings.h>

#include <cstring>
#include <new>

namespace dpi::dns {

using namespace ids::dns;

namespace {

constexpr size_t kHeader = 12;
constexpr size_t kMaxName = 255;       // presentation form, without the final dot
constexpr int kMaxPointers = 16;       // compression pointers followed per name
constexpr unsigned kMaxRecords = 256;  // records read per section

constexpr size_t kTcpLength = 2;
constexpr uint32_t kMaxTcpMessage = kTcpLength + 0xffff;  // every message a 2-byte length can give

// A length below a header's is no DNS: the flow is given up.
size_t tcpMessageSize(Reader& header) {
    size_t length = header.be16();
    return length < kHeader ? 0 : kTcpLength + length;
}
constexpr Framing kTcpFraming{kTcpLength, tcpMessageSize};

struct DnsQueryTime {
    uint16_t id = 0;
    bool used = false;
    timeval time{};
};

struct DnsState {
    LengthPrefixed tcp[2] = {{kTcpFraming, kMaxTcpMessage}, {kTcpFraming, kMaxTcpMessage}};  // client, server
    DnsQueryTime queries[4];  // latest queries, for the response time
    uint8_t nextQuery = 0;
};

void init(void* state) { new (state) DnsState; }

void release(void* state) { static_cast<DnsState*>(state)->~DnsState(); }

// Reads the name at the reader's position into `out` (dotted, no final dot; "" for the root) and
// leaves the reader after the name. Pointers must point backwards (no loops) and are limited.
bool readDnsName(Reader& r, char* out, size_t& outLen) {
    outLen = 0;
    Reader cur = r;
    bool jumped = false;
    int pointers = 0;
    size_t labelStart = cur.pos();
    for (;;) {
        uint8_t len = cur.u8();
        if (!cur.ok()) return false;
        if (len == 0) break;
        if ((len & 0xc0) == 0xc0) {
            uint8_t low = cur.u8();
            if (!cur.ok()) return false;
            size_t target = size_t{len & 0x3fu} << 8 | low;
            if (target >= labelStart || ++pointers > kMaxPointers) return false;
            if (!jumped) {
                r = cur;
                jumped = true;
            }
            Reader next(cur.data(), cur.size());
            if (!next.seek(target)) return false;
            cur = next;
            labelStart = target;
            continue;
        }
        if (len & 0xc0) return false;
        const uint8_t* label = cur.take(len);
        if (!label) return false;
        size_t need = outLen + (outLen ? 1 : 0) + len;
        if (need > kMaxName) return false;
        if (outLen) out[outLen++] = '.';
        std::memcpy(out + outLen, label, len);
        outLen += len;
    }
    out[outLen] = 0;
    if (!jumped) r = cur;
    return true;
}

// "4.3.2.1.in-addr.arpa" -> 1.2.3.4; the nibble form under "ip6.arpa" -> 16 bytes.
bool reverseAddress(const char* name, size_t len, uint8_t* out, bool& v6) {
    static const char kV4[] = ".in-addr.arpa", kV6[] = ".ip6.arpa";
    auto endsWith = [&](const char* suffix, size_t n) {
        return len > n && strncasecmp(name + len - n, suffix, n) == 0;
    };
    if (endsWith(kV4, sizeof kV4 - 1)) {
        v6 = false;
        unsigned parts[4];
        int used = 0;
        size_t pos = 0, stop = len - (sizeof kV4 - 1);
        while (pos < stop && used < 4) {
            unsigned v = 0;
            size_t digits = 0;
            while (pos < stop && name[pos] >= '0' && name[pos] <= '9' && digits < 3)
                v = v * 10 + unsigned(name[pos++] - '0'), ++digits;
            if (!digits || v > 255) return false;
            parts[used++] = v;
            if (pos < stop && name[pos++] != '.') return false;
        }
        if (used != 4 || pos != stop) return false;
        for (int i = 0; i < 4; ++i) out[i] = static_cast<uint8_t>(parts[3 - i]);
        return true;
    }
    if (endsWith(kV6, sizeof kV6 - 1)) {
        v6 = true;
        if (len - (sizeof kV6 - 1) != 63) return false;  // 32 nibbles and 31 dots
        for (int i = 0; i < 32; ++i) {
            char c = name[i * 2];
            if (i < 31 && name[i * 2 + 1] != '.') return false;
            int v = c >= '0' && c <= '9'   ? c - '0'
                    : c >= 'a' && c <= 'f' ? c - 'a' + 10
                    : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                           : -1;
            if (v < 0) return false;
            int byte = 15 - i / 2;
            if (i % 2 == 0)
                out[byte] = static_cast<uint8_t>(v);
            else
                out[byte] = static_cast<uint8_t>(out[byte] | v << 4);
        }
        return true;
    }
    return false;
}

void responseTime(DnsState& s, uint16_t id, bool response, const timeval& now, AttrSink& sink) {
    if (!response) {
        DnsQueryTime& q = s.queries[s.nextQuery++ % 4];
        q = {id, true, now};
        return;
    }
    for (auto& q : s.queries) {
        if (!q.used || q.id != id) continue;
        q.used = false;
        int64_t us = (int64_t{now.tv_sec} - q.time.tv_sec) * 1000000 + (now.tv_usec - q.time.tv_usec);
        if (us < 0) return;
        int64_t value[2] = {us / 1000000, us % 1000000};
        sink.add(kResponseTime, value, sizeof value);
        return;
    }
}

// One whole message. A message that cannot be read is skipped and counted; what was reported
// before the fault stays, and the end mark still closes the message.
void dissectMessage(DnsState& s, const uint8_t* msg, size_t size, const timeval& now, AttrSink& sink) {
    Reader r(msg, size);
    uint16_t id = r.be16(), flags = r.be16();
    uint16_t qd = r.be16(), an = r.be16(), ns = r.be16(), ar = r.be16();
    if (!r.ok()) {
        sink.malformed();
        return;
    }
    bool response = flags & 0x8000;
    sink.u16(kTransactionId, id);
    sink.u32(kMessageType, response ? 1 : 0);
    sink.u16(kQdCount, qd);
    sink.u16(kAnCount, an);
    sink.u16(kNsCount, ns);
    sink.u16(kArCount, ar);
    if (response) sink.u32(kReplyCode, flags & 0x0f);
    if (sink.wants(kResponseTime) || !response) responseTime(s, id, response, now, sink);

    char name[kMaxName + 1];
    size_t nameLen = 0;
    bool ok = true;
    bool txtQuestions = true;  // TXT strings are read only where every question asks for TXT
    for (unsigned i = 0; i < qd && i < kMaxRecords && ok; ++i) {
        ok = readDnsName(r, name, nameLen);
        uint16_t type = r.be16();
        r.be16();  // class
        ok = ok && r.ok();
        if (!ok) break;
        sink.bytes(kQuery, name, nameLen);
        sink.u32(kQueryType, type);
        txtQuestions = txtQuestions && type == 16;
        uint8_t addr[16];
        bool v6 = false;
        // The response repeats the question: its address is the query's, reported once.
        if (!response && type == 12 && reverseAddress(name, nameLen, addr, v6))
            sink.bytes(v6 ? kReverseAddr6 : kReverseAddr, addr, v6 ? 16 : 4);
    }
    for (unsigned i = 0; i < an && i < kMaxRecords && ok; ++i) {
        ok = readDnsName(r, name, nameLen);
        uint16_t type = r.be16(), klass = r.be16();
        uint32_t ttl = r.be32();
        uint16_t rdlen = r.be16();
        const uint8_t* rdata = r.take(rdlen);
        ok = ok && r.ok();
        if (!ok) break;
        sink.bytes(kHost, name, nameLen);
        sink.u16(kHostType, type);
        sink.u16(kAnswerClass, klass);
        sink.u32(kTtl, ttl);
        if (type == 1 && rdlen == 4) {
            sink.bytes(kHostAddr, rdata, 4);
        } else if (type == 28 && rdlen == 16) {
            sink.bytes(kHostAddr6, rdata, 16);
        } else if (type == 16) {
            // Character-strings: a length byte, then that many bytes; one cut short ends the record.
            Reader txt(rdata, rdlen);
            while (response && txtQuestions && txt.remaining() && sink.wants(kTxtValue)) {
                uint8_t n = txt.u8();
                const uint8_t* text = txt.take(n);
                if (!text) break;
                sink.bytes(kTxtValue, text, n);
            }
        } else {
            size_t skip = type == 15 ? 2 : type == 33 ? 6 : 0;  // MX preference; SRV priority, weight, port
            bool named = type == 2 || type == 5 || type == 12 || type == 39 || type == 15 || type == 33;
            if (named && rdlen >= skip) {
                // The target may point back into the message: read it in the message's frame.
                Reader target(msg, size);
                char tname[kMaxName + 1];
                size_t tlen = 0;
                if (target.seek(static_cast<size_t>(rdata - msg) + skip) &&
                    readDnsName(target, tname, tlen) &&
                    target.pos() <= static_cast<size_t>(rdata - msg) + rdlen)
                    sink.bytes(kName, tname, tlen);
            }
        }
    }
    if (!ok) sink.malformed();
    sink.end();
}

// Plausible DNS header and first question: enough to tell DNS from other traffic.
ProbeVerdict probeMessage(Reader r, size_t announced) {
    size_t size = r.size();
    r.be16();
    uint16_t flags = r.be16(), qd = r.be16(), an = r.be16(), ns = r.be16(), ar = r.be16();
    if (!r.ok()) return announced > size ? ProbeVerdict::more : ProbeVerdict::no;
    unsigned opcode = flags >> 11 & 0xf;
    if (opcode > 6 || (flags & 0x0040) || qd == 0 || qd > 16) return ProbeVerdict::no;
    if (an > 1024 || ns > 1024 || ar > 1024) return ProbeVerdict::no;
    char name[kMaxName + 1];
    size_t len = 0;
    bool nameOk = readDnsName(r, name, len);
    r.be16();
    uint16_t klass = r.be16();
    if (!nameOk || !r.ok()) return announced > size ? ProbeVerdict::more : ProbeVerdict::no;
    klass &= 0x7fff;  // mDNS unicast-response bit
    bool classOk = klass == 1 || klass == 3 || klass == 4 || klass == 254 || klass == 255;
    return classOk ? ProbeVerdict::yes : ProbeVerdict::no;
}

ProbeVerdict probe(const Packet& p) {
    Reader r = p.reader();
    if (!p.tcp) return probeMessage(r, p.size);
    size_t announced = r.be16();
    if (!r.ok()) return ProbeVerdict::more;
    if (announced < kHeader) return ProbeVerdict::no;
    return probeMessage(r.window(announced), announced);
}

DissectStatus dissect(void* state, const Packet& p, AttrSink& sink) {
    auto& s = *static_cast<DnsState*>(state);
    if (!p.tcp) {
        dissectMessage(s, p.data, p.size, p.time, sink);
        return DissectStatus::more;
    }
    FeedStatus fed = s.tcp[p.fromClient ? 0 : 1].feed(p.data, p.size, sink, [&](const uint8_t* m, size_t n) {
        dissectMessage(s, m + kTcpLength, n - kTcpLength, p.time, sink);
    });
    return fed == FeedStatus::bad ? DissectStatus::giveUp : DissectStatus::more;
}

// No mark tells where the next message starts after a hole: that direction is no longer read, and
// the flow is given up once neither is.
DissectStatus gap(void* state, bool fromClient, size_t, AttrSink& sink) {
    auto& s = *static_cast<DnsState*>(state);
    s.tcp[fromClient ? 0 : 1].gap(sink);
    return s.tcp[0].lost() && s.tcp[1].lost() ? DissectStatus::giveUp : DissectStatus::more;
}

// A message the flow's end cut short is counted.
void finish(void* state, AttrSink& sink) {
    for (const auto& direction : static_cast<DnsState*>(state)->tcp)
        if (direction.pending()) sink.malformed();
}

}  // namespace

ProtocolDef definition() {
    return {.id = kProtocol,
            .name = "dns",
            .transports = kTcp | kUdp,
            .ports = {53, 5353, 5355},
            .probe = probe,
            .stateSize = sizeof(DnsState),
            .init = init,
            .dissect = dissect,
            .release = release,
            .gap = gap,
            .finish = finish};
}

}  // namespace dpi::dns
