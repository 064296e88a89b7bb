// IRC: the client registers with NICK, USER (four parameters, the last after ':') or CAP; the
// server opens with a prefixed NOTICE or numeric reply. PASS is FTP's and POP3's too: it waits.
//
// Each line is one message: [@tags] [:prefix] command params... [:trailing]. The dissector
// reports the prefix, the command and what its parameters carry (the order in <dpi/ids/irc.hpp>),
// then the end mark. Lines are cut by the shared line splitter; after a gap a direction goes on
// at the next line end.
#include "probe_text.hpp"

#include <dpi/ids/irc.hpp>
#include <dpi/ids/protocols.hpp>
#include <dpi/stream.hpp>

#include <new>
#include <string>
#include <string_view>

namespace dpi::irc {

using namespace ids::irc;

namespace {

using probe_text::kLineLimit;

ProbeVerdict client(const Reader& r) {
    ProbeVerdict v = probe_text::startsWithAny(r, {"NICK ", "CAP LS", "CAP REQ "});
    if (v != ProbeVerdict::no) return v;
    v = probe_text::startsWithAny(r, {"USER ", "PASS "});
    if (v != ProbeVerdict::yes) return v;
    long line = probe_text::lineLength(r);
    if (line < 0) return r.remaining() < kLineLimit ? ProbeVerdict::more : ProbeVerdict::no;
    if (r.peek() == 'P') {  // the registration goes on on the next line
        Reader rest = probe_text::afterLine(r, line);
        return rest.remaining() ? client(rest) : ProbeVerdict::more;
    }
    // USER <user> <mode> <unused> :<realname>
    int spaces = 0;
    bool trailing = false;
    for (size_t i = 0; i + 1 < static_cast<size_t>(line) && !trailing; ++i)
        if (r.peek(i) == ' ') {
            ++spaces;
            trailing = r.peek(i + 1) == ':';
        }
    return spaces >= 4 && trailing ? ProbeVerdict::yes : ProbeVerdict::no;
}

bool digit(int c) { return c >= '0' && c <= '9'; }

ProbeVerdict server(const Packet& p) {
    Reader r = p.reader();
    ProbeVerdict v = probe_text::startsWithAny(r, {"NOTICE ", "PING :", ":"});
    if (v != ProbeVerdict::yes || r.peek() != ':') return v;
    size_t i = 1;
    while (i < 256 && r.peek(i) > ' ' && r.peek(i) < 0x7f) ++i;
    if (i == p.size) return ProbeVerdict::more;
    if (i == 1 || r.peek(i) != ' ') return ProbeVerdict::no;
    r.skip(i + 1);
    if (r.remaining() >= 4 && digit(r.peek(0)) && digit(r.peek(1)) && digit(r.peek(2)) && r.peek(3) == ' ')
        return ProbeVerdict::yes;
    if (r.remaining() < 4) return ProbeVerdict::more;
    return probe_text::startsWithAny(r, {"NOTICE ", "PING ", "PRIVMSG ", "ERROR "});
}

ProbeVerdict probe(const Packet& p) { return p.fromClient ? client(p.reader()) : server(p); }

// The longest line: 512 bytes of message after up to 8191 of IRCv3 tags.
constexpr uint32_t kMaxLine = 8192 + 512;
// Parameters a message may have (RFC 2812: 14 middle ones and a trailing one).
constexpr size_t kMaxParams = 15;

using Text = std::string_view;

struct Message {
    Text prefix, command;
    Text params[kMaxParams];
    size_t count = 0;
    bool trailing = false;  // the last parameter came after ':'
};

Text takeToken(Reader& r) {
    size_t n = r.find(' ');
    if (n == Reader::npos) n = r.remaining();
    const uint8_t* p = r.take(n);
    while (r.peek() == ' ') r.skip(1);
    return Text(reinterpret_cast<const char*>(p), n);
}

bool parse(Reader r, Message& m) {
    if (r.peek() == '@') takeToken(r);  // message tags carry nothing we report
    if (r.peek() == ':') {
        r.skip(1);
        m.prefix = takeToken(r);
    }
    m.command = takeToken(r);
    if (m.command.empty()) return false;
    while (r.remaining() && m.count < kMaxParams) {
        if (r.peek() == ':' || m.count == kMaxParams - 1) {
            if (r.peek() == ':') {
                r.skip(1);
                m.trailing = true;
            }
            size_t n = r.remaining();
            m.params[m.count++] = Text(reinterpret_cast<const char*>(r.take(n)), n);
            break;
        }
        m.params[m.count++] = takeToken(r);
    }
    return true;
}

bool isChannel(Text t) { return !t.empty() && (t[0] == '#' || t[0] == '&' || t[0] == '+' || t[0] == '!'); }

bool is(Text command, const char* name) {
    size_t n = std::char_traits<char>::length(name);
    if (command.size() != n) return false;
    for (size_t i = 0; i < n; ++i) {
        char c = command[i];
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        if (c != name[i]) return false;
    }
    return true;
}

void put(AttrSink& sink, int attribute, Text t) {
    if (!t.empty()) sink.bytes(attribute, t.data(), t.size());
}

// Each name of a comma-separated list: channels as kChannel, the others as `other`.
void targets(AttrSink& sink, Text list, int other) {
    for (size_t guard = 0; !list.empty() && guard < kMaxParams; ++guard) {
        size_t comma = list.find(',');
        Text one = list.substr(0, comma);
        put(sink, isChannel(one) ? kChannel : other, one);
        list = comma == Text::npos ? Text() : list.substr(comma + 1);
    }
}

void report(AttrSink& sink, const Message& m) {
    if (!m.prefix.empty()) {
        size_t end = m.prefix.find_first_of("!@");
        Text name = m.prefix.substr(0, end);
        // Nicks hold no dot; server names do.
        put(sink, end == Text::npos && name.find('.') != Text::npos ? kServer : kSender, name);
    }
    std::string command(m.command);
    for (char& c : command)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    sink.bytes(kEvent525, command.data(), command.size());

    const Text* p = m.params;
    const size_t n = m.count;
    auto at = [&](size_t i) { return i < n ? p[i] : Text(); };
    Text c = m.command;
    if (is(c, "NICK")) {
        put(sink, kNickName, at(0));
    } else if (is(c, "USER")) {
        put(sink, kLogin, at(0));
        if (at(2) != "*") put(sink, kLoginServer, at(2));  // RFC 2812 leaves it unused
    } else if (is(c, "JOIN")) {
        targets(sink, at(0), kChannel);
    } else if (is(c, "PART")) {
        targets(sink, at(0), kChannel);
        put(sink, kMessage, at(1));
    } else if (is(c, "TOPIC")) {
        put(sink, kChannel, at(0));
        put(sink, kMessage, at(1));
    } else if (is(c, "PRIVMSG") || is(c, "NOTICE")) {
        targets(sink, at(0), kReceiver);
        put(sink, kMessage, at(1));
    } else if (is(c, "QUIT") || is(c, "ERROR")) {
        put(sink, kMessage, at(0));
    } else if (is(c, "KICK")) {
        targets(sink, at(0), kChannel);
        put(sink, kReceiver, at(1));
        put(sink, kMessage, at(2));
    } else if (is(c, "INVITE")) {
        put(sink, kReceiver, at(0));
        put(sink, kChannel, at(1));
    } else if (is(c, "MODE")) {
        put(sink, isChannel(at(0)) ? kChannel : kNickName, at(0));
        if (n > 1) {
            // The modes with their arguments, as one text.
            Text first = p[1], last = p[n - 1];
            put(sink, kModeStatus,
                Text(first.data(), static_cast<size_t>(last.data() + last.size() - first.data())));
        }
    } else if (is(c, "WHOIS") || is(c, "WHOWAS")) {
        put(sink, kNickName, at(is(c, "WHOIS") && n > 1 ? 1 : 0));
    } else if (c.size() == 3 && digit(c[0]) && digit(c[1]) && digit(c[2])) {
        put(sink, kReceiver, at(0));
        size_t middle = m.trailing ? n - 1 : n;
        for (size_t i = 1; i < middle; ++i)
            if (isChannel(p[i])) put(sink, kChannelName, p[i]);
        if (m.trailing && n > 1) put(sink, kMessage, p[n - 1]);
    }
    sink.end();
}

void onLine(AttrSink& sink, const Line& line) {
    Reader r = line.reader();
    if (!r.remaining()) return;  // empty lines separate nothing
    Message m;
    if (!parse(r, m)) {
        sink.malformed();
        return;
    }
    report(sink, m);
}

struct IrcState {
    LineSplitter client{kMaxLine}, server{kMaxLine};
    LineSplitter& of(bool fromClient) { return fromClient ? client : server; }
};

void init(void* state) { new (state) IrcState; }

void release(void* state) { static_cast<IrcState*>(state)->~IrcState(); }

DissectStatus dissect(void* state, const Packet& p, AttrSink& sink) {
    auto& s = *static_cast<IrcState*>(state);
    s.of(p.fromClient).feed(p.data, p.size, sink, [&](const Line& line) { onLine(sink, line); });
    return DissectStatus::more;
}

DissectStatus gap(void* state, bool fromClient, size_t, AttrSink& sink) {
    static_cast<IrcState*>(state)->of(fromClient).gap(sink);
    return DissectStatus::more;
}

void finish(void* state, AttrSink& sink) {
    auto& s = *static_cast<IrcState*>(state);
    for (LineSplitter* d : {&s.client, &s.server})
        d->finish(sink, [&](const Line& line) { onLine(sink, line); });
}

}  // namespace

ProtocolDef definition() {
    return {.id = ids::kIrc,
            .name = "irc",
            .transports = kTcp,
            .ports = {6667, 6668, 6669, 194},
            .probe = probe,
            .stateSize = sizeof(IrcState),
            .init = init,
            .dissect = dissect,
            .release = release,
            .gap = gap,
            .finish = finish};
}

}  // namespace dpi::irc
