// SNMP (protocol 190): its attribute ids, written once for the dissector, the catalogue, the
// handler's term table and the tests.
//
// Names: k + the catalogue name in UpperCamelCase (attribute "request_id" is kRequestId).
// Per message the dissector reports, in this order: kVersion (0 v1, 1 v2c, 3 v3), kCommunity
// (v1, v2c), kMethod, kRequestId (the handler's index; none for a v1 trap), per variable binding
// kOid (dotted text), kValueType (type name), kValueRaw (the value's content bytes) and
// kVarbindEnd, then the end mark. A v3 message whose PDU is encrypted gives only kVersion and the
// end mark.
#pragma once

#include <dpi/ids/protocols.hpp>

namespace dpi::ids::snmp {

inline constexpr int kProtocol = kSnmp;

enum Attribute : int {
    kCommunity = 1,
    kOid = 2,
    kRequestId = 3,
    kVarbindEnd = 4,
    kValueRaw = 5,
    kValueType = 7,
    kMethod = 555,
    kName = 577,
    kVersion = 608,
    kTransactionMarker = 643,
};

}  // namespace dpi::ids::snmp
