// NetFlow v9 and IPFIX datagrams. A seed datagram stores templates first
// (fixed, variable-length, enterprise and option fields), so inputs reach
// the data-record walk as well as the template decoders.
#include "netflow_fuzz_support.hpp"

#include <netflow/NetflowDecoder.hpp>

#include <cstdint>
#include <vector>

namespace {

void put16(std::vector<unsigned char>& b, unsigned v) {
    b.push_back(static_cast<unsigned char>(v >> 8));
    b.push_back(static_cast<unsigned char>(v));
}
void put32(std::vector<unsigned char>& b, std::uint32_t v) {
    put16(b, v >> 16);
    put16(b, v & 0xffff);
}

std::vector<unsigned char> seedTemplates(unsigned version) {
    std::vector<unsigned char> b;
    put16(b, version);
    if (version == 9) {
        put16(b, 2);
        put32(b, 1000);
        put32(b, 1700000000);
        put32(b, 1);
        put32(b, 0);
    } else {
        put16(b, 0);
        put32(b, 1700000000);
        put32(b, 1);
        put32(b, 0);
    }
    // Template 256: addresses, ports, a variable-length name, an app tag, a timestamp, up-times.
    std::vector<unsigned char> t;
    put16(t, 256);
    put16(t, 9);
    for (unsigned f :
         {8u, 4u, 12u, 4u, 7u, 2u, 11u, 2u, 82u, 65535u, 95u, 65535u, 152u, 8u, 22u, 4u, 21u, 4u})
        put16(t, f);
    // Template 259: addresses, up-times, a counter, a port, a zero-length field and
    // a variable-length name, every one mapped: values added in term order.
    put16(t, 259);
    put16(t, 8);
    for (unsigned f : {8u, 4u, 12u, 4u, 22u, 4u, 21u, 4u, 1u, 4u, 7u, 2u, 11u, 0u, 82u, 65535u}) put16(t, f);
    if (version == 10) {
        // Template 257: enterprise elements (application host, URI statistics, QoS policy, unknown).
        put16(t, 257);
        put16(t, 4);
        for (unsigned e : {12235u, 9357u, 8232u, 1234u}) {
            put16(t, 0x8000 | e);
            put16(t, e == 8232 ? 24 : 65535);
            put32(t, 9);
        }
    }
    put16(b, version == 9 ? 0 : 2);
    put16(b, static_cast<unsigned>(t.size() + 4));
    b.insert(b.end(), t.begin(), t.end());
    // Option template 258.
    std::vector<unsigned char> o;
    put16(o, 258);
    if (version == 9) {
        put16(o, 4);
        put16(o, 4);
        for (unsigned f : {1u, 4u, 41u, 4u}) put16(o, f);
    } else {
        // The exporter's start, which IPFIX up-times count from.
        put16(o, 3);
        put16(o, 1);
        for (unsigned f : {149u, 4u, 41u, 4u, 160u, 8u}) put16(o, f);
    }
    put16(b, version == 9 ? 1 : 3);
    put16(b, static_cast<unsigned>(o.size() + 4));
    b.insert(b.end(), o.begin(), o.end());
    return b;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static AsyncNetFlowDecoder* decoder = [] {
        auto* d = new AsyncNetFlowDecoder(log4cplus::Logger::getInstance("fuzz"), 1);
        d->setConfig(flowFuzzVocabulary(), nullptr);
        return d;
    }();
    if (size < 1 || size > 65535) return 0;
    // The first byte picks the version; templates from the fuzzer's own data
    // may replace the seeded ones, so the seed is stored again every time.
    const unsigned version = (data[0] & 1) ? 10 : 9;
    ferrowind::EventContainer events;
    const auto seed = seedTemplates(version);
    decoder->generateEvents("192.0.2.1", seed.data(), static_cast<std::uint32_t>(seed.size()), events);
    std::vector<unsigned char> datagram(data + 1, data + size);
    if (datagram.size() >= 2) {
        datagram[0] = 0;
        datagram[1] = static_cast<unsigned char>(version);
    }
    events.clear();
    decoder->generateEvents("192.0.2.1", datagram.data(), static_cast<std::uint32_t>(datagram.size()),
                            events);
    return 0;
}
