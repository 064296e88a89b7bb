// AMQP: the client opens with the protocol header "AMQP" and four version bytes (0-8, 0-9-1 and
// 1.0 alike); a server that refuses the version answers with its own header.
#include "protocols.hpp"

#include <cstring>

namespace dpi::amqp {

ProbeVerdict probe(const Packet& p) {
    static const char kHeader[] = "AMQP";
    size_t k = p.size < 4 ? p.size : 4;
    if (k && std::memcmp(p.data, kHeader, k) != 0) return ProbeVerdict::no;
    if (p.size < 5) return ProbeVerdict::more;
    return p.data[4] <= 3 ? ProbeVerdict::yes : ProbeVerdict::no;
}

}  // namespace dpi::amqp
