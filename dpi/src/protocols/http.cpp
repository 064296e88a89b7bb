// HTTP: classified from the request line or the status line (OPTIONS is SIP's too: that request
// is HTTP only once its line does not name SIP); each direction of the stream goes through dozi's
// captured-traffic parser, and each transaction is reported as the HTTP handler reads it.
//
// Per request: 1 (start), 36 (request line), 555 (method), 82 (target), 85 (path), 608 (version),
// the header pairs 34/35 with the values of the headers the handler keeps as attributes of their
// own (66 host, 626 user agent, 4 referer, 21 cookie, 27 content length, 532 date, 99..105, 78 and
// 15 the users of Basic credentials, 786..788 an NTLM authentication), then the body 530; a
// multipart body also as parts (37 start, 42/43 part headers, 40 file name, 39 bytes, 80 end).
// Per response: 1, 36 (status line), 22 (status), its headers, 11 (media type), 29 (file name of a
// Content-Disposition), the decoded body 530 and 80. The response's end is the transaction's:
// 617 in the client's direction, so the handler finishes it.
#include "probe_text.hpp"

#include <dpi/ids/http.hpp>
#include <dpi/ids/protocols.hpp>
#include <dpi/reader.hpp>

#include <dozi/algorithm.hpp>
#include <dozi/hash_map.hpp>
#include <dozi/http/content_decoder.hpp>
#include <dozi/http/parser.hpp>
#include <dozi/http/request.hpp>
#include <dozi/http/response.hpp>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cstring>
#include <deque>
#include <memory>
#include <new>
#include <string>
#include <string_view>

namespace dpi::http {

namespace {

ProbeVerdict options(const Packet& p) {
    long line = probe_text::lineLength(p);
    if (line < 0 && p.size < probe_text::kLineLimit) return ProbeVerdict::more;
    size_t n = line < 0 ? probe_text::kLineLimit : static_cast<size_t>(line);
    return probe_text::containsUpper(p.reader(), n, " SIP/") ? ProbeVerdict::no : ProbeVerdict::yes;
}

ProbeVerdict probe(const Packet& p) {
    static const char* const kStarts[] = {"GET ",   "POST ",    "HEAD ",  "PUT ",    "DELETE ",   "OPTIONS ",
                                          "PATCH ", "CONNECT ", "TRACE ", "HTTP/1.", "PROPFIND ", "MKCOL "};
    if (!p.size) return ProbeVerdict::more;
    bool prefixOfOne = false;
    for (const char* s : kStarts) {
        ProbeVerdict v = probe_text::startsWithAny(p, {s});
        if (v == ProbeVerdict::no) continue;
        if (v == ProbeVerdict::yes) return std::strcmp(s, "OPTIONS ") == 0 ? options(p) : ProbeVerdict::yes;
        prefixOfOne = true;
    }
    return prefixOfOne ? ProbeVerdict::more : ProbeVerdict::no;
}

}  // namespace

namespace {

using namespace ids::http;

// Decoded (gzip, deflate) bytes reported per message at most; the rest is not inflated.
constexpr size_t kMaxDecodedBody = 64u << 20;

// Requests whose responses have not been seen yet (pipelining); older ones are forgotten.
constexpr size_t kMaxPending = 32;
// Bytes of one part's header block, and of a boundary.
constexpr size_t kMaxPartHeaders = 8192;
constexpr size_t kMaxBoundary = 200;

std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = dozi::ascii_lower(c);
    return out;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// A parameter of a header value such as `form-data; name="a"; filename="b.txt"`.
std::string parameter(std::string_view value, std::string_view name) {
    size_t pos = 0;
    while ((pos = value.find(';', pos)) != std::string_view::npos) {
        std::string_view rest = trim(value.substr(++pos));
        if (rest.size() <= name.size() || lower(rest.substr(0, name.size())) != name ||
            rest[name.size()] != '=')
            continue;
        rest.remove_prefix(name.size() + 1);
        if (!rest.empty() && rest.front() == '"') {
            rest.remove_prefix(1);
            return std::string(rest.substr(0, rest.find('"')));
        }
        return std::string(trim(rest.substr(0, rest.find(';'))));
    }
    return std::string();
}

// Credentials are short: a longer value is not decoded.
constexpr size_t kMaxCredentials = 4096;

bool base64(std::string_view in, std::string& out) {
    return in.size() <= kMaxCredentials && dozi::algorithm::base64_decode(std::string(in), out);
}

// A string of an NTLM authenticate message: a security buffer (length, room, offset), UTF-16LE
// when the message says so (ASCII text only; other characters become '?').
std::string ntlmField(const std::string& msg, size_t at, bool unicode) {
    Reader r(reinterpret_cast<const uint8_t*>(msg.data()), msg.size());
    if (!r.seek(at)) return std::string();
    const uint8_t* f = r.take(8);
    if (!f) return std::string();
    const size_t len = f[0] | f[1] << 8;
    const size_t off = f[4] | f[5] << 8 | size_t{f[6]} << 16 | size_t{f[7]} << 24;
    if (!r.seek(off)) return std::string();
    const uint8_t* s = r.take(len);
    if (!s) return std::string();
    std::string out;
    if (!unicode) return std::string(reinterpret_cast<const char*>(s), len);
    for (size_t i = 0; i + 1 < len; i += 2) out += s[i + 1] || s[i] >= 0x80 ? '?' : static_cast<char>(s[i]);
    return out;
}

// Splits a multipart body into parts as its bytes pass, holding at most a delimiter's length
// between pieces (and a part's header block, bounded).
class Multipart {
public:
    // The body's first delimiter may open it without a line end before it: start as after one.
    explicit Multipart(const std::string& boundary) : m_delimiter("\r\n--" + boundary), m_buf("\r\n") {}

    void feed(std::string_view data, AttrSink& sink) {
        if (m_state == State::end) return;
        m_buf.append(data);
        size_t pos = 0;
        for (;;) {
            if (m_state == State::preamble || m_state == State::content) {
                const size_t at = m_buf.find(m_delimiter, pos);
                if (at == std::string::npos) {
                    const size_t safe =
                        m_buf.size() > m_delimiter.size() ? m_buf.size() - m_delimiter.size() : 0;
                    if (safe > pos) content(pos, safe, sink);
                    compact(std::max(pos, safe));
                    return;
                }
                content(pos, at, sink);
                if (m_state == State::content) sink.add(kFileEnd, nullptr, 0);
                pos = at + m_delimiter.size();
                m_state = State::delimiter;
            } else if (m_state == State::delimiter) {
                if (m_buf.size() - pos < 2) return compact(pos);
                if (m_buf.compare(pos, 2, "--") == 0) return stop();
                const size_t nl = m_buf.find('\n', pos);
                if (nl == std::string::npos) return m_buf.size() - pos > 256 ? stop() : compact(pos);
                pos = nl + 1;
                sink.add(kPartStart, nullptr, 0);
                m_header_bytes = 0;
                m_state = State::headers;
            } else if (m_state == State::headers) {
                const size_t nl = m_buf.find('\n', pos);
                const size_t len = (nl == std::string::npos ? m_buf.size() : nl + 1) - pos;
                if (m_header_bytes + len > kMaxPartHeaders) {
                    sink.malformed();  // a part header block without end: stop splitting
                    return stop();
                }
                if (nl == std::string::npos) return compact(pos);
                m_header_bytes += len;
                std::string_view line(m_buf.data() + pos, nl - pos);
                pos = nl + 1;
                if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
                if (line.empty()) {
                    m_state = State::content;
                    continue;
                }
                const size_t colon = line.find(':');
                if (colon == std::string_view::npos) continue;
                const std::string_view name = trim(line.substr(0, colon)),
                                       value = trim(line.substr(colon + 1));
                sink.bytes(kPartHeaderName, name.data(), name.size());
                sink.bytes(kPartHeaderValue, value.data(), value.size());
                if (lower(name) == "content-disposition") {
                    const std::string file = parameter(value, "filename");
                    if (!file.empty()) sink.bytes(kPartFilename, file.data(), file.size());
                }
            } else {
                return stop();
            }
        }
    }

private:
    enum class State { preamble, delimiter, headers, content, end };

    void content(size_t from, size_t to, AttrSink& sink) {
        if (m_state == State::content && to > from) sink.bytes(kPartContent, m_buf.data() + from, to - from);
    }
    void compact(size_t pos) { m_buf.erase(0, pos); }
    void stop() {
        m_state = State::end;
        m_buf.clear();
        m_buf.shrink_to_fit();
    }

    State m_state = State::preamble;
    std::string m_delimiter;
    std::string m_buf;
    size_t m_header_bytes = 0;
};

struct Direction {
    explicit Direction(bool request) : parser(request) {
        // Only what is reported: the start line as sent and the fields.
        parser.set_save_start_line(true);
        parser.set_fields_only(true);
        parser.set_max_content_length(0);
    }
    dozi::http::parser parser;
    bool started = false;  // attribute 1 and the header attributes were reported
    bool resync = false;   // lost framing: wait for a piece that starts a message
    bool dead = false;     // given up
    std::unique_ptr<dozi::http::content_decoder> decoder;
    std::unique_ptr<Multipart> multipart;
    bool file = false;   // body bytes were reported: the end of the body ends a file
    bool cut = false;    // the decoded body was cut or damaged (counted)
    size_t decoded = 0;  // decoded bytes reported
};

}  // namespace

struct HttpState {
    Direction request{true}, response{false};
    dozi::http::request req;
    dozi::http::response resp;
    std::deque<std::string> methods;  // of requests still waiting for their responses
    AttrSink* sink = nullptr;         // of the current call, for the body callbacks
    // Answered transactions whose end mark waits for the client's next data: the mark goes out in
    // the client's direction, where the handler ends transactions, and the data it comes with
    // belongs to the next one. The flow's last transaction ends with the flow.
    unsigned answered = 0;
};

namespace {

void reportBody(HttpState& s, Direction& d, std::string_view bytes) {
    AttrSink& sink = *s.sink;
    if (bytes.empty() || !sink.wants(kContent)) return;
    if (d.decoder) {
        // A body cut at the bound, or one that does not inflate, is counted once and inflated no
        // further: its digests cover what was reported.
        if (d.cut) return;
        d.decoder->write(bytes);
        std::string out = d.decoder->take_output();
        const size_t room = kMaxDecodedBody - d.decoded;
        const bool over = out.size() > room;
        if (over) out.resize(room);
        d.decoded += out.size();
        if (!out.empty()) sink.bytes(kContent, out.data(), out.size());
        if (over || d.decoder->truncated() || d.decoder->failed()) {
            d.cut = true;
            sink.malformed();
        }
    } else {
        sink.bytes(kContent, bytes.data(), bytes.size());
    }
    d.file = true;
    if (d.multipart) d.multipart->feed(bytes, sink);
}

void reportAuthorization(AttrSink& sink, std::string_view value, int userAttribute) {
    value = trim(value);
    std::string decoded;
    if (value.size() > 6 && lower(value.substr(0, 6)) == "basic ") {
        if (!base64(trim(value.substr(6)), decoded)) return;
        std::string_view user(decoded);
        user = user.substr(0, user.find(':'));
        sink.bytes(userAttribute, user.data(), user.size());
    } else if (value.size() > 5 && lower(value.substr(0, 5)) == "ntlm " && userAttribute == kAuthuser) {
        if (!base64(trim(value.substr(5)), decoded) || decoded.size() < 64 ||
            decoded.compare(0, 8, std::string("NTLMSSP\0", 8)) != 0 || decoded[8] != 3)
            return;
        const bool unicode = decoded[60] & 1;
        const std::string domain = ntlmField(decoded, 28, unicode), user = ntlmField(decoded, 36, unicode),
                          host = ntlmField(decoded, 44, unicode);
        sink.bytes(kNtlmDomain, domain.data(), domain.size());
        sink.bytes(kNtlmUser, user.data(), user.size());
        sink.bytes(kNtlmWorkstation, host.data(), host.size());
    }
}

// The headers the dissector reads: attributes of their own beside the name/value pair, the
// credentials, and those that say how the body is sent.
enum class Role { attribute, authorization, proxyAuthorization, length, type, disposition, encoding };

struct Named {
    std::string_view name;
    Role role;
    int attribute;
    int side;  // 0 both, 1 request, 2 response
};

constexpr Named kNamed[] = {
    {"host", Role::attribute, kHost, 1},
    {"user-agent", Role::attribute, kUserAgent, 1},
    {"referer", Role::attribute, kReferer, 1},
    {"cookie", Role::attribute, kCookie, 1},
    {"x-forwarded-for", Role::attribute, kForwardAddr, 1},
    {"date", Role::attribute, kDate, 0},
    {"pragma", Role::attribute, kPragma, 0},
    {"cache-control", Role::attribute, kCacheControl, 0},
    {"expires", Role::attribute, kExpires, 0},
    {"age", Role::attribute, kAge, 0},
    {"etag", Role::attribute, kEtag, 0},
    {"accept-language", Role::attribute, kAcceptLanguage, 0},
    {"content-language", Role::attribute, kContentLanguage, 0},
    {"authorization", Role::authorization, kAuthuser, 1},
    {"proxy-authorization", Role::proxyAuthorization, kProxyLogin, 1},
    {"content-length", Role::length, 0, 0},
    {"content-type", Role::type, 0, 0},
    {"content-disposition", Role::disposition, 0, 0},
    {"content-encoding", Role::encoding, 0, 0},
};

// The table by length of name: a header is compared only with the names of its length (most
// of a message's headers are none of these).
constexpr size_t kMaxNamed = 32;
constexpr auto kBySize = [] {
    std::array<Named, std::size(kNamed)> sorted{};
    size_t n = 0;
    for (size_t len = 0; len < kMaxNamed; ++len)
        for (const Named& h : kNamed)
            if (h.name.size() == len) sorted[n++] = h;
    return sorted;
}();
constexpr auto kSizeStart = [] {
    std::array<uint8_t, kMaxNamed + 1> start{};
    for (const Named& h : kNamed) ++start[h.name.size() + 1];
    for (size_t len = 1; len <= kMaxNamed; ++len) start[len] += start[len - 1];
    return start;
}();

const Named* named(std::string_view name) {
    if (name.size() >= kMaxNamed) return nullptr;
    const dozi::iequal_to same;
    for (size_t i = kSizeStart[name.size()]; i < kSizeStart[name.size() + 1]; ++i)
        if (same(name, kBySize[i].name)) return &kBySize[i];
    return nullptr;
}

// The first value of each header that frames the body, as the message's get_header gives it.
class Framing {
public:
    void keep(Role role, std::string_view value) {
        const size_t i = index(role);
        if (m_have[i]) return;
        m_have[i] = true;
        m_value[i] = value;
    }
    std::string_view operator[](Role role) const { return m_value[index(role)]; }

private:
    static size_t index(Role role) { return static_cast<size_t>(role) - static_cast<size_t>(Role::length); }
    std::string_view m_value[4];
    bool m_have[4] = {};
};

// The start line and headers, once the header block is complete.
void reportStart(HttpState& s, Direction& d, dozi::http::message& m) {
    if (d.started || !d.parser.is_header_done()) return;
    d.started = true;
    AttrSink& sink = *s.sink;
    const bool request = &d == &s.request;
    sink.add(kMessageStart, nullptr, 0);
    std::string_view raw(m.get_raw_headers());
    std::string_view line = raw.substr(0, raw.find('\n'));
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    sink.bytes(kFirstLine, line.data(), line.size());
    if (request) {
        const std::string& method = s.req.get_method();
        sink.bytes(kMethod, method.data(), method.size());
        // The target as sent: between the line's first and last blank.
        size_t a = line.find(' '), b = line.rfind(' ');
        std::string_view target = a != std::string_view::npos && b > a ? line.substr(a + 1, b - a - 1) : "";
        sink.bytes(kUri, target.data(), target.size());
        std::string_view stem = target.substr(0, target.find('?'));
        sink.bytes(kUriStem, stem.data(), stem.size());
        const std::string version = m.get_version_string();
        sink.bytes(kVersion, version.data(), version.size());
        if (s.methods.size() == kMaxPending) s.methods.pop_front();
        s.methods.push_back(method);
    } else {
        sink.u32(kStatus, s.resp.get_status_code());
    }
    Framing framing;
    for (const auto& [name, value] : m.get_headers()) {
        sink.bytes(kHeaderName, name.data(), name.size());
        sink.bytes(kHeaderValue, value.data(), value.size());
        const Named* h = named(name);
        if (!h) continue;
        switch (h->role) {
            case Role::attribute:
                if (h->side == 0 || (h->side == 1) == request)
                    sink.bytes(h->attribute, value.data(), value.size());
                break;
            case Role::authorization:
            case Role::proxyAuthorization:
                if (request) reportAuthorization(sink, value, h->attribute);
                break;
            default:
                framing.keep(h->role, value);
        }
    }
    // The length as announced (the parser's own is the body's as kept).
    const std::string_view announced = framing[Role::length];
    uint64_t length = 0;
    const char* end = announced.data() + announced.size();
    if (!announced.empty() && std::from_chars(announced.data(), end, length).ptr == end)
        sink.add(kContentLength, &length, sizeof length);
    const std::string_view type = framing[Role::type];
    if (!request && !type.empty()) {
        std::string media = lower(trim(type.substr(0, type.find(';'))));
        sink.bytes(kMimeType, media.data(), media.size());
    }
    if (!request) {
        std::string file = parameter(framing[Role::disposition], "filename");
        if (!file.empty()) sink.bytes(kFileName, file.data(), file.size());
    }
    if (sink.wants(kContent)) {
        auto coding = dozi::http::content_decoder::coding_of(framing[Role::encoding]);
        if (coding == dozi::http::content_decoder::gzip || coding == dozi::http::content_decoder::deflate)
            d.decoder = std::make_unique<dozi::http::content_decoder>(coding, kMaxDecodedBody);
    }
    if (request && (sink.wants(kPartContent) || sink.wants(kPartStart)) &&
        lower(type).rfind("multipart/", 0) == 0) {
        std::string boundary = parameter(type, "boundary");
        if (!boundary.empty() && boundary.size() <= kMaxBoundary)
            d.multipart = std::make_unique<Multipart>(boundary);
    }
}

// The message of a direction ended: its file, and for a response the transaction.
void endMessage(HttpState& s, Direction& d) {
    AttrSink& sink = *s.sink;
    if (d.file && !d.multipart) sink.add(kFileEnd, nullptr, 0);
    if (&d == &s.response) {
        if (!s.methods.empty()) s.methods.pop_front();
        if (s.answered < kMaxPending) ++s.answered;
        s.resp.clear();
    } else {
        s.req.clear();
    }
    d.parser.reset();
    d.started = false;
    d.file = false;
    d.cut = false;
    d.decoded = 0;
    d.decoder.reset();
    d.multipart.reset();
}

bool startsMessage(const Packet& p) { return probe(p) == ProbeVerdict::yes; }

void endAnswered(HttpState& s, AttrSink& sink) {
    for (; s.answered; --s.answered) sink.end();
}

}  // namespace

namespace {

void init(void* state) { new (state) HttpState; }

void release(void* state) { static_cast<HttpState*>(state)->~HttpState(); }

DissectStatus dissect(void* state, const Packet& p, AttrSink& sink) {
    auto& s = *static_cast<HttpState*>(state);
    Direction& d = p.fromClient ? s.request : s.response;
    dozi::http::message& m = p.fromClient ? static_cast<dozi::http::message&>(s.req) : s.resp;
    if (p.fromClient) endAnswered(s, sink);
    if (d.dead || !p.size) return DissectStatus::more;
    if (d.parser.in_tunnel()) return DissectStatus::more;
    if (d.resync) {
        if (!startsMessage(p)) return DissectStatus::more;  // still not a message start: skipped
        d.resync = false;
        d.parser.reset();
        d.started = false;
        m.clear();
    }
    s.sink = &sink;
    // Two references, small enough for the callback to hold in place: no allocation per piece.
    d.parser.set_body_callback([&s, &d](std::string_view bytes) {
        reportStart(s, d, &d == &s.request ? static_cast<dozi::http::message&>(s.req) : s.resp);
        reportBody(s, d, bytes);
    });
    d.parser.set_read_buffer(reinterpret_cast<const char*>(p.data), p.size);
    // Bounded: every round consumes a message's bytes or ends the loop.
    for (int round = 0; round < 1024; ++round) {
        if (!p.fromClient && !d.started && !s.methods.empty()) s.resp.set_request_method(s.methods.front());
        boost::system::error_code ec;
        const boost::tribool done = d.parser.parse(m, ec);
        reportStart(s, d, m);
        if (done) {
            endMessage(s, d);
            if (d.parser.in_tunnel() || !d.parser.bytes_available()) break;
            continue;
        }
        if (!done) {
            // Not HTTP from here on: this direction waits for a piece that starts a message.
            sink.malformed();
            d.parser.reset();
            d.started = false;
            m.clear();
            d.resync = true;
        }
        break;
    }
    d.parser.set_body_callback({});
    s.sink = nullptr;
    return DissectStatus::more;
}

DissectStatus gap(void* state, bool fromClient, size_t missing, AttrSink& sink) {
    auto& s = *static_cast<HttpState*>(state);
    Direction& d = fromClient ? s.request : s.response;
    dozi::http::message& m = fromClient ? static_cast<dozi::http::message&>(s.req) : s.resp;
    if (fromClient) endAnswered(s, sink);
    if (d.dead || d.resync || d.parser.in_tunnel()) return DissectStatus::more;
    s.sink = &sink;
    boost::system::error_code ec;
    // A body of known length goes on after the hole (the decoder and the part splitter cannot).
    const boost::tribool done = missing ? d.parser.parse_missing_data(m, missing, ec) : boost::tribool(false);
    if (boost::indeterminate(done) && !d.decoder && !d.multipart) {
        s.sink = nullptr;
        return DissectStatus::more;
    }
    if (done) {
        reportStart(s, d, m);
        endMessage(s, d);
    } else if (d.started && &d == &s.response) {
        // The response cannot be followed to its end: it still ends the transaction.
        endMessage(s, d);
    } else {
        d.parser.reset();
        d.started = false;
        d.decoder.reset();
        d.multipart.reset();
        m.clear();
    }
    d.resync = true;
    s.sink = nullptr;
    return DissectStatus::more;
}

void finish(void* state, AttrSink& sink) {
    auto& s = *static_cast<HttpState*>(state);
    s.sink = &sink;
    // A body that runs to the connection's end ends here, and with it its transaction.
    for (Direction* d : {&s.request, &s.response}) {
        dozi::http::message& m = d == &s.request ? static_cast<dozi::http::message&>(s.req) : s.resp;
        if (d->dead || d->resync || !d->started) continue;
        d->parser.finish(m);
        endMessage(s, *d);
    }
    s.sink = nullptr;
}

}  // namespace

ProtocolDef definition() {
    return {.id = ids::kHttp,
            .name = "http",
            .transports = kTcp,
            .ports = {80, 8080, 8000, 3128},
            .probe = probe,
            .stateSize = sizeof(HttpState),
            .init = init,
            .dissect = dissect,
            .release = release,
            .gap = gap,
            .finish = finish};
}

}  // namespace dpi::http
