// IRC: the client registers with NICK, USER (four parameters, the last after ':') or CAP; the
// server opens with a prefixed NOTICE or numeric reply. PASS is FTP's and POP3's too: it waits.
#include "probe_text.hpp"
#include "protocols.hpp"

namespace dpi::irc {

using probe_text::kLineLimit;

namespace {

ProbeVerdict client(const Packet& p) {
    ProbeVerdict v = probe_text::startsWithAny(p, {"NICK ", "CAP LS", "CAP REQ "});
    if (v != ProbeVerdict::no) return v;
    v = probe_text::startsWithAny(p, {"USER ", "PASS "});
    if (v != ProbeVerdict::yes) return v;
    long line = probe_text::lineLength(p);
    if (line < 0) return p.size < kLineLimit ? ProbeVerdict::more : ProbeVerdict::no;
    if (p.data[0] == 'P') {  // the registration goes on on the next line
        Packet rest = p;
        size_t skip = static_cast<size_t>(line) + (p.data[line] == '\r' ? 2 : 1);
        rest.data += skip;
        rest.size -= skip;
        return rest.size ? client(rest) : ProbeVerdict::more;
    }
    // USER <user> <mode> <unused> :<realname>
    int spaces = 0;
    bool trailing = false;
    for (long i = 0; i + 1 < line && !trailing; ++i)
        if (p.data[i] == ' ') {
            ++spaces;
            trailing = p.data[i + 1] == ':';
        }
    return spaces >= 4 && trailing ? ProbeVerdict::yes : ProbeVerdict::no;
}

ProbeVerdict server(const Packet& p) {
    ProbeVerdict v = probe_text::startsWithAny(p, {"NOTICE ", "PING :", ":"});
    if (v != ProbeVerdict::yes || p.data[0] != ':') return v;
    size_t i = 1;
    while (i < p.size && i < 256 && p.data[i] > ' ' && p.data[i] < 0x7f) ++i;
    if (i == p.size) return ProbeVerdict::more;
    if (i == 1 || p.data[i] != ' ') return ProbeVerdict::no;
    Packet rest = p;
    rest.data += i + 1;
    rest.size -= i + 1;
    if (rest.size >= 4 && rest.data[0] >= '0' && rest.data[0] <= '9' && rest.data[1] >= '0' &&
        rest.data[1] <= '9' && rest.data[2] >= '0' && rest.data[2] <= '9' && rest.data[3] == ' ')
        return ProbeVerdict::yes;
    if (rest.size < 4) return ProbeVerdict::more;
    return probe_text::startsWithAny(rest, {"NOTICE ", "PING ", "PRIVMSG ", "ERROR "});
}

}  // namespace

ProbeVerdict probe(const Packet& p) { return p.fromClient ? client(p) : server(p); }

}  // namespace dpi::irc
