// HTTP: classified from the request line or the status line; no dissector yet. OPTIONS is SIP's
// too: that request is HTTP only once its line does not name SIP.
#include "probe_text.hpp"

#include <dpi/ids/protocols.hpp>

#include <cstring>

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

ProtocolDef definition() {
    return {.id = ids::kHttp,
            .name = "http",
            .transports = kTcp,
            .ports = {80, 8080, 8000, 3128},
            .probe = probe};
}

}  // namespace dpi::http
