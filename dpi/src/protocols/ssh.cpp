// SSH: both sides open with an identification line "SSH-protoversion-softwareversion".
#include "probe_text.hpp"
#include "protocols.hpp"

namespace dpi::ssh {

ProbeVerdict probe(const Packet& p) { return probe_text::startsWithAny(p, {"SSH-"}); }

}  // namespace dpi::ssh
