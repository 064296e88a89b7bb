// NFS (protocol 131, carried in RPC 167): its attribute ids. Per message, after the RPC
// attributes: kCommand (the procedure, "LOOKUP", "COMPOUND", ...) and kVersion open it; a reply
// then reports kStatus ("NFS3_OK", ...). The procedure's fields follow, each under kCommand: a
// call's file handles (kFileHandle, the directory's before the name it holds), kFilename,
// kOffset, kSymlink and a write's kContent; a reply's new file handle, the object's kType,
// kMode, kUid, kGid and kFilesize, and a read's kContent. The end mark closes the message.
#pragma once

#include <dpi/ids/protocols.hpp>

namespace dpi::ids::nfs {

inline constexpr int kProtocol = kNfs;

enum Attribute : int {
    kCommand = 1,
    kStatus = 2,
    kFileHandle = 3,
    kFilesize = 4,
    kOffset = 5,
    kUid = 6,
    kGid = 7,
    kType = 9,
    kMode = 10,
    kEvent11 = 11,
    kSymlink = 14,
    kContent = 530,
    kFilename = 541,
    kVersion = 608,
};

}  // namespace dpi::ids::nfs
