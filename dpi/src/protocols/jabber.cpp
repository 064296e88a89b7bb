// XMPP (jabber): a stream opens with "<stream:stream", possibly after an XML declaration.
//
// Each direction is one XML document whose top-level children (stanzas, SASL and stream
// elements) are messages. An incremental scanner follows the tags across pieces, bounded in
// depth and in the bytes of one stanza it keeps; a whole stanza is then read for its name, type
// (a SASL auth's mechanism), from, to, body, bound JID and software version. Only the predefined
// entities and character references are decoded: nothing is ever expanded from a DTD. A gap
// ends its direction (no mark tells where the next stanza starts).
#include "probe_text.hpp"

#include <dpi/ids/jabber.hpp>
#include <dpi/ids/protocols.hpp>

#include <cstring>
#include <new>
#include <string>
#include <string_view>

namespace dpi::jabber {

namespace {

ProbeVerdict probe(const Packet& p) {
    static const char kStream[] = "<stream:stream";
    ProbeVerdict start = probe_text::startsWithAny(p, {"<?xml", kStream});
    if (start != ProbeVerdict::yes) return start;
    Reader r = p.reader().window(probe_text::kLineLimit);
    for (size_t i = 0; i < probe_text::kLineLimit && r.remaining(); ++i, r.skip(1))
        if (r.startsWith(kStream)) return ProbeVerdict::yes;
    return p.size < probe_text::kLineLimit ? ProbeVerdict::more : ProbeVerdict::no;
}

using namespace ids::jabber;

constexpr size_t kMaxStanza = 64 * 1024;  // bytes of one top-level element kept
constexpr unsigned kMaxDepth = 32;

using Text = std::string_view;

void utf8(std::string& out, uint32_t c) {
    if (c == 0 || c > 0x10ffff || (c >= 0xd800 && c < 0xe000)) c = 0xfffd;
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xc0 | c >> 6);
        out += static_cast<char>(0x80 | (c & 0x3f));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xe0 | c >> 12);
        out += static_cast<char>(0x80 | (c >> 6 & 0x3f));
        out += static_cast<char>(0x80 | (c & 0x3f));
    } else {
        out += static_cast<char>(0xf0 | c >> 18);
        out += static_cast<char>(0x80 | (c >> 12 & 0x3f));
        out += static_cast<char>(0x80 | (c >> 6 & 0x3f));
        out += static_cast<char>(0x80 | (c & 0x3f));
    }
}

// Text with the predefined entities and character references decoded; any other reference stays
// as it is written.
std::string unescape(Text t) {
    std::string out;
    out.reserve(t.size());
    for (size_t i = 0; i < t.size(); ++i) {
        size_t semi = t[i] == '&' ? t.find(';', i) : Text::npos;
        if (semi == Text::npos || semi - i > 10) {
            out += t[i];
            continue;
        }
        Text ref = t.substr(i + 1, semi - i - 1);
        static const std::pair<Text, char> kNamed[] = {
            {"lt", '<'}, {"gt", '>'}, {"amp", '&'}, {"quot", '"'}, {"apos", '\''}};
        bool done = false;
        for (const auto& [name, c] : kNamed)
            if (ref == name) out += c, done = true;
        if (!done && ref.size() > 1 && ref[0] == '#') {
            const bool hex = ref[1] == 'x';
            uint32_t c = 0;
            bool ok = ref.size() > (hex ? 2u : 1u);
            for (size_t k = hex ? 2 : 1; k < ref.size() && ok; ++k) {
                int d = ref[k] >= '0' && ref[k] <= '9'          ? ref[k] - '0'
                        : hex && ref[k] >= 'a' && ref[k] <= 'f' ? ref[k] - 'a' + 10
                        : hex && ref[k] >= 'A' && ref[k] <= 'F' ? ref[k] - 'A' + 10
                                                                : -1;
                ok = d >= 0 && c < 0x110000;
                c = c * (hex ? 16 : 10) + static_cast<uint32_t>(d);
            }
            if (ok) utf8(out, c), done = true;
        }
        if (!done) {
            out += t[i];
            continue;
        }
        i = semi;
    }
    return out;
}

// One tag as written between '<' and '>'.
struct Tag {
    Text name;
    Text attributes;
    bool close = false, empty = false;
};

Tag readTag(Text t) {
    Tag tag;
    if (!t.empty() && t[0] == '/') {
        tag.close = true;
        t.remove_prefix(1);
    }
    if (!t.empty() && t.back() == '/') {
        tag.empty = true;
        t.remove_suffix(1);
    }
    size_t end = t.find_first_of(" \t\r\n");
    tag.name = t.substr(0, end);
    tag.attributes = end == Text::npos ? Text() : t.substr(end);
    return tag;
}

// The value of an attribute of the tag, undecoded; empty when it has none.
Text attribute(Text attributes, Text name) {
    for (size_t at = 0; at < attributes.size();) {
        size_t eq = attributes.find('=', at);
        if (eq == Text::npos || eq + 1 >= attributes.size()) break;
        Text key = attributes.substr(at, eq - at);
        while (!key.empty() &&
               (key.front() == ' ' || key.front() == '\t' || key.front() == '\r' || key.front() == '\n'))
            key.remove_prefix(1);
        while (!key.empty() && key.back() == ' ') key.remove_suffix(1);
        size_t open = eq + 1;
        while (open < attributes.size() && attributes[open] == ' ') ++open;
        if (open >= attributes.size()) break;
        char quote = attributes[open];
        if (quote != '"' && quote != '\'') break;
        size_t close = attributes.find(quote, open + 1);
        if (close == Text::npos) break;
        if (key == name) return attributes.substr(open + 1, close - open - 1);
        at = close + 1;
    }
    return {};
}

Text localName(Text name) {
    size_t colon = name.find(':');
    return colon == Text::npos ? name : name.substr(colon + 1);
}

void put(AttrSink& sink, int id, Text raw) {
    if (raw.empty() || !sink.wants(id)) return;
    const std::string v = unescape(raw);
    sink.bytes(id, v.data(), v.size());
}

// A whole top-level element: its own tag, then the children the handler names.
void stanza(Text xml, AttrSink& sink) {
    Text body, jid, name, version, os;
    Tag root;
    bool haveRoot = false, versionQuery = false;
    unsigned depth = 0;
    for (size_t at = 0; at < xml.size();) {
        size_t lt = xml.find('<', at);
        if (lt == Text::npos) break;
        size_t gt = lt + 1;
        for (char quote = 0; gt < xml.size() && (quote || xml[gt] != '>'); ++gt)
            if (xml[gt] == '"' || xml[gt] == '\'') quote = quote == xml[gt] ? 0 : quote ? quote : xml[gt];
        if (gt >= xml.size()) break;
        Text raw = xml.substr(lt + 1, gt - lt - 1);
        at = gt + 1;
        if (raw.empty() || raw[0] == '?' || raw[0] == '!') continue;
        Tag tag = readTag(raw);
        if (tag.close) {
            if (depth) --depth;
            continue;
        }
        if (!haveRoot) {
            root = tag;
            haveRoot = true;
        } else {
            Text local = localName(tag.name);
            if (local == "query" && attribute(tag.attributes, "xmlns") == "jabber:iq:version")
                versionQuery = true;
            size_t next = xml.find('<', at);
            Text inner = tag.empty || next == Text::npos ? Text() : xml.substr(at, next - at);
            if (depth == 1 && local == "body" && body.empty()) body = inner;
            if (local == "jid" && jid.empty()) jid = inner;
            if (versionQuery && local == "name") name = inner;
            if (versionQuery && local == "version") version = inner;
            if (versionQuery && local == "os") os = inner;
        }
        if (!tag.empty) ++depth;
    }
    if (!haveRoot) {
        sink.malformed();
        return;
    }
    const Text local = localName(root.name);
    sink.bytes(kEvent614, local.data(), local.size());
    put(sink, kEvent538,
        local == "auth" ? attribute(root.attributes, "mechanism") : attribute(root.attributes, "type"));
    put(sink, kSender, attribute(root.attributes, "from"));
    put(sink, kReceiver, attribute(root.attributes, "to"));
    put(sink, kMessage, body);
    put(sink, kLogin, jid);
    put(sink, kUserAgent, name);
    put(sink, kVersion, version);
    put(sink, kClientOs, os);
    sink.end();
}

struct Direction {
    enum class State : uint8_t { text, tag, quoted } state = State::text;
    char quote = 0;
    unsigned depth = 0;
    bool keeping = false, overflow = false, dead = false;
    std::string held;  // the current top-level element while it is inside the bound
    std::string tag;   // the tag being read, for its kind (at most a stanza's bound)
};

struct JabberState {
    Direction client, server;
};

// A tag has ended: the depth moves, and a top-level element that closes is read.
void endTag(Direction& d, AttrSink& sink) {
    Text t = d.tag;
    if (t.empty() || t[0] == '?' || t[0] == '!') return;
    Tag tag = readTag(t);
    const bool stream =
        localName(tag.name) == "stream" && (tag.name.find(':') != Text::npos || tag.name == "stream");
    if (tag.close) {
        if (d.depth) --d.depth;
        if (stream || d.depth == 0) {
            d.depth = 0;
            d.keeping = false;
            d.held.clear();
            return;
        }
        if (d.depth == 1) {
            if (d.overflow)
                sink.malformed();
            else
                stanza(d.held, sink);
            d.keeping = d.overflow = false;
            d.held.clear();
        }
        return;
    }
    if (stream && d.depth <= 1) {  // a stream's opening (again after SASL): its own message
        std::string open = "<" + d.tag + ">";
        stanza(open, sink);
        d.depth = tag.empty ? 0 : 1;
        d.keeping = d.overflow = false;
        d.held.clear();
        return;
    }
    if (tag.empty) {
        if (d.depth == 1) {
            stanza(d.held, sink);
            d.keeping = false;
            d.held.clear();
        }
        return;
    }
    if (++d.depth > kMaxDepth) {
        sink.malformed();
        d.dead = true;
    }
}

void feed(Direction& d, const uint8_t* data, size_t size, AttrSink& sink) {
    Reader r(data, size);
    while (r.remaining() && !d.dead) {
        const char c = static_cast<char>(r.u8());
        if (d.state == Direction::State::text && c == '<') {
            d.state = Direction::State::tag;
            d.tag.clear();
            if (d.depth == 1 && !d.keeping) {
                d.keeping = true;
                d.held.clear();
            }
        }
        if (d.keeping && !d.overflow) {
            if (d.held.size() < kMaxStanza)
                d.held += c;
            else
                d.overflow = true;  // counted when the element closes
        }
        switch (d.state) {
            case Direction::State::text:
                break;
            case Direction::State::tag:
                if (c == '<') break;
                if (c == '"' || c == '\'') {
                    d.state = Direction::State::quoted;
                    d.quote = c;
                } else if (c == '>') {
                    d.state = Direction::State::text;
                    endTag(d, sink);
                    break;
                }
                if (d.tag.size() < kMaxStanza) d.tag += c;
                break;
            case Direction::State::quoted:
                if (c == d.quote) d.state = Direction::State::tag;
                if (d.tag.size() < kMaxStanza) d.tag += c;
                break;
        }
    }
}

void init(void* state) { new (state) JabberState; }

void release(void* state) { static_cast<JabberState*>(state)->~JabberState(); }

DissectStatus dissect(void* state, const Packet& p, AttrSink& sink) {
    auto& s = *static_cast<JabberState*>(state);
    feed(p.fromClient ? s.client : s.server, p.data, p.size, sink);
    return s.client.dead && s.server.dead ? DissectStatus::giveUp : DissectStatus::more;
}

DissectStatus gap(void* state, bool fromClient, size_t, AttrSink& sink) {
    auto& s = *static_cast<JabberState*>(state);
    Direction& d = fromClient ? s.client : s.server;
    if (d.keeping) sink.malformed();
    d.held.clear();
    d.dead = true;
    return s.client.dead && s.server.dead ? DissectStatus::giveUp : DissectStatus::more;
}

// A stanza the flow's end cut short is counted.
void finish(void* state, AttrSink& sink) {
    auto& s = *static_cast<JabberState*>(state);
    for (Direction* d : {&s.client, &s.server})
        if (!d->dead && d->keeping) sink.malformed();
}

}  // namespace

ProtocolDef definition() {
    return {.id = ids::kJabber,
            .name = "jabber",
            .transports = kTcp,
            .ports = {5222, 5269},
            .probe = probe,
            .stateSize = sizeof(JabberState),
            .init = init,
            .dissect = dissect,
            .release = release,
            .gap = gap,
            .finish = finish};
}

}  // namespace dpi::jabber
