// NetFlow v9 and IPFIX datagrams. A seed datagram stores templates first
// (fixed, variable-length, enterprise and option fields), so inputs reach
// the data-record walk as well as the template decoders; data records are
// read both through the templates' plans and value by value, and the two
// must give the same events.
#include "netflow_fuzz_support.hpp"

#include <netflow/NetflowDecoder.hpp>

#include <boost/date_time/posix_time/posix_time.hpp>

#include <cstdint>
#include <string>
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

// The events as text: every value in order, with its term and alternative.
std::string dump(const ferrowind::EventContainer& events) {
    std::string out;
    for (const auto& e : events) {
        out += "event\n";
        for (const auto& node : *e) {
            out += std::to_string(node.termRef) + ' ' + std::to_string(node.value.which()) + ' ';
            if (const auto* blob = boost::get<ferrowind::Event::BlobType>(&node.value)) {
                out.append(blob->get(), blob->size());
            } else if (const auto* t = boost::get<boost::posix_time::ptime>(&node.value)) {
                out += boost::posix_time::to_iso_extended_string(*t);
            } else if (const auto* u = boost::get<unsigned int>(&node.value)) {
                out += std::to_string(*u);
            } else if (const auto* ul = boost::get<unsigned long>(&node.value)) {
                out += std::to_string(*ul);
            }
            out += '\n';
        }
    }
    return out;
}

AsyncNetFlowDecoder* makeDecoder(bool plans) {
    auto* d = new AsyncNetFlowDecoder(log4cplus::Logger::getInstance("fuzz"), 1);
    d->setConfig(flowFuzzVocabulary(), nullptr);
    d->useRecordPlans(plans);
    return d;
}

// The seed's templates, then the datagram, from an empty template store.
std::string decode(AsyncNetFlowDecoder& decoder, unsigned version,
                   const std::vector<unsigned char>& datagram) {
    NetFlowDecoder::m_template_definitions.clear();
    ferrowind::EventContainer events;
    const auto seed = seedTemplates(version);
    decoder.generateEvents("192.0.2.1", seed.data(), static_cast<std::uint32_t>(seed.size()), events);
    events.clear();
    decoder.generateEvents("192.0.2.1", datagram.data(), static_cast<std::uint32_t>(datagram.size()), events);
    return dump(events);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The planned reading of data records and the value-by-value one must
    // make the same events.
    static AsyncNetFlowDecoder* planned = makeDecoder(true);
    static AsyncNetFlowDecoder* byValue = makeDecoder(false);
    if (size < 1 || size > 65535) return 0;
    // The first byte picks the version; templates from the fuzzer's own data
    // may replace the seeded ones, so the seed is stored again every time.
    const unsigned version = (data[0] & 1) ? 10 : 9;
    std::vector<unsigned char> datagram(data + 1, data + size);
    if (datagram.size() >= 2) {
        datagram[0] = 0;
        datagram[1] = static_cast<unsigned char>(version);
    }
    const std::string events = decode(*planned, version, datagram);
    // Without an export time, times are taken from the clock: those may differ.
    const std::size_t secsAt = version == 9 ? 8 : 4;
    const bool timed = datagram.size() >= secsAt + 4 && (datagram[secsAt] | datagram[secsAt + 1] |
                                                         datagram[secsAt + 2] | datagram[secsAt + 3]) != 0;
    if (timed && decode(*byValue, version, datagram) != events) __builtin_trap();
    return 0;
}
