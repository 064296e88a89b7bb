// SSH: both sides open with an identification line "SSH-protoversion-softwareversion".
#include "probe_text.hpp"

#include <dpi/ids/protocols.hpp>

namespace dpi::ssh {

namespace {

ProbeVerdict probe(const Packet& p) { return probe_text::startsWithAny(p, {"SSH-"}); }

}  // namespace

ProtocolDef definition() {
    return {.id = ids::kSsh, .name = "ssh", .transports = kTcp, .ports = {22}, .probe = probe};
}

}  // namespace dpi::ssh
