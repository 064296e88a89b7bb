// Test support of the layer-3 plugins: the shipped vocabulary, a configured
// L3ProtocolProxy, packet records built by hand, and a capture replay that
// runs a FlowHandler per session with the plugins, as a packet processor does.
#pragma once

#include "sniffer/support/flow_support.hpp"

#include <qosmos/L3ProtocolProxy.hpp>

#include <ferrowind/FlowHandler.hpp>

#include <dssl/packet.h>
#include <dssl/session.h>

#include <boost/date_time/posix_time/posix_time.hpp>

#include <memory>
#include <set>
#include <string>
#include <vector>

namespace l3test {

using namespace ferrowind;

// The shipped vocabulary and the event readers of the flow tests.
using flowtest::sourceFile;
using flowtest::term;
using flowtest::terms;
using flowtest::text;
using flowtest::texts;
using flowtest::u32s;
using flowtest::u64;
using flowtest::vocabulary;

// A proxy configured from an XML option element list such as
// "<MaxFieldSize>100</MaxFieldSize>", then given the wanted terms.
std::shared_ptr<L3ProtocolProxy> makeProxy(const std::set<std::string>& wanted,
                                           const std::string& options = "");

// A packet record over an owned copy of the IP (or ARP) bytes, in a session of
// the given type.
struct FakePacket {
    FakePacket(int session_type, std::vector<unsigned char> header_and_payload, bool arp = false);
    const char* payload() const;  // after the fixed IP header (IPv4 options included)
    std::size_t payloadLength() const;
    TcpSession session{};
    std::vector<unsigned char> bytes;
    DSSL_Pkt pkt{};
};
// IPv4 header (20 bytes) + payload.
std::vector<unsigned char> ipv4(unsigned char protocol, const std::vector<unsigned char>& payload,
                                unsigned char tos = 0);
// IPv6 fixed header + payload (extension headers included in the payload).
std::vector<unsigned char> ipv6(unsigned char next_header, const std::vector<unsigned char>& payload);

boost::posix_time::ptime at(long micros);

struct ReplayedFlow {
    int type = 0;
    std::string stack;  // the protocol stack at the close
    std::vector<EventPtr> events;
};
struct Replay {
    std::vector<std::unique_ptr<ReplayedFlow>> flows;
    std::vector<EventPtr> events;  // every flow's events, in the order they were made
};
// Through the session library alone: IPv4 fragments are reassembled first by
// the capture threads' reassembler, the datagram's record carrying its
// fragment count. Sessions whose server key is among `ssl_keys` (PEM files)
// are decrypted.
Replay replay(const std::string& pcap, const ProtocolPtr& prototype,
              const std::vector<std::string>& ssl_keys = {});

std::vector<EventPtr> ofType(const std::vector<EventPtr>& events, const std::string& type);

// tshark's fields of every frame matching the filter, one vector per frame.
std::vector<std::vector<std::string>> tsharkFields(const std::string& file, const std::string& filter,
                                                   const std::vector<std::string>& fields);
bool haveTshark();

}  // namespace l3test
