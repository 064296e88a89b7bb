// Events/s through raw streams: one 20-term flow event serialised into one
// stream, one stream shared by 1 and 4 producer threads, and the same events
// offered to 1, 10 and 50 filtered streams.
#include "shipped_vocabulary.hpp"

#include <marrowfin/streams/RawEventStream.hpp>

#include <ferrowind/VocabularyManager.hpp>
#include <ferrowind/YajlParser.hpp>

#include <benchmark/benchmark.h>
#include <unicode/uloc.h>
#include <boost/date_time/posix_time/posix_time.hpp>

#include <string>
#include <vector>

using namespace ferrowind;

namespace {

const char* const BENCH_TERMS[][2] = {
    {"bench.c-ip", "string"},   {"bench.s-ip", "string"},     {"bench.c-port", "uint32"},
    {"bench.s-port", "uint32"}, {"bench.protocol", "string"}, {"bench.app", "string"},
    {"bench.status", "uint32"}, {"bench.uri", "string"},      {"bench.rtt", "double"},
    {"bench.vlan", "uint32"},   {"bench.ttl", "int32"}};

const Vocabulary& vocabulary() {
    static const Vocabulary v = [] {
        Vocabulary vocab = benchsupport::loadShippedVocabulary();
        for (const auto& term : BENCH_TERMS) {
            vocab.addTerm(Vocabulary::Term(term[0], Vocabulary::parseDataType(term[1])));
        }
        return vocab;
    }();
    return v;
}

// The flow terms an agent writes for a TCP flow: 20 values.
EventPtr flowEvent(unsigned int port) {
    const Vocabulary& v = vocabulary();
    auto text = [&](EventPtr& e, const char* term, const std::string& value) {
        e->insert(v.findTerm(term), Blob(e->getAllocator(), value.data(), value.size()));
    };
    EventPtr e;
    EventFactory().create(e, v.findTerm("flow.tcp-event"));
    const boost::posix_time::ptime start(boost::gregorian::date(2024, 1, 2),
                                         boost::posix_time::seconds(3723));
    e->insert(v.findTerm("time.iso8601"), start);
    e->insert(v.findTerm("time.end-time"), start + boost::posix_time::microseconds(1234567));
    text(e, "flow.hostname", "sensor-01.example.net");
    text(e, "flow.flow-id", "0a1b2c3d4e5f60718293a4b5c6d7e8f9");
    e->insert(v.findTerm("flow.cs-bytes"), 1532UL);
    e->insert(v.findTerm("flow.sc-bytes"), 48211UL);
    e->insert(v.findTerm("flow.bytes"), 49743UL);
    e->insert(v.findTerm("flow.cs-packets"), 12u);
    e->insert(v.findTerm("flow.sc-packets"), 40u);
    text(e, "bench.c-ip", "192.168.10.23");
    text(e, "bench.s-ip", "93.184.216.34");
    e->insert(v.findTerm("bench.c-port"), 50000u + port % 1000);
    e->insert(v.findTerm("bench.s-port"), port);
    text(e, "bench.protocol", "tcp");
    text(e, "bench.app", "http");
    e->insert(v.findTerm("bench.status"), 200u);
    text(e, "bench.uri", "/static/images/logo-large.png?version=20240102&lang=en");
    e->insert(v.findTerm("bench.rtt"), 0.01325);
    e->insert(v.findTerm("bench.vlan"), 101u);
    e->insert(v.findTerm("bench.ttl"), 64);
    return e;
}

std::string fieldsJson() {
    std::string json;
    const char* flow_terms[] = {"flow.hostname", "flow.flow-id",    "flow.cs-bytes",  "flow.sc-bytes",
                                "flow.bytes",    "flow.cs-packets", "flow.sc-packets"};
    for (const char* term : flow_terms)
        json +=
            std::string(json.empty() ? "" : ",") + R"({"name": ")" + term + R"(", "term": ")" + term + "\"}";
    for (const auto& term : BENCH_TERMS)
        json += R"(,{"name": ")" + std::string(term[0]) + R"(", "term": ")" + term[0] + "\"}";
    return json;
}

std::shared_ptr<RawEventStream> makeStream(const std::string& id, const std::string& filters) {
    auto stream = std::make_shared<RawEventStream>();
    const YajlParser parser(R"({"id": ")" + id + R"(", "extras": {"eventType": "flow.tcp-event", "max": 0},
        "fields": [)" + fieldsJson() +
                            "]" + filters + "}");
    stream->parseConfig(parser.get(), vocabulary());
    stream->setHttpInputFormat(true);
    stream->setHost("sensor-01");
    stream->setDefaultIndex("main");
    return stream;
}

void BM_SerializeFlowEventIntoOneStream(benchmark::State& state) {
    const auto stream = makeStream("one", "");
    const EventPtr event = flowEvent(80);
    SerializedEvents out;
    std::size_t bytes = 0;
    std::int64_t n = 0;
    for (auto _ : state) {
        stream->process(event, out);
        if ((++n & 1023) == 0) {
            stream->pop(out);
            for (const SerializedEvent& e : out) bytes += e.m_json.size();
        }
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_SerializeFlowEventIntoOneStream);

// Producers sharing one raw stream, as the processing threads share a
// sender's stream: each document is written outside the stream's lock and
// appended to the pending batch under it; a batch of `max` leaves from the
// producer that filled it. Compare the per-thread rate with 1 and 4 threads
// (and with the document alone, below) for what the shared batch costs.
void BM_RawStreamSharedByProducers(benchmark::State& state) {
    static std::shared_ptr<RawEventStream> shared;
    if (state.thread_index() == 0) {
        shared = std::make_shared<RawEventStream>();
        const YajlParser parser(R"({"id": "shared", "extras": {"eventType": "flow.tcp-event", "max": 10000},
            "fields": [)" + fieldsJson() +
                                "]}");
        shared->parseConfig(parser.get(), vocabulary());
        shared->setHttpInputFormat(true);
        shared->setHost("sensor-01");
        shared->setDefaultIndex("main");
    }
    const EventPtr event = flowEvent(80 + static_cast<unsigned>(state.thread_index()));
    SerializedEvents out;
    for (auto _ : state) {
        shared->process(event, out);
        if (!out.empty()) out.clear();
    }
    state.SetItemsProcessed(state.iterations());
    if (state.thread_index() == 0) shared.reset();
}
BENCHMARK(BM_RawStreamSharedByProducers)->Threads(1)->Threads(4)->UseRealTime();

// The document alone, without caching it.
void BM_SerializeFlowEventDocumentOnly(benchmark::State& state) {
    const auto stream = makeStream("one", "");
    const EventPtr event = flowEvent(80);
    for (auto _ : state) benchmark::DoNotOptimize(stream->serialize(*event));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SerializeFlowEventDocumentOnly);

// Each stream keeps the events of its own server port (a numeric rule) whose
// URI contains ".png" (a collating string rule): about one stream in ten
// takes each event.
void BM_OfferToFilteredStreams(benchmark::State& state) {
    UErrorCode status = U_ZERO_ERROR;
    uloc_setDefault("en_US", &status);
    const int count = static_cast<int>(state.range(0));
    std::vector<std::shared_ptr<RawEventStream>> streams;
    for (int i = 0; i < count; ++i) {
        streams.push_back(makeStream("s" + std::to_string(i),
                                     R"(, "filters": {"matchAllComparisons": true, "comparisons": [
            {"term": "bench.s-port", "type": "equals", "value": ")" +
                                         std::to_string(8000 + i % 10) + R"("},
            {"term": "bench.uri", "type": "contains", "value": ".png"}]})"));
    }
    std::vector<EventPtr> events;
    for (unsigned int p = 8000; p < 8010; ++p) events.push_back(flowEvent(p));
    SerializedEvents out;
    std::int64_t n = 0;
    for (auto _ : state) {
        const EventPtr& event = events[static_cast<std::size_t>(n % 10)];
        for (const auto& stream : streams) stream->offer(event, out);
        if ((++n & 1023) == 0) {
            for (const auto& stream : streams) stream->pop(out);
        }
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_OfferToFilteredStreams)->Arg(1)->Arg(10)->Arg(50);

}  // namespace
