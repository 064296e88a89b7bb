// XMPP (jabber): a stream opens with "<stream:stream", possibly after an XML declaration.
#include "probe_text.hpp"

#include <dpi/ids/protocols.hpp>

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

}  // namespace

ProtocolDef definition() {
    return {.id = ids::kJabber, .name = "jabber", .transports = kTcp, .ports = {5222, 5269}, .probe = probe};
}

}  // namespace dpi::jabber
