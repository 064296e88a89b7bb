// SMB (protocol 185): its attribute ids, written once for the dissector, the catalogue, the
// handler's term table and the tests.
//
// Names: k + the catalogue name in UpperCamelCase. Per SMB2/3 message (each of a compound on its
// own) the dissector reports, in this order: kMessageId (the index that pairs a request with its
// response), kCommand (the command's name), for a response kNtStatus, then the command's fields:
// a negotiate response's kDialect; a session setup's NTLMSSP user (kLogin) and domain (kDomain),
// its response's kUserId (the session id's low 32 bits); a tree connect's kPath and its
// response's kService ("A:" disk, "IPC" pipe, "LPT1:" printer); a create's kFilename and its
// response's kFilesize (end of file); a query directory's kSearchPattern; then the end mark. An
// SMB1 negotiate gives kMessageId (its MID), kCommand and one kDialect per dialect offered.
#pragma once

#include <dpi/ids/protocols.hpp>

namespace dpi::ids::smb {

inline constexpr int kProtocol = kSmb;

enum Attribute : int {
    kService = 1,
    kDomain = 3,
    kNativeOs = 4,
    kUserId = 9,
    kNtStatus = 11,
    kMessageId = 14,
    kCommand = 15,
    kSearchAttributes = 17,
    kSearchPattern = 18,
    kPath = 20,
    kDialect = 24,
    kFilename = 541,
    kFilesize = 542,
    kLogin = 550,
    kTransactionMarker = 643,
};

}  // namespace dpi::ids::smb
