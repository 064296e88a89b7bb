// sFlow version 5 datagrams as received from any agent.
#include "netflow_fuzz_support.hpp"

#include <netflow/sflowDecoder.hpp>

#include <cstdint>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static AsyncsFlowDecoder* decoder = [] {
        auto* d = new AsyncsFlowDecoder(log4cplus::Logger::getInstance("fuzz"), 1);
        d->setConfig(flowFuzzVocabulary(), nullptr);
        return d;
    }();
    if (size > 65535) return 0;
    std::vector<unsigned char> datagram(data, data + size);
    // Version 5 always, so inputs reach the sample walk.
    if (datagram.size() >= 4) {
        datagram[0] = datagram[1] = datagram[2] = 0;
        datagram[3] = 5;
    }
    ferrowind::EventContainer events;
    decoder->generateEvents("192.0.2.1", datagram.data(), static_cast<std::uint32_t>(datagram.size()),
                            events);
    return 0;
}
