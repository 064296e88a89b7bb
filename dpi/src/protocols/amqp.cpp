// AMQP: the client opens with the protocol header "AMQP" and four version bytes (0-8, 0-9-1 and
// 1.0 alike); a server that refuses the version answers with its own header.
#include "probe_text.hpp"

#include <dpi/ids/protocols.hpp>

namespace dpi::amqp {

namespace {

ProbeVerdict probe(const Packet& p) {
    if (p.size && probe_text::startsWithAny(p, {"AMQP"}) == ProbeVerdict::no) return ProbeVerdict::no;
    int major = p.reader().peek(4);
    if (major < 0) return ProbeVerdict::more;
    return major <= 3 ? ProbeVerdict::yes : ProbeVerdict::no;
}

}  // namespace

ProtocolDef definition() {
    return {.id = ids::kAmqp, .name = "amqp", .transports = kTcp, .ports = {5672}, .probe = probe};
}

}  // namespace dpi::amqp
