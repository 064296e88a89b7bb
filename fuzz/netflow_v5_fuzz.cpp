// NetFlow v5 datagrams as received from any exporter.
#include "netflow_fuzz_support.hpp"

#include <netflow/NetflowDecoder.hpp>

#include <cstdint>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static AsyncNetFlowDecoder* decoder = [] {
        auto* d = new AsyncNetFlowDecoder(log4cplus::Logger::getInstance("fuzz"), 1);
        d->setConfig(flowFuzzVocabulary(), nullptr);
        return d;
    }();
    if (size > 65535) return 0;
    // The version field is fixed so every input reaches the v5 decoder.
    std::vector<unsigned char> datagram(data, data + size);
    if (datagram.size() >= 2) {
        datagram[0] = 0;
        datagram[1] = 5;
    }
    ferrowind::EventContainer events;
    decoder->generateEvents("192.0.2.1", datagram.data(), static_cast<std::uint32_t>(datagram.size()),
                            events);
    return 0;
}
