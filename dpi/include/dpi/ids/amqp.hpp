// AMQP 0-9-1 (protocol 9): its attribute ids, written once for the dissector, the catalogue, the
// handler's term table and the tests.
//
// Names: k + the catalogue name in UpperCamelCase (attribute "routing_key" is kRoutingKey).
// The client's protocol header gives kMajorVersion, kMinorVersion and kRevision (no end mark: they
// join the server's first message). Per method the dissector reports kClass (the class name), then
// kMethod (the method name, under the class), then the fields it carries (under the method):
// kServerMajorVersion and kServerMinorVersion (connection.start), kExchangeType
// (exchange.declare), kRoutingKey (bindings, publish, return, deliver, get-ok), kResponseTime (a
// synchronous request's answer: seconds and microseconds since the request), and for a method
// with content, from its content header, kCorrelationId and kType; then the end mark, once the
// method's content bodies are complete.
#pragma once

#include <dpi/ids/protocols.hpp>

namespace dpi::ids::amqp {

inline constexpr int kProtocol = kAmqp;

enum Attribute : int {
    kMajorVersion = 1,
    kMinorVersion = 2,
    kMethod = 3,
    kResponseTime = 4,
    kRevision = 5,
    kType = 6,
    kEvent7 = 7,
    kClass = 8,
    kServerMajorVersion = 10,
    kServerMinorVersion = 11,
    kExchangeType = 12,
    kRoutingKey = 13,
    kCorrelationId = 15,
};

}  // namespace dpi::ids::amqp
