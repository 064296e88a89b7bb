// MOUNT (protocol 118, carried in RPC 167): its attribute ids. Per message, after the RPC
// attributes: a call reports kEvent1 (the procedure: "MNT", "UMNT", "EXPORT", ...) and for MNT and
// UMNT kPath; a reply reports kEvent1, for MNT kEvent5 (the status, "MNT3_OK", ...) and on success
// kFilehandle, for EXPORT one kPath per exported directory; then the end mark.
#pragma once

#include <dpi/ids/protocols.hpp>

namespace dpi::ids::mount {

inline constexpr int kProtocol = kMount;

enum Attribute : int {
    kEvent1 = 1,
    kPath = 3,
    kEvent5 = 5,
    kFilehandle = 6,
};

}  // namespace dpi::ids::mount
