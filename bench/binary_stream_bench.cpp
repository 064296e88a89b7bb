// MB/s of the binary stream: flow events written through the event codec
// into chunks of 100 and 10,000 events, as a forwarding instance sends them.
#include "shipped_vocabulary.hpp"

#include <marrowfin/streams/BinaryStream.hpp>

#include <ferrowind/VocabularyManager.hpp>
#include <ferrowind/YajlParser.hpp>

#include <benchmark/benchmark.h>
#include <boost/date_time/posix_time/posix_time.hpp>

#include <string>
#include <vector>

using namespace ferrowind;

namespace {

EventPtr binaryBenchEvent(unsigned int n) {
    const Vocabulary& v = benchsupport::shippedVocabulary();
    auto text = [&](EventPtr& e, const char* term, const std::string& value) {
        e->insert(v.findTerm(term), Blob(e->getAllocator(), value.data(), value.size()));
    };
    EventPtr e;
    EventFactory().create(e, v.findTerm("flow.tcp-event"));
    const boost::posix_time::ptime start(boost::gregorian::date(2024, 1, 2), boost::posix_time::seconds(n));
    e->insert(v.findTerm("time.iso8601"), start);
    e->insert(v.findTerm("time.end-time"), start + boost::posix_time::microseconds(1234567));
    text(e, "flow.hostname", "sensor-01.example.net");
    text(e, "flow.flow-id", "0a1b2c3d4e5f60718293a4b5c6d7e8f9");
    text(e, "flow.protocol-stack", "ip:tcp:http");
    e->insert(v.findTerm("flow.cs-bytes"), 1532UL + n);
    e->insert(v.findTerm("flow.sc-bytes"), 48211UL);
    e->insert(v.findTerm("flow.bytes"), 49743UL + n);
    e->insert(v.findTerm("flow.cs-packets"), 12u);
    e->insert(v.findTerm("flow.sc-packets"), 40u);
    return e;
}

void BM_BinaryStreamChunks(benchmark::State& state) {
    const auto max = static_cast<int>(state.range(0));
    BinaryStream stream;
    const YajlParser parser(R"({"id": "capture", "streamType": "binary", "extras": {"max": )" +
                            std::to_string(max) + "}}");
    stream.parseConfig(parser.get(), benchsupport::shippedVocabulary());
    std::vector<EventPtr> events;
    for (unsigned int i = 0; i < 64; ++i) events.push_back(binaryBenchEvent(i));
    SerializedEvents out;
    std::size_t bytes = 0;
    std::size_t i = 0;
    for (auto _ : state) {
        if (stream.process(events[i++ % events.size()], out) != 0) bytes += out[0].m_json.size();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BinaryStreamChunks)->Arg(100)->Arg(10000);

}  // namespace
