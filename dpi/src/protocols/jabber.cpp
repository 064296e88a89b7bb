// XMPP (jabber): a stream opens with "<stream:stream", possibly after an XML declaration.
#include "probe_text.hpp"
#include "protocols.hpp"

#include <cstring>

namespace dpi::jabber {

ProbeVerdict probe(const Packet& p) {
    static const char kStream[] = "<stream:stream";
    ProbeVerdict start = probe_text::startsWithAny(p, {"<?xml", kStream});
    if (start != ProbeVerdict::yes) return start;
    size_t n = p.size < probe_text::kLineLimit ? p.size : probe_text::kLineLimit;
    size_t k = sizeof kStream - 1;
    for (size_t i = 0; i + k <= n; ++i)
        if (std::memcmp(p.data + i, kStream, k) == 0) return ProbeVerdict::yes;
    return p.size < probe_text::kLineLimit ? ProbeVerdict::more : ProbeVerdict::no;
}

}  // namespace dpi::jabber
