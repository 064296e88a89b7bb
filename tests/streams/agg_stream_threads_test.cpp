// Many processing threads aggregate into one stream while the sender's timer
// pops it: every event is counted once, and no window of a key is written twice.
#include "streams/support/StreamsFixture.hpp"

#include <marrowfin/streams/AggEventStream.hpp>

#include <ferrowind/YajlParser.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <set>
#include <thread>
#include <vector>

using namespace ferrowind;

namespace aggthreads {

constexpr int PRODUCERS = 6;
constexpr int EVENTS_PER_PRODUCER = 3000;

std::shared_ptr<AggEventStream> stream(bool event_time) {
    auto s = std::make_shared<AggEventStream>(event_time);
    const YajlParser parser(
        R"J({"id":"c","extras":{"eventType":"flow.tcp-event","interval":1},"fields":[)J"
        R"J({"name":"h","term":"test.text","aggType":"key"},{"name":"n","term":"test.int32","aggType":["sum"]}]})J");
    s->parseConfig(parser.get(), streamtest::vocabulary());
    return s;
}

struct Totals {
    long long count = 0;
    long long sum = 0;
    std::set<std::string> windows;  // stamp and key
    bool repeated = false;
};

void tally(const SerializedEvents& out, Totals& totals) {
    static const std::regex doc(R"J(\{"endtime":"([^"]+)".*"count":(\d+),"h":"([^"]*)","sum\(n\)":(\d+)\})J");
    for (const SerializedEvent& e : out) {
        const std::string json(e.m_json);
        std::smatch m;
        ASSERT_TRUE(std::regex_match(json, m, doc)) << json;
        totals.count += std::stoll(m[2]);
        totals.sum += std::stoll(m[4]);
        if (!totals.windows.insert(m[1].str() + " " + m[3].str()).second) totals.repeated = true;
    }
}

void run(bool event_time) {
    const auto s = stream(event_time);
    std::atomic<bool> done{false};
    Totals totals;
    std::thread timer([&] {
        while (!done.load()) {
            SerializedEvents out;
            s->pop(out);
            tally(out, totals);
            std::this_thread::yield();
        }
    });
    std::vector<std::thread> producers;
    for (int p = 0; p < PRODUCERS; ++p) {
        producers.emplace_back([&, p] {
            SerializedEvents sink;
            for (int i = 0; i < EVENTS_PER_PRODUCER; ++i) {
                // Each producer's clock runs on its own, so some events arrive late.
                streamtest::EventBuilder e;
                e.text("test.text", "h" + std::to_string(i % 7))
                    .value("test.int32", 2)
                    .value("time.end-time", streamtest::epochPlus(1000000LL * (100 + i / 50 + p)));
                s->offer(e, sink);
            }
        });
    }
    for (std::thread& t : producers) t.join();
    done.store(true);
    timer.join();
    SerializedEvents out;
    s->popAll(out);
    tally(out, totals);

    EXPECT_EQ(0u, s->getErrorCount());
    EXPECT_EQ(PRODUCERS * EVENTS_PER_PRODUCER, totals.count);
    EXPECT_EQ(2LL * PRODUCERS * EVENTS_PER_PRODUCER, totals.sum);
    if (event_time) EXPECT_FALSE(totals.repeated);
}

TEST(AggStreamThreads, EventTimeWindowsCountEveryEventOnce) { run(true); }

TEST(AggStreamThreads, WallClockWindowsCountEveryEventOnce) { run(false); }

}  // namespace aggthreads
