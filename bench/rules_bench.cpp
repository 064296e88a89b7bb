// Filter evaluation per comparison family (events/s) and the binary event
// codec's write and read speed (bytes/s).
#include <ferrowind/EventStream.hpp>
#include <ferrowind/RuleChain.hpp>
#include <ferrowind/YajlParser.hpp>

#include <benchmark/benchmark.h>
#include <unicode/uloc.h>
#include <boost/date_time/posix_time/posix_time.hpp>

#include <sstream>
#include <string>
#include <vector>

using namespace ferrowind;

namespace {

Vocabulary makeVocabulary() {
    Vocabulary v;
    v.addTerm(Vocabulary::Term("b.event", Vocabulary::TYPE_OBJECT));
    v.addTerm(Vocabulary::Term("b.uint32", Vocabulary::TYPE_UINT32));
    v.addTerm(Vocabulary::Term("b.double", Vocabulary::TYPE_DOUBLE));
    v.addTerm(Vocabulary::Term("b.string", Vocabulary::TYPE_STRING));
    Vocabulary::Term when("b.datetime", Vocabulary::TYPE_DATE_TIME);
    when.format = "%Y-%m-%d %H:%M:%S";
    v.addTerm(when);
    v.addTerm(Vocabulary::Term("b.int64", Vocabulary::TYPE_INT64));
    v.addTerm(Vocabulary::Term("b.blob", Vocabulary::TYPE_BLOB));
    return v;
}

const Vocabulary& vocabulary() {
    static const Vocabulary v = makeVocabulary();
    return v;
}

// A typical HTTP-ish event: a few numbers, a time and some text.
EventPtr makeEvent() {
    const Vocabulary& v = vocabulary();
    EventFactory factory;
    EventPtr event;
    factory.create(event, v.findTerm("b.event"));
    DummyEventAllocator& alloc = event->getAllocator();
    event->insert(v.findTerm("b.uint32"), 200u);
    event->insert(v.findTerm("b.uint32"), 1234u);
    event->insert(v.findTerm("b.double"), 0.125);
    const std::string host = "www.example.com";
    const std::string path = "/static/images/logo-large.png?version=20240102&lang=en";
    event->insert(v.findTerm("b.string"), Blob(alloc, host.data(), host.size()));
    event->insert(v.findTerm("b.string"), Blob(alloc, path.data(), path.size()));
    event->insert(v.findTerm("b.datetime"),
                  boost::posix_time::ptime(boost::gregorian::date(2024, 1, 2), boost::posix_time::hours(10)));
    event->insert(v.findTerm("b.int64"), -5000000000L);
    const std::string body(512, 'x');
    event->insert(v.findTerm("b.blob"), Blob(alloc, body.data(), body.size()));
    return event;
}

void BM_Filter(benchmark::State& state, const std::string& comparison) {
    UErrorCode status = U_ZERO_ERROR;
    uloc_setDefault("en_US", &status);
    const YajlParser parser("{\"comparisons\": [" + comparison + "]}");
    RuleChain chain;
    chain.parseConfig(parser.get(), vocabulary());
    const EventPtr event = makeEvent();
    for (auto _ : state) benchmark::DoNotOptimize(chain.matches(event));
    state.SetItemsProcessed(state.iterations());
}

void registerFilters() {
    const std::pair<const char*, const char*> families[] = {
        {"generic/is-defined", R"({"term": "b.string", "type": "is-defined"})"},
        {"numeric/greater-than", R"({"term": "b.uint32", "type": "greater-than", "value": "1000"})"},
        {"numeric/equals-miss", R"({"term": "b.uint32", "type": "equals", "value": "7"})"},
        {"string/exact-match", R"({"term": "b.string", "type": "exact-match", "value": "www.example.com"})"},
        {"string/exact-match-primary",
         R"({"term": "b.string", "type": "exact-match-primary", "value": "WWW.EXAMPLE.COM"})"},
        {"string/contains", R"({"term": "b.string", "type": "contains", "value": "logo"})"},
        {"string/starts-with", R"({"term": "b.string", "type": "starts-with", "value": "/static"})"},
        {"string/ends-with", R"({"term": "b.string", "type": "ends-with", "value": "lang=en"})"},
        {"string/ordered-before", R"({"term": "b.string", "type": "ordered-before", "value": "a"})"},
        {"string/regex", R"({"term": "b.string", "type": "regex", "value": "logo-[a-z]+\\.png"})"},
        {"date_time/earlier-date-time",
         R"({"term": "b.datetime", "type": "earlier-date-time", "value": "2024-06-01 00:00:00"})"},
        {"date/same-date", R"({"term": "b.datetime", "type": "same-date", "value": "2024-01-02 00:00:00"})"},
        {"time/later-time",
         R"({"term": "b.datetime", "type": "later-time", "value": "2000-01-01 09:00:00"})"},
    };
    for (const auto& [name, comparison] : families) {
        benchmark::RegisterBenchmark((std::string("BM_Filter/") + name).c_str(), BM_Filter,
                                     std::string(comparison));
    }
}

[[maybe_unused]] const bool registered = (registerFilters(), true);

void BM_CodecWrite(benchmark::State& state) {
    const EventPtr event = makeEvent();
    EventStream codec;
    codec.updateVocabulary(vocabulary());
    std::stringbuf out;
    codec.init(&out);
    codec.write(event);
    const std::size_t event_bytes = out.str().size();  // the first event carries header and definitions
    std::size_t bytes = 0;
    std::size_t written = 0;
    for (auto _ : state) {
        codec.write(event);
        bytes += event_bytes;
        if (++written == 4096) {  // keep the buffer from growing without end
            state.PauseTiming();
            out.str("");
            written = 0;
            state.ResumeTiming();
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CodecWrite);

void BM_CodecRead(benchmark::State& state) {
    const EventPtr event = makeEvent();
    EventStream writer;
    writer.updateVocabulary(vocabulary());
    std::stringbuf out;
    writer.init(&out);
    constexpr int EVENTS = 1000;
    for (int i = 0; i < EVENTS; ++i) writer.write(event);
    const std::string bytes = out.str();

    EventStream reader;
    reader.updateVocabulary(vocabulary());
    std::int64_t events = 0;
    for (auto _ : state) {
        std::stringbuf in(bytes);
        reader.init(&in);
        EventPtr read;
        while (reader.read(read)) ++events;
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(bytes.size()));
    state.SetItemsProcessed(events);
}
BENCHMARK(BM_CodecRead);

}  // namespace
