// Oracle TNS (protocol 213): its attribute ids, written once for the dissector, the catalogue,
// the handler's term table and the tests.
//
// Names: k + the catalogue name in UpperCamelCase. The dissector reports, in this order: at the
// client's CONNECT, from its connect descriptor, kDbname (SERVICE_NAME or SID), kClientProgramPath
// and kClientProgramName (CID's PROGRAM and its last path element), kClientHostname (CID's HOST),
// kServerHostname (the ADDRESS's HOST); at the server's ACCEPT kMtu (the session data unit agreed
// on), then the end mark. Then per turn: kClientOs (the client's protocol negotiation) and
// kServerOs (the server's answer); kLogin (the first authentication call); kVersion (the
// server's answer to the version call); kQuery (the SQL text of an execute call); kResultRowCount
// and kSqlErrorCode (the server's return status); then the end mark.
#pragma once

#include <dpi/ids/protocols.hpp>

namespace dpi::ids::tns {

inline constexpr int kProtocol = kTns;

enum Attribute : int {
    kDbname = 1,
    kVersion = 2,
    kServerHostname = 3,
    kServerOs = 4,
    kClientOs = 6,
    kClientHostname = 7,
    kClientProgramPath = 8,
    kClientProgramName = 9,
    kMtu = 13,
    kLogin = 550,
    kPassword = 578,
    kQuery = 581,
    kSqlErrorCode = 845,
    kResultRowCount = 848,
};

}  // namespace dpi::ids::tns
