// DNS (protocol 32): its attribute ids, written once for the dissector, the catalogue, the
// handler's term table and the tests.
//
// Names: k + the catalogue name in UpperCamelCase (attribute "reverse_addr6" is kReverseAddr6).
// Per message the dissector reports, in this order: kTransactionId, kMessageType (0 query,
// 1 response), kQdCount, kAnCount, kNsCount, kArCount, for a response kReplyCode and
// kResponseTime, per question kQuery and kQueryType (a query's PTR question also kReverseAddr or
// kReverseAddr6), per answer kHost, kHostType, kAnswerClass, kTtl and its data (kHostAddr,
// kHostAddr6, kName, or one kTxtValue per character-string of a TXT record), then the end mark.
#pragma once

#include <dpi/ids/protocols.hpp>

namespace dpi::ids::dns {

inline constexpr int kProtocol = kDns;

enum Attribute : int {
    kTxtValue = -16,  // one character-string of a TXT answer
    kQdCount = 2,
    kAnCount = 3,
    kNsCount = 4,
    kArCount = 5,
    kTransactionId = 6,
    kMessageType = 7,
    kName = 8,
    kHost = 9,
    kHostAddr = 10,
    kHostAddr6 = 11,
    kReverseAddr = 12,
    kReverseAddr6 = 13,
    kHostType = 14,
    kReplyCode = 15,
    kResponseTime = 16,
    kTtl = 17,
    kAnswerClass = 18,
    kQuery = 581,
    kQueryType = 584,
};

}  // namespace dpi::ids::dns
