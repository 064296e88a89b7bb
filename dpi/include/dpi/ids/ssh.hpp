// SSH (protocol 198): its attribute ids, written once for the dissector, the catalogue, the
// handler's term table and the tests.
//
// Names: k + the catalogue name in UpperCamelCase. The dissector reads the clear start of a
// connection (identification lines, then the binary packets up to NEW KEYS) and reports, at the
// server's first message after the client has sent, kResponseTime (the time since that client
// data) and the end mark.
#pragma once

#include <dpi/ids/protocols.hpp>

namespace dpi::ids::ssh {

inline constexpr int kProtocol = kSsh;

enum Attribute : int {
    kResponseTime = 1,
};

}  // namespace dpi::ids::ssh
