// Events/s into an aggregated stream keyed by client address, with 10 and with
// 100,000 distinct keys, and the cost of writing such a window.
#include "shipped_vocabulary.hpp"

#include <marrowfin/streams/AggEventStream.hpp>

#include <ferrowind/VocabularyManager.hpp>
#include <ferrowind/YajlParser.hpp>

#include <benchmark/benchmark.h>
#include <boost/date_time/posix_time/posix_time.hpp>

#include <string>
#include <vector>

using namespace ferrowind;

namespace {

constexpr int EVENTS_PER_ROUND = 100000;

const Vocabulary& vocabulary() {
    static const Vocabulary v = [] {
        Vocabulary vocab = benchsupport::loadShippedVocabulary();
        vocab.addTerm(Vocabulary::Term("bench.c-ip", Vocabulary::TYPE_STRING));
        vocab.addTerm(Vocabulary::Term("bench.s-port", Vocabulary::TYPE_UINT32));
        return vocab;
    }();
    return v;
}

std::shared_ptr<AggEventStream> makeStream() {
    auto stream = std::make_shared<AggEventStream>(false);
    const YajlParser parser(
        R"J({"id":"agg","extras":{"eventType":"flow.tcp-event","interval":60,"max":0,"maxBuckets":200000},)J"
        R"J("fields":[{"name":"src","term":"bench.c-ip","aggType":"key"},)J"
        R"J({"name":"port","term":"bench.s-port","aggType":"key"},)J"
        R"J({"name":"bytes","term":"flow.bytes","aggType":["sum","mean","max","stdev"]},)J"
        R"J({"name":"ports","term":"bench.s-port","aggType":["dc"]}]})J");
    stream->parseConfig(parser.get(), vocabulary());
    return stream;
}

// One flow event per key value in turn.
std::vector<EventPtr> makeEvents(int keys) {
    const Vocabulary& v = vocabulary();
    std::vector<EventPtr> events;
    events.reserve(EVENTS_PER_ROUND);
    const boost::posix_time::ptime start(boost::gregorian::date(2024, 1, 2));
    for (int i = 0; i < EVENTS_PER_ROUND; ++i) {
        const int k = i % keys;
        EventPtr e;
        EventFactory().create(e, v.findTerm("flow.tcp-event"));
        const std::string ip = "10." + std::to_string(k >> 16) + "." + std::to_string((k >> 8) & 0xff) + "." +
                               std::to_string(k & 0xff);
        e->insert(v.findTerm("bench.c-ip"), Blob(e->getAllocator(), ip.data(), ip.size()));
        e->insert(v.findTerm("bench.s-port"), 443u);
        e->insert(v.findTerm("flow.bytes"), static_cast<unsigned long>(1500 + i % 977));
        e->insert(v.findTerm("time.end-time"), start + boost::posix_time::milliseconds(i));
        events.push_back(e);
    }
    return events;
}

void BM_AggregateEvents(benchmark::State& state) {
    const auto events = makeEvents(static_cast<int>(state.range(0)));
    const auto stream = makeStream();
    SerializedEvents out;
    for (auto _ : state) {
        for (const EventPtr& e : events) stream->offer(e, out);
        state.PauseTiming();
        out.clear();
        stream->pop(out);
        out.clear();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * EVENTS_PER_ROUND);
}
BENCHMARK(BM_AggregateEvents)->Arg(10)->Arg(100000)->Unit(benchmark::kMillisecond);

// Writing a window of 100,000 buckets: derived statistics and one JSON document each.
void BM_WriteWindow(benchmark::State& state) {
    const auto events = makeEvents(static_cast<int>(state.range(0)));
    const auto stream = makeStream();
    SerializedEvents out;
    std::size_t buckets = 0;
    for (auto _ : state) {
        state.PauseTiming();
        for (const EventPtr& e : events) stream->offer(e, out);
        out.clear();
        state.ResumeTiming();
        buckets += stream->pop(out);
    }
    state.SetItemsProcessed(static_cast<int64_t>(buckets));
}
BENCHMARK(BM_WriteWindow)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace
