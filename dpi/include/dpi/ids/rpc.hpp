// ONC RPC (protocol 167): its attribute ids. Per message the dissector reports, in this order:
// for a call kProgram, then kXid and kMessageType ("Call" or "Reply"); the attributes of the
// program's own protocol (Mount, NFS) follow under that protocol's id.
#pragma once

#include <dpi/ids/protocols.hpp>

#include <cstdint>

namespace dpi::ids::rpc {

inline constexpr int kProtocol = kRpc;

enum Attribute : int {
    kProgram = 1,
    kXid = 5,
    kMessageType = 6,
};

// Programs with a dissector of their own.
inline constexpr uint32_t kPortmapProgram = 100000, kNfsProgram = 100003, kMountProgram = 100005;

}  // namespace dpi::ids::rpc
