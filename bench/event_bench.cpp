// Building, reusing and releasing events on the packet path: events/s and
// heap bytes per event for 10 and 100 values (half numbers, half texts).
#include <ferrowind/Event.hpp>

#include <benchmark/benchmark.h>
#include <malloc.h>

#include <string>
#include <vector>

using namespace ferrowind;

namespace {

const char* const TEXTS[] = {"GET",
                             "/index.html?q=1",
                             "example.org",
                             "Mozilla/5.0 (X11; Linux x86_64)",
                             "text/html; charset=utf-8",
                             "192.0.2.17"};

void fill(Event& event, int values) {
    for (int i = 0; i < values; ++i) {
        const auto ref = static_cast<Vocabulary::TermRef>((i * 37) % values + 1);  // not in order
        if (i % 2 == 0) {
            event.insert(ref, static_cast<unsigned int>(i));
        } else {
            event.setString(ref, TEXTS[i % 6]);
        }
    }
}

// Heap bytes in use per live event, malloc overhead included.
double bytesPerEvent(int values) {
    constexpr int COUNT = 1000;
    EventFactory factory;
    std::vector<EventPtr> events(COUNT);
    const auto before = mallinfo2().uordblks;
    for (EventPtr& event : events) {
        factory.create(event, 1);
        fill(*event, values);
    }
    const auto after = mallinfo2().uordblks;
    return static_cast<double>(after - before) / COUNT;
}

void BM_EventBuildAndRelease(benchmark::State& state) {
    const int values = static_cast<int>(state.range(0));
    EventFactory factory;
    for (auto _ : state) {
        EventPtr event;
        factory.create(event, 1);
        fill(*event, values);
        benchmark::DoNotOptimize(event.get());
    }  // the handle's release frees values and event
    state.SetItemsProcessed(state.iterations());
    // Not measurable where malloc is replaced (sanitizer builds).
    if (const double bytes = bytesPerEvent(values); bytes > 0) state.counters["bytes_per_event"] = bytes;
}
BENCHMARK(BM_EventBuildAndRelease)->Arg(10)->Arg(100);

// A producer that keeps its handle: the event block is reused, values are not.
void BM_EventReuse(benchmark::State& state) {
    const int values = static_cast<int>(state.range(0));
    EventFactory factory;
    EventPtr event;
    for (auto _ : state) {
        factory.create(event, 1);
        fill(*event, values);
        benchmark::DoNotOptimize(event.get());
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EventReuse)->Arg(10)->Arg(100);

// An event handed to several consumers (streams) that copy its texts into
// their own events and release everything.
void BM_EventShareAndRelease(benchmark::State& state) {
    const int values = static_cast<int>(state.range(0));
    EventFactory factory;
    EventPtr source;
    factory.create(source, 1);
    fill(*source, values);
    for (auto _ : state) {
        EventContainer consumers(4, source);
        EventPtr merged;
        factory.create(merged, 2);
        *merged += *source;  // shares every blob
        consumers.clear();
        merged.reset();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EventShareAndRelease)->Arg(10)->Arg(100);

}  // namespace
