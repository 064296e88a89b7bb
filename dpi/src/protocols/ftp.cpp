// FTP control channel: the server's "220" greeting naming FTP, or a client command that only FTP
// has. USER and PASS are POP3's too, so they only keep the probe waiting.
#include "probe_text.hpp"

#include <dpi/ids/protocols.hpp>

namespace dpi::ftp {

namespace {

using probe_text::kLineLimit;

ProbeVerdict clientCommands(const Packet& p) {
    Reader rest = p.reader();
    size_t pos = 0;
    for (int lines = 0; lines < 4 && pos < p.size && pos < kLineLimit; ++lines) {
        ProbeVerdict v = probe_text::startsWithAny(
            rest,
            {"FEAT\r", "SYST\r", "PWD\r", "EPSV", "PASV", "AUTH TLS", "AUTH SSL", "TYPE ", "OPTS ", "CWD "},
            true);
        if (v != ProbeVerdict::no) return v;
        if (probe_text::startsWithAny(rest, {"USER ", "PASS ", "ACCT "}, true) == ProbeVerdict::no)
            return ProbeVerdict::no;
        long line = probe_text::lineLength(rest);
        if (line < 0) return rest.remaining() < kLineLimit ? ProbeVerdict::more : ProbeVerdict::no;
        size_t before = rest.remaining();
        rest = probe_text::afterLine(rest, line);
        pos += before - rest.remaining();
    }
    return ProbeVerdict::more;
}

ProbeVerdict probe(const Packet& p) {
    if (p.fromClient) return clientCommands(p);
    ProbeVerdict code = probe_text::replyCode(p, "220");
    if (code != ProbeVerdict::yes) return code;
    long line = probe_text::lineLength(p);
    if (line < 0 && p.size < kLineLimit) return ProbeVerdict::more;
    size_t n = line < 0 ? kLineLimit : static_cast<size_t>(line);
    Reader r = p.reader();
    if (!probe_text::printable(r, n) || probe_text::containsUpper(r, n, "SMTP")) return ProbeVerdict::no;
    return probe_text::containsUpper(r, n, "FTP") ? ProbeVerdict::yes : ProbeVerdict::more;
}

}  // namespace

ProtocolDef definition() {
    return {.id = ids::kFtp, .name = "ftp", .transports = kTcp, .ports = {21}, .probe = probe};
}

}  // namespace dpi::ftp
