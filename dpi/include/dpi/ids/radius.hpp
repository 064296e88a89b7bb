// RADIUS (protocol 158): its attribute ids, written once for the dissector, the catalogue, the
// handler's term table and the tests.
//
// Names: k + the catalogue name in UpperCamelCase (attribute "nas_ip" is kNasIp).
// Per message the dissector reports, in this order: kCode, kId (the handler's index), the fields
// it gives terms of their own (kLogin, kNasIp, kNasPort, ... in the order of the RADIUS
// attributes), then the end mark, then every RADIUS attribute as kAvpType (its type, one byte)
// followed by one value attribute by the type's data type (kAvpInteger ... kAvpIfid; a
// Vendor-Specific attribute gives kVendorId). The handler routes what follows the end mark to the
// exchange the index named.
#pragma once

#include <dpi/ids/protocols.hpp>

namespace dpi::ids::radius {

inline constexpr int kProtocol = kRadius;

enum Attribute : int {
    kCallingStationId = 1,
    kFramedIp = 2,
    kAccountSessionId = 3,
    kStatus = 4,
    kCode = 5,
    kCalledStationId = 6,
    kNasId = 7,
    kNasIp = 8,
    kNasPort = 9,
    kCallbackNumber = 10,
    kTerminateCause = 11,
    kAcctOutputOctets = 12,
    kAcctInputOctets = 13,
    kId = 14,
    kEvent15 = 15,
    kStartTime = 16,
    kStopTime = 17,
    kNasPortType = 18,
    kNasPortId = 19,
    kSessionTimeout = 20,
    kIdleTimeout = 21,
    kNasIpv6 = 23,
    kLoginIpv6Host = 26,
    kFramedIpv6Route = 27,
    kFramedIpv6Pool = 28,
    kAvpType = 30,
    kAvpInteger = 31,
    kAvpEnum = 32,
    kAvpTime = 33,
    kAvpText = 34,
    kAvpString = 35,
    kAvpIpv4addr = 36,
    kAvpIpv6addr = 37,
    kAvpIpv6prefix = 38,
    kVendorId = 39,
    kAvpIpv4prefix = 40,
    kAvpInteger64 = 41,
    kAvpIfid = 42,
    kSgsnIp = 43,
    kSgsnMcc = 44,
    kLogin = 550,
};

}  // namespace dpi::ids::radius
