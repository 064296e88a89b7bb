#include "l3_capture.hpp"

#include "sniffer/support/pcap_support.hpp"

#include <map>
#include <mutex>

namespace l3test {

Replay readCapture(const std::string& pcap, const ProtocolPtr& prototype, unsigned threads) {
    std::mutex mutex;
    std::vector<EventPtr> events;
    {
        pcaptest::PcapFixture fixture;
        fixture.reactor.setProtocol(prototype);
        fixture.on_event = [&](const EventPtr& e) {
            std::lock_guard lock(mutex);
            events.push_back(e);
        };
        fixture.configure("<Capture><Interface>" + pcap + "</Interface><Offline>true</Offline></Capture>",
                          "<ProcessingThreads>" + std::to_string(threads) + "</ProcessingThreads>");
        fixture.runToEnd();
    }
    Replay out;
    std::map<std::string, ReplayedFlow*> flows;
    for (const EventPtr& e : events) {
        ReplayedFlow*& flow = flows[text(*e, "flow.flow-id")];
        if (flow == nullptr) {
            out.flows.push_back(std::make_unique<ReplayedFlow>());
            flow = out.flows.back().get();
            flow->type = SESSION_TYPE_IP;
        }
        if (e->getType() == term("arp.event"))
            flow->type = SESSION_TYPE_ARP;
        else if (e->getType() == term("flow.tcp-event"))
            flow->type = SESSION_TYPE_TCP;
        else if (e->getType() == term("flow.udp-event"))
            flow->type = SESSION_TYPE_UDP;
        flow->stack = text(*e, "flow.protocol-stack");
        flow->events.push_back(e);
        out.events.push_back(e);
    }
    return out;
}

}  // namespace l3test
