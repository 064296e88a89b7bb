// Diameter (protocol 602): its attribute ids, written once for the dissector, the catalogue, the
// handler's term table and the tests.
//
// Names: k + the catalogue name in UpperCamelCase (attribute "hop_by_hop_id" is kHopByHopId).
// Per message the dissector reports, in this order: kCommandCode, kCommandFlags, kApplicationId,
// kEndToEndId, kHopByHopId (the handler's index), then one attribute per base-protocol or NAS AVP it
// knows, in the order the AVPs come (those inside grouped AVPs where they stand), then the end
// mark.
#pragma once

#include <dpi/ids/protocols.hpp>

namespace dpi::ids::diameter {

inline constexpr int kProtocol = kDiameter;

enum Attribute : int {
    kCommandCode = 1,
    kApplicationId = 2,
    kHopByHopId = 3,
    kEndToEndId = 4,
    kFramedIp = 5,
    kSessionId = 6,
    kTerminateCause = 7,
    kNasIp = 8,
    kNasPortId = 9,
    kCalledStationId = 10,
    kCallingStationId = 11,
    kNasId = 12,
    kNasPort = 13,
    kOriginHost = 14,
    kDestinationHost = 15,
    kNasPortType = 16,
    kResultCode = 17,
    kAuthRequestType = 18,
    kAcctSessionId = 19,
    kAcctMultiSessionId = 20,
    kAcctSubSessionId = 21,
    kAcctInputOctets = 22,
    kAcctOutputOctets = 23,
    kAcctRecordType = 24,
    kAcctRecordNumber = 25,
    kCommandFlags = 26,
    kLogin = 550,
    kTransactionMarker = 643,
};

}  // namespace dpi::ids::diameter
