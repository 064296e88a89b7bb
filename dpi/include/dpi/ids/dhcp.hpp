// DHCP (protocol 29): its attribute ids, written once for the dissector, the catalogue, the
// handler's term table and the tests.
//
// Names: k + the catalogue name in UpperCamelCase. Per message the dissector reports, in this
// order: kTransactionId, kMessageType (option 53), kClientMac, the header's addresses that are set
// (kCurrentClientIp, kNewClientIp, kServerIp: option 54 or else the header's, kRelayIp), kServerName
// and kFilename when their fields hold text, then per option, in wire order (the options field,
// then file and sname when option 52 overloads them): kOptionType and kOptionValue, followed by
// what the dissector decodes of it (kNewClientSubnet 1, kGatewayIp 3 and kDnsIp 6 per address,
// kHostName 12, kDomainName 15, kLeaseTime 51, kCircuitId and kRemoteId of the relay agent's
// option 82, kClientFqdn 81). The end mark closes a transaction: a message with another
// transaction id, an ACK, NAK, DECLINE or RELEASE, or the flow's end.
#pragma once

#include <dpi/ids/protocols.hpp>

namespace dpi::ids::dhcp {

inline constexpr int kProtocol = kDhcp;

enum Attribute : int {
    kCurrentClientIp = 1,
    kNewClientIp = 2,
    kServerIp = 3,
    kRelayIp = 4,
    kClientMac = 5,
    kServerName = 6,
    kMessageType = 7,
    kNewClientSubnet = 8,
    kGatewayIp = 9,
    kDnsIp = 10,
    kFilename = 11,
    kOptionType = 13,
    kCircuitId = 16,
    kRemoteIdType = 17,
    kRemoteIdSubtype = 18,
    kLeaseTime = 19,
    kRemoteId = 20,
    kEvent23 = 23,
    kTransactionId = 24,
    kOptionValue = 25,
    kHostName = 26,
    kDomainName = 27,
    kClientFqdn = 28,
};

}  // namespace dpi::ids::dhcp
