// SIP: a request line "METHOD uri SIP/2.0" or a status line "SIP/2.0 code". OPTIONS is an HTTP
// method too, so a request is only SIP once its line names the SIP version.
#include "probe_text.hpp"

#include <dpi/ids/protocols.hpp>

namespace dpi::sip {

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

}  // namespace

ProtocolDef definition() {
    return {.id = ids::kSip, .name = "sip", .transports = kTcp | kUdp, .ports = {5060, 5061}, .probe = probe};
}

}  // namespace dpi::sip
