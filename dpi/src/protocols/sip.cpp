// SIP over UDP (one message per datagram) and TCP (messages framed by their Content-Length,
// several per segment or split over segments). Headers in long or compact form, folded lines
// joined; an SDP body gives its connection address and media descriptions. The dissector follows
// the calls of the flow (INVITE, provisional and final replies, ACK, BYE, CANCEL), at most
// kMaxCalls at a time, and reports each call once it ends; calls still open at the flow's end end
// with "TIMEOUT", and so does a call gone silent for longer than a live one would (its end was
// not seen) when a new call needs its place. The media endpoints an SDP body announces go to the
// media table, so that the call's RTP and RTCP flows are known from their first datagram.
//
// OPTIONS is an HTTP method too, so a request is only SIP once its first line names the version.
#include "media_table.hpp"
#include "probe_text.hpp"

#include <dpi/ids/sip.hpp>
#include <dpi/protocol.hpp>
#include <dpi/stream.hpp>

#include <arpa/inet.h>
#include <strings.h>

#include <cstring>
#include <iterator>
#include <new>
#include <string_view>

namespace dpi::sip {

using namespace ids::sip;

namespace {

ProbeVerdict probe(const Packet& p) {
    ProbeVerdict status = probe_text::startsWithAny(p, {"SIP/2.0 "});
    if (status != ProbeVerdict::no) return status;
    ProbeVerdict method = probe_text::startsWithAny(
        p, {"INVITE ", "REGISTER ", "OPTIONS ", "ACK ", "BYE ", "CANCEL ", "SUBSCRIBE ", "NOTIFY ",
            "MESSAGE ", "INFO ", "PRACK ", "UPDATE ", "REFER ", "PUBLISH "});
    if (method != ProbeVerdict::yes) return method;
    long line = probe_text::lineLength(p);
    if (line < 0) return p.size < probe_text::kLineLimit ? ProbeVerdict::more : ProbeVerdict::no;
    static const char kVersion[] = " SIP/2.0";
    size_t k = sizeof kVersion - 1, n = static_cast<size_t>(line);
    if (n <= k) return ProbeVerdict::no;
    Reader end = p.reader();
    end.skip(n - k);
    return end.window(k).startsWith(kVersion) ? ProbeVerdict::yes : ProbeVerdict::no;
}

constexpr size_t kMaxHeaders = 16 * 1024;    // the header block of one message
constexpr uint32_t kMaxMessage = 64 * 1024;  // headers and body, TCP
constexpr size_t kMaxHeaderLine = 4096;      // one header after folding
constexpr int kMaxHeaderCount = 128;
constexpr unsigned kMaxCalls = 8;  // open calls per flow; more are counted and not followed
// Silence after which a call whose end was not seen gives its place to a new one: an unanswered
// INVITE is over after 3 minutes (RFC 3261 timer C); an answered call without session timers
// sends nothing until its BYE, so it is left an hour.
constexpr int64_t kRingingIdleUs = int64_t{180} * 1000000, kAnsweredIdleUs = int64_t{3600} * 1000000;
constexpr unsigned kMaxMedia = 8;     // media descriptions per SDP body
constexpr unsigned kMaxFormats = 16;  // formats per media description
constexpr size_t kMaxText = 256;      // call ids, URIs and media text kept for a call

using sv = std::string_view;

sv trim(sv s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
    return s;
}

bool iequals(sv a, const char* b) {
    return a.size() == std::strlen(b) && strncasecmp(a.data(), b, a.size()) == 0;
}

// A short text kept in the call state, cut at its bound.
struct Text {
    char bytes[kMaxText];
    uint16_t size = 0;
    void set(sv s) {
        size = static_cast<uint16_t>(s.size() < kMaxText ? s.size() : kMaxText);
        if (size) std::memcpy(bytes, s.data(), size);
    }
    sv view() const { return {bytes, size}; }
    bool operator==(sv s) const { return view() == s; }
};

struct MediaEnd {
    bool known = false, v6 = false;
    uint8_t addr[16] = {};
    uint16_t port = 0;
};

struct Call {
    bool used = false, answered = false;
    bool fromClient = true;  // the INVITE's direction
    Text id, caller, callee, mediaType, mediaProto, mediaFormat;
    int64_t start = 0, last = 0, setupDelay = -1, answerDelay = -1;
    MediaEnd offer, answer;
};

// What a message's SDP body says, bounded.
struct Media {
    sv type, proto, formats[kMaxFormats];
    unsigned formatCount = 0;
    uint16_t port = 0;
    sv addr;  // media-level c= address, text
    bool v6 = false;
    const char* attrs = nullptr;  // the a= lines of this description
    size_t attrsSize = 0;
};

// Room for the unfolded values of one message's headers.
struct FoldBuffer {
    char bytes[kMaxHeaders];
    size_t used = 0;
};

struct SipState {
    StreamBuffer tcp[2] = {StreamBuffer{kMaxMessage}, StreamBuffer{kMaxMessage}};
    bool lost[2] = {false, false};
    Call calls[kMaxCalls];
    FoldBuffer fold;
};

void init(void* state) { new (state) SipState; }
void release(void* state) { static_cast<SipState*>(state)->~SipState(); }

void text(AttrSink& sink, int id, sv s, unsigned flags = 0) {
    if (!s.empty() && sink.wants(id)) sink.add(id, s.data(), static_cast<uint32_t>(s.size()), flags);
}

void span(AttrSink& sink, int id, int64_t us, unsigned flags) {
    if (us < 0) return;
    int64_t v[2] = {us / 1000000, us % 1000000};
    sink.add(id, v, sizeof v, flags);
}

// "Name" <sip:user@host;...>;tag=x -> the URI, the display name and the tag.
struct NameAddr {
    sv uri, display, tag, user, host;
};
NameAddr nameAddr(sv v) {
    NameAddr out;
    size_t lt = v.find('<'), gt = v.find('>');
    sv params;
    if (lt != sv::npos && gt != sv::npos && gt > lt) {
        out.uri = v.substr(lt + 1, gt - lt - 1);
        out.display = trim(v.substr(0, lt));
        if (out.display.size() >= 2 && out.display.front() == '"' && out.display.back() == '"')
            out.display = out.display.substr(1, out.display.size() - 2);
        params = v.substr(gt + 1);
    } else {
        size_t semi = v.find(';');
        out.uri = trim(v.substr(0, semi));
        params = semi == sv::npos ? sv() : v.substr(semi);
    }
    for (size_t at = params.find(";tag="); at != sv::npos;) {
        sv t = params.substr(at + 5);
        out.tag = t.substr(0, t.find_first_of(";, \t"));
        break;
    }
    sv u = out.uri;
    size_t colon = u.find(':');
    if (colon != sv::npos) u = u.substr(colon + 1);
    size_t at = u.find('@');
    if (at != sv::npos) {
        out.user = u.substr(0, at);
        u = u.substr(at + 1);
    }
    out.host = u.substr(0, u.find_first_of(";:>?"));
    return out;
}

// The full name of a header given in long or compact form (RFC 3261 7.3.3), lower-case input.
sv headerName(sv name) {
    if (name.size() == 1) {
        switch (name[0] | 0x20) {
            case 'i':
                return "call-id";
            case 'f':
                return "from";
            case 't':
                return "to";
            case 'm':
                return "contact";
            case 'v':
                return "via";
            case 'l':
                return "content-length";
            case 'c':
                return "content-type";
            case 's':
                return "subject";
            default:
                return name;
        }
    }
    return name;
}

struct Message {
    bool request = false;
    sv method, uri, reason;
    unsigned code = 0;
    sv callId, from, to, cseq, contentType, userAgent, server;
    long contentLength = -1;
    sv body;
    // The other headers with an attribute of their own, in the message's order.
    struct Header {
        int id;
        sv value;
    } others[32];
    unsigned otherCount = 0;
};

// Headers reported as they stand.
int plainHeader(sv name) {
    static const struct {
        const char* name;
        int id;
    } kPlain[] = {{"via", kVia},
                  {"contact", kContact},
                  {"subject", kSubject},
                  {"date", kDate},
                  {"record-route", kRecordRoute},
                  {"p-asserted-identity", kPAssertedId},
                  {"remote-party-id", kRemotePartyId},
                  {"alert-info", kAlertInfo},
                  {"call-info", kCallInfo},
                  {"accept-language", kAcceptLanguage},
                  {"www-authenticate", kWwwAuthenticate}};
    for (const auto& h : kPlain)
        if (iequals(name, h.name)) return h.id;
    return 0;
}

bool parseAddr(sv text, bool v6, uint8_t* out) {
    char buf[64];
    if (text.empty() || text.size() >= sizeof buf) return false;
    std::memcpy(buf, text.data(), text.size());
    buf[text.size()] = 0;
    return inet_pton(v6 ? AF_INET6 : AF_INET, buf, out) == 1;
}

unsigned number(sv s) {  // a decimal below 65536, or 65536
    unsigned n = s.empty() ? 65536 : 0;
    for (char ch : s) n = ch >= '0' && ch <= '9' && n < 65536 ? n * 10 + unsigned(ch - '0') : 65536;
    return n < 65536 ? n : 65536;
}

// The endpoints of an RTP description: RTP on its port, with the encodings of its dynamic payload
// types (a=rtpmap:<type> <name>/<rate>), and RTCP on a=rtcp (RFC 3605) or the next port, none when
// RTCP shares the RTP port (a=rtcp-mux, RFC 5761).
void announce(const Media& m, const uint8_t* addr, bool v6, int64_t now, AttrSink& sink) {
    if (m.port == 0 || m.proto.find("RTP/") == sv::npos) return;  // refused, or not RTP (T.38, ...)
    media::PayloadMap maps[media::kMaxMaps];
    unsigned mapCount = 0;
    unsigned rtcp = m.port < 65535 ? m.port + 1u : 0;
    bool mux = false;
    sv attrs(m.attrs ? m.attrs : "", m.attrsSize);
    for (size_t pos = 0; pos < attrs.size();) {
        size_t nl = attrs.find('\n', pos);
        sv line = trim(attrs.substr(pos, nl == sv::npos ? sv::npos : nl - pos));
        pos = nl == sv::npos ? attrs.size() : nl + 1;
        if (line == "a=rtcp-mux") mux = true;
        if (line.substr(0, 7) == "a=rtcp:") {
            unsigned port =
                number(line.substr(7, line.find(' ') == sv::npos ? sv::npos : line.find(' ') - 7));
            rtcp = port < 65536 ? port : 0;
        }
        if (line.substr(0, 9) == "a=rtpmap:" && mapCount < media::kMaxMaps) {
            sv rest = line.substr(9);
            size_t sp = rest.find(' '), slash = rest.find('/');
            unsigned type = number(rest.substr(0, sp));
            if (sp == sv::npos || slash == sv::npos || slash < sp || type < 96 || type > 127) continue;
            sv name = rest.substr(sp + 1, slash - sp - 1), rate = rest.substr(slash + 1);
            uint32_t clock = 0;
            for (char ch : rate.substr(0, rate.find('/'))) {
                if (ch < '0' || ch > '9' || clock >= 10000000) {
                    clock = 0;
                    break;
                }
                clock = clock * 10 + uint32_t(ch - '0');
            }
            if (clock == 0 || name.empty()) continue;
            media::PayloadMap& map = maps[mapCount++];
            map.type = static_cast<uint8_t>(type);
            map.clockRate = clock;
            std::memcpy(map.name, name.data(),
                        name.size() < sizeof map.name ? name.size() : sizeof map.name - 1);
        }
    }
    // A live endpoint pushed out of the full table is state past its bound: counted here.
    if (media::learn(addr, v6, m.port, media::Kind::rtp, now, maps, mapCount)) sink.malformed();
    if (rtcp && !mux && media::learn(addr, v6, static_cast<uint16_t>(rtcp), media::Kind::rtcp, now))
        sink.malformed();
}

// An SDP body (RFC 4566): the session's connection and each media description, reported as the
// message's attributes; the first description's port and connection go to the call.
void dissectSdp(sv body, AttrSink& sink, MediaEnd* end, Call* call, int64_t now) {
    Media media[kMaxMedia];
    unsigned count = 0;
    sv sessionAddr;
    bool sessionV6 = false;
    for (size_t pos = 0; pos < body.size();) {
        size_t nl = body.find('\n', pos);
        sv line = trim(body.substr(pos, nl == sv::npos ? sv::npos : nl - pos));
        size_t next = nl == sv::npos ? body.size() : nl + 1;
        if (line.size() >= 2 && line[1] == '=') {
            sv value = line.substr(2);
            Media* m = count ? &media[count - 1] : nullptr;
            if (line[0] == 'c') {  // c=IN IP4 192.0.2.1
                size_t a = value.find(' '), b = a == sv::npos ? sv::npos : value.find(' ', a + 1);
                if (b != sv::npos) {
                    sv net = value.substr(0, a), type = value.substr(a + 1, b - a - 1);
                    sv addr = value.substr(b + 1);
                    addr = addr.substr(0, addr.find('/'));
                    bool v6 = iequals(type, "IP6");
                    if (m) {
                        m->addr = addr, m->v6 = v6;
                    } else {
                        sessionAddr = addr, sessionV6 = v6;
                        text(sink, kConnectionInfoNetType, net);
                        text(sink, kConnectionInfoAddrType, type);
                        uint8_t raw[16];
                        if (parseAddr(addr, v6, raw))
                            sink.add(v6 ? kConnectionInfoAddrV6 : kConnectionInfoAddr, raw, v6 ? 16 : 4);
                    }
                }
            } else if (line[0] == 'm') {  // m=audio 49170 RTP/AVP 0 8
                if (count == kMaxMedia) {
                    sink.malformed();
                    break;
                }
                Media& n = media[count++];
                size_t a = value.find(' ');
                n.type = value.substr(0, a);
                sv rest = a == sv::npos ? sv() : value.substr(a + 1);
                size_t b = rest.find(' ');
                sv port = rest.substr(0, b);
                unsigned p = 0;
                for (char ch : port.substr(0, port.find('/')))
                    p = ch >= '0' && ch <= '9' && p < 65536 ? p * 10 + unsigned(ch - '0') : 65536;
                n.port = p < 65536 ? static_cast<uint16_t>(p) : 0;
                rest = b == sv::npos ? sv() : rest.substr(b + 1);
                size_t c = rest.find(' ');
                n.proto = rest.substr(0, c);
                rest = c == sv::npos ? sv() : rest.substr(c + 1);
                while (!rest.empty() && n.formatCount < kMaxFormats) {
                    size_t d = rest.find(' ');
                    sv f = rest.substr(0, d);
                    if (!f.empty()) n.formats[n.formatCount++] = f;
                    rest = d == sv::npos ? sv() : rest.substr(d + 1);
                }
                n.attrs = body.data() + next;
            } else if (line[0] == 'a' && m) {
                m->attrsSize = static_cast<size_t>(body.data() + next - m->attrs);
            }
        }
        pos = next;
    }
    for (unsigned i = 0; i < count; ++i) {
        const Media& m = media[i];
        sv addr = m.addr.empty() ? sessionAddr : m.addr;
        bool v6 = m.addr.empty() ? sessionV6 : m.v6;
        uint8_t raw[16];
        bool known = parseAddr(addr, v6, raw);
        if (known) announce(m, raw, v6, now, sink);
        if (i == 0 && end) {
            end->known = known, end->v6 = v6, end->port = m.port;
            if (known) std::memcpy(end->addr, raw, 16);
            if (call && call->mediaType.size == 0) {
                call->mediaType.set(m.type);
                call->mediaProto.set(m.proto);
                call->mediaFormat.set(m.formatCount ? m.formats[0] : sv());
            }
        }
        sink.add(kMedia, nullptr, 0);
        sink.add(kMediaAttrPort, &m.port, 2);
        if (known && !v6) sink.add(kMediaAttrAddr, raw, 4);
        if (v6) text(sink, kMediaAttrAddrV6, addr);
        sv attrs(m.attrs ? m.attrs : "", m.attrsSize);
        for (unsigned f = 0; f < m.formatCount; ++f) {
            int32_t type = 0;
            bool number = !m.formats[f].empty();
            for (char ch : m.formats[f])
                number = number && ch >= '0' && ch <= '9' && type < 1000
                             ? (type = type * 10 + (ch - '0'), true)
                             : false;
            if (number) sink.add(kMediaAttrType, &type, 4);
            // a=rtpmap:<format> <encoding>/<rate>[/<channels>]
            for (size_t pos = 0; pos < attrs.size();) {
                size_t nl = attrs.find('\n', pos);
                sv line = trim(attrs.substr(pos, nl == sv::npos ? sv::npos : nl - pos));
                pos = nl == sv::npos ? attrs.size() : nl + 1;
                if (line.substr(0, 9) != "a=rtpmap:") continue;
                sv rest = line.substr(9);
                size_t sp = rest.find(' ');
                if (sp == sv::npos || rest.substr(0, sp) != m.formats[f]) continue;
                sv map = rest.substr(sp + 1);
                size_t s1 = map.find('/');
                text(sink, kMediaAttrEncoding, map.substr(0, s1));
                if (s1 != sv::npos) {
                    sv rate = map.substr(s1 + 1);
                    size_t s2 = rate.find('/');
                    text(sink, kMediaAttrRate, rate.substr(0, s2));
                    if (s2 != sv::npos) text(sink, kMediaAttrChannel, rate.substr(s2 + 1));
                }
                break;
            }
        }
        for (size_t pos = 0; pos < attrs.size();) {
            size_t nl = attrs.find('\n', pos);
            sv line = trim(attrs.substr(pos, nl == sv::npos ? sv::npos : nl - pos));
            pos = nl == sv::npos ? attrs.size() : nl + 1;
            if (line.size() > 2 && line.substr(0, 2) == "a=" && line.substr(0, 9) != "a=rtpmap:")
                text(sink, kMediaAttrValue, line.substr(2));
        }
    }
}

Call* findCall(SipState& s, sv id) {
    for (Call& c : s.calls)
        if (c.used && c.id == id) return &c;
    return nullptr;
}

void reportCall(Call& c, sv status, AttrSink& sink) {
    unsigned flags = QMDPI_AFLAG_OWN_DIR | (c.fromClient ? QMDPI_AFLAG_DIR_HINT : 0u);
    text(sink, kCallId, c.id.view(), flags);
    text(sink, kCaller, c.caller.view(), flags);
    text(sink, kCallee, c.callee.view(), flags);
    int64_t start[2] = {c.start / 1000000, c.start % 1000000};
    sink.add(kStartTime, start, sizeof start, flags);
    auto endPoint = [&](const MediaEnd& e, int v4, int v6, int port) {
        if (!e.known) return;
        sink.add(e.v6 ? v6 : v4, e.addr, e.v6 ? 16 : 4, flags);
        sink.add(port, &e.port, 2, flags);
    };
    endPoint(c.offer, kCallerAddr, kCallerAddrV6, kCallerPort);
    endPoint(c.answer, kCalleeAddr, kCalleeAddrV6, kCalleePort);
    text(sink, kMediaType, c.mediaType.view(), flags);
    text(sink, kMediaProto, c.mediaProto.view(), flags);
    text(sink, kMediaFormat, c.mediaFormat.view(), flags);
    if (c.offer.known) sink.add(kDataPort, &c.offer.port, 2, flags);
    span(sink, kSetupDelay, c.setupDelay, flags);
    span(sink, kTimeBeforeSpk, c.answerDelay, flags);
    if (c.answered) span(sink, kCallDuration, c.last - (c.start + c.answerDelay), flags);
    span(sink, kSessionDuration, c.last - c.start, flags);
    text(sink, kEndStatus, status, flags);
    sink.add(kCall, nullptr, 0, QMDPI_AFLAG_END | flags);
    c.used = false;
}

// A new call and no free place: the call silent the longest ends with "TIMEOUT" if it is stale.
void endStaleCall(SipState& s, int64_t now, AttrSink& sink) {
    Call* stale = nullptr;
    for (Call& c : s.calls) {
        if (!c.used) return;
        if (now - c.last > (c.answered ? kAnsweredIdleUs : kRingingIdleUs) &&
            (!stale || c.last < stale->last))
            stale = &c;
    }
    if (stale) reportCall(*stale, "TIMEOUT", sink);
}

// One whole message: its attributes, then what it does to its call.
void dissectMessage(SipState& s, const Message& m, bool fromClient, const timeval& time, AttrSink& sink) {
    if (m.request && m.method == "INVITE" && !m.callId.empty() && !findCall(s, m.callId))
        endStaleCall(s, packetMicros(time), sink);
    if (m.request) {
        text(sink, kMethod, m.method);
        text(sink, kUri, m.uri);
        text(sink, kUserId, nameAddr(m.uri).user);
    } else {
        sink.u32(kReplyCode, m.code);
        text(sink, kReason, m.reason);
    }
    NameAddr from = nameAddr(m.from), to = nameAddr(m.to);
    text(sink, kFrom, m.from);
    text(sink, kCallerNickname, from.display);
    text(sink, kFromTag, from.tag);
    text(sink, kCallerDomain, from.host);
    text(sink, kTo, m.to);
    text(sink, kCalleeNickname, to.display);
    text(sink, kToTag, to.tag);
    text(sink, kCalleeDomain, to.host);
    text(sink, kRequestCallId, m.callId);
    text(sink, kCseq, m.cseq);
    text(sink, kUserAgent, m.userAgent);
    text(sink, kServerAgent, m.server);
    text(sink, kMimeType, m.contentType);
    for (unsigned i = 0; i < m.otherCount; ++i) text(sink, m.others[i].id, m.others[i].value);
    sv cseqMethod = trim(m.cseq.substr(m.cseq.find(' ') == sv::npos ? m.cseq.size() : m.cseq.find(' ')));
    int64_t now = packetMicros(time);
    Call* call = m.callId.empty() ? nullptr : findCall(s, m.callId);
    if (m.request && m.method == "INVITE" && !call && !m.callId.empty()) {
        for (Call& c : s.calls)
            if (!c.used) {
                call = &c;
                break;
            }
        if (!call) {
            sink.malformed();  // past the bound: the call is not followed
        } else {
            *call = Call{};
            call->used = true;
            call->fromClient = fromClient;
            call->id.set(m.callId);
            call->caller.set(from.uri);
            call->callee.set(to.uri);
            call->start = call->last = now;
        }
    }
    if (call) {
        call->last = now;
        // The agents of the call's two sides, as each message of the INVITE transaction names them.
        if (m.request && m.method == "INVITE") {
            text(sink, kCallerUserAgent, m.userAgent);
            text(sink, kCallerServerAgent, m.server);
        } else if (!m.request && cseqMethod == "INVITE") {
            text(sink, kCalleeUserAgent, m.userAgent);
            text(sink, kCalleeServerAgent, m.server);
        }
    }
    bool sdp =
        !m.body.empty() && iequals(trim(m.contentType.substr(0, m.contentType.find(';'))), "application/sdp");
    if (sdp) {
        MediaEnd* end = nullptr;
        if (call && m.request && m.method == "INVITE" && !call->offer.known) end = &call->offer;
        if (call && !m.request && cseqMethod == "INVITE" && m.code / 100 == 2) end = &call->answer;
        dissectSdp(m.body, sink, end, call, now);
    }
    sink.end();
    if (!call) return;
    if (m.request) {
        if (m.method == "BYE")
            reportCall(*call, "BYE", sink);
        else if (m.method == "CANCEL")
            reportCall(*call, "CANCEL", sink);
        return;
    }
    if (cseqMethod != "INVITE") return;
    if ((m.code == 180 || m.code == 183 || m.code / 100 == 2) && call->setupDelay < 0)
        call->setupDelay = now - call->start;
    if (m.code / 100 == 2 && !call->answered) {
        call->answered = true;
        call->answerDelay = now - call->start;
    } else if (m.code >= 300 && !call->answered) {
        char status[4] = {char('0' + m.code / 100 % 10), char('0' + m.code / 10 % 10),
                          char('0' + m.code % 10), 0};
        reportCall(*call, sv(status, 3), sink);
    }
}

// Header block then body. For TCP the body is Content-Length bytes (waited for); in a datagram
// it is the rest, cut to Content-Length when that is shorter.
sv unfold(sv value, FoldBuffer& fold) {
    char* out = fold.bytes + fold.used;
    size_t n = 0;
    for (size_t i = 0; i < value.size() && fold.used + n < sizeof fold.bytes;) {
        if (value[i] == '\r' || value[i] == '\n') {
            while (n && (out[n - 1] == ' ' || out[n - 1] == '\t')) --n;
            while (i < value.size() &&
                   (value[i] == '\r' || value[i] == '\n' || value[i] == ' ' || value[i] == '\t'))
                ++i;
            out[n++] = ' ';
            continue;
        }
        out[n++] = value[i++];
    }
    fold.used += n;
    return {out, n};
}

Parsed parseMessage(Reader& r, bool tcp, Message& m, size_t& headSize, FoldBuffer& fold) {
    fold.used = 0;
    const auto* start = reinterpret_cast<const char*>(r.data() + r.pos());
    sv all(start, r.remaining());
    size_t endHead = all.find("\r\n\r\n"), sepLen = 4;
    size_t lfOnly = all.find("\n\n");
    if (lfOnly != sv::npos && (endHead == sv::npos || lfOnly < endHead)) endHead = lfOnly, sepLen = 2;
    if (endHead == sv::npos) {
        if (all.size() >= kMaxHeaders || !tcp) return Parsed::bad;
        r.skip(r.remaining());
        r.take(kMaxHeaders + 4 - all.size());  // at most this much more ends the header block
        return Parsed::more;
    }
    if (endHead > kMaxHeaders) return Parsed::bad;
    sv head = all.substr(0, endHead);
    headSize = endHead + sepLen;
    size_t eol = head.find('\n');
    sv first = trim(head.substr(0, eol));
    if (first.substr(0, 8) == "SIP/2.0 ") {
        sv rest = first.substr(8);
        if (rest.size() < 3) return Parsed::bad;
        m.code = 0;
        for (int i = 0; i < 3; ++i) {
            if (rest[i] < '0' || rest[i] > '9') return Parsed::bad;
            m.code = m.code * 10 + unsigned(rest[i] - '0');
        }
        m.reason = trim(rest.substr(3));
    } else {
        size_t a = first.find(' '), b = first.rfind(' ');
        if (a == sv::npos || b <= a || first.substr(b + 1) != "SIP/2.0") return Parsed::bad;
        m.request = true;
        m.method = first.substr(0, a);
        m.uri = first.substr(a + 1, b - a - 1);
    }
    // Headers; a line starting with a space or tab continues the one before (folding): the line
    // break and the whitespace around it stand for one space, in the message's unfolding buffer.
    int headers = 0;
    for (size_t pos = eol == sv::npos ? head.size() : eol + 1;
         pos < head.size() && headers < kMaxHeaderCount;) {
        size_t nl = head.find('\n', pos);
        size_t lineEnd = nl == sv::npos ? head.size() : nl;
        // Join continuation lines into one logical header.
        size_t next = nl == sv::npos ? head.size() : nl + 1;
        while (next < head.size() && (head[next] == ' ' || head[next] == '\t')) {
            size_t more = head.find('\n', next);
            lineEnd = more == sv::npos ? head.size() : more;
            next = more == sv::npos ? head.size() : more + 1;
        }
        sv line = head.substr(pos, lineEnd - pos);
        pos = next;
        ++headers;
        if (line.size() > kMaxHeaderLine) continue;
        size_t colon = line.find(':');
        if (colon == sv::npos) continue;
        sv name = headerName(trim(line.substr(0, colon)));
        sv value = trim(line.substr(colon + 1));
        if (value.find('\n') != sv::npos) value = unfold(value, fold);
        if (iequals(name, "call-id"))
            m.callId = value;
        else if (iequals(name, "from"))
            m.from = value;
        else if (iequals(name, "to"))
            m.to = value;
        else if (iequals(name, "cseq"))
            m.cseq = value;
        else if (iequals(name, "content-type"))
            m.contentType = value;
        else if (iequals(name, "user-agent"))
            m.userAgent = value;
        else if (iequals(name, "server"))
            m.server = value;
        else if (int id = plainHeader(name); id && m.otherCount < std::size(m.others))
            m.others[m.otherCount++] = {id, value};
        else if (iequals(name, "content-length")) {
            long n = value.empty() ? -1 : 0;
            for (char ch : value) {
                if (ch < '0' || ch > '9' || n > long{kMaxMessage}) {
                    n = -1;
                    break;
                }
                n = n * 10 + (ch - '0');
            }
            if (n < 0) return Parsed::bad;
            m.contentLength = n;
        }
    }
    size_t available = all.size() - headSize;
    size_t body = m.contentLength >= 0 ? static_cast<size_t>(m.contentLength) : (tcp ? 0 : available);
    if (tcp && headSize + body > kMaxMessage) return Parsed::bad;
    if (body > available) {
        if (!tcp)
            body = available;  // a datagram cut short: what is there
        else {
            r.skip(r.remaining());
            r.take(headSize + body - all.size());
            return Parsed::more;
        }
    }
    m.body = all.substr(headSize, body);
    r.skip(headSize + body);
    return Parsed::message;
}

DissectStatus dissect(void* state, const Packet& p, AttrSink& sink) {
    auto& s = *static_cast<SipState*>(state);
    if (!p.tcp) {
        Reader r = p.reader();
        Message m;
        size_t head = 0;
        if (parseMessage(r, false, m, head, s.fold) != Parsed::message) {
            sink.malformed();
            return DissectStatus::more;
        }
        dissectMessage(s, m, p.fromClient, p.time, sink);
        return DissectStatus::more;
    }
    int dir = p.fromClient ? 0 : 1;
    if (s.lost[dir]) return DissectStatus::more;
    FeedStatus status = s.tcp[dir].feed(p.data, p.size, sink, [&](Reader& r) {
        // Blank lines between messages are keep-alives (RFC 5626).
        while (r.peek() == '\r' || r.peek() == '\n') r.skip(1);
        if (!r.remaining()) return Parsed::message;
        Message m;
        size_t head = 0;
        Parsed parsed = parseMessage(r, true, m, head, s.fold);
        if (parsed == Parsed::message) dissectMessage(s, m, p.fromClient, p.time, sink);
        return parsed;
    });
    if (status == FeedStatus::bad) {
        sink.malformed();
        s.lost[dir] = true;  // no way back to a message start in this direction
    }
    return s.lost[0] && s.lost[1] ? DissectStatus::giveUp : DissectStatus::more;
}

// Lost bytes: the direction's held message goes; its framing cannot be found again safely.
DissectStatus gap(void* state, bool fromClient, size_t, AttrSink& sink) {
    auto& s = *static_cast<SipState*>(state);
    int dir = fromClient ? 0 : 1;
    if (s.tcp[dir].held()) sink.malformed();
    s.tcp[dir].drop();
    s.lost[dir] = true;
    return s.lost[0] && s.lost[1] ? DissectStatus::giveUp : DissectStatus::more;
}

void finish(void* state, AttrSink& sink) {
    auto& s = *static_cast<SipState*>(state);
    for (auto& d : s.tcp)
        if (d.held()) sink.malformed();
    for (Call& c : s.calls)
        if (c.used) reportCall(c, "TIMEOUT", sink);
}

}  // namespace

ProtocolDef definition() {
    return {.id = kProtocol,
            .name = "sip",
            .transports = kTcp | kUdp,
            .ports = {5060, 5061},
            .probe = probe,
            .stateSize = sizeof(SipState),
            .init = init,
            .dissect = dissect,
            .release = release,
            .gap = gap,
            .finish = finish};
}

}  // namespace dpi::sip
