// IRC: the client registers with NICK, USER (four parameters, the last after ':') or CAP; the
// server opens with a prefixed NOTICE or numeric reply. PASS is FTP's and POP3's too: it waits.
#include "probe_text.hpp"

#include <dpi/ids/protocols.hpp>

namespace dpi::irc {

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

}  // namespace

ProtocolDef definition() {
    return {
        .id = ids::kIrc, .name = "irc", .transports = kTcp, .ports = {6667, 6668, 6669, 194}, .probe = probe};
}

}  // namespace dpi::irc
