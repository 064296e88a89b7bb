// The layer-3 plugins behind the capture path: the libpcap capture strategy
// reads the file (IPv4 reassembly included) and the reactor's processing
// thread runs the plugins, as the programs do with -r.
#pragma once

#include "l3_support.hpp"

namespace l3test {

// Flows are told apart by "flow.flow-id", in the order of their first event;
// a flow's type is the session type its events show (ARP, TCP or UDP flow
// event, else plain IP) and its stack the last event's "flow.protocol-stack".
// One processing thread: the events come in the order of the packets (with
// more, each processor's events come in the order of its packets).
Replay readCapture(const std::string& pcap, const ProtocolPtr& prototype, unsigned threads = 1);

}  // namespace l3test
