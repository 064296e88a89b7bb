// Many processing threads push into one raw stream while the sender's timer
// pops it: every document leaves exactly once, each producer's in order.
#include "streams/support/StreamsFixture.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

using namespace ferrowind;
using streamtest::EventBuilder;
using streamtest::makeRawStream;

namespace {

constexpr int PRODUCERS = 6;
constexpr int EVENTS_PER_PRODUCER = 3000;

std::shared_ptr<RawEventStream> stream(int max) {
    return makeRawStream(R"({"id": "c", "extras": {"eventType": "flow.tcp-event", "max": )" +
                         std::to_string(max) + R"(}, "fields": [{"name": "t", "term": "test.text"}]})");
}

// {"t":"P:S"} -> (P, S)
std::pair<int, int> origin(std::string_view view) {
    const std::string json(view);
    const std::size_t colon = json.find(':', 6);
    return {std::stoi(json.substr(6, colon - 6)), std::stoi(json.substr(colon + 1))};
}

struct Batches {
    std::mutex mutex;
    std::vector<SerializedEvents> batches;
    std::size_t counted = 0;
    void add(SerializedEvents& out, std::size_t count) {
        if (out.empty() && count == 0) return;
        std::lock_guard<std::mutex> lock(mutex);
        batches.push_back(std::move(out));
        counted += count;
        out.clear();
    }
};

void run(RawEventStream& target, Batches& batches) {
    std::atomic<int> running{PRODUCERS};
    std::vector<std::thread> producers;
    for (int p = 0; p < PRODUCERS; ++p) {
        producers.emplace_back([&, p] {
            SerializedEvents out;
            for (int s = 0; s < EVENTS_PER_PRODUCER; ++s) {
                const EventPtr event =
                    EventBuilder().text("test.text", std::to_string(p) + ":" + std::to_string(s));
                const std::size_t count = target.offer(event, out);
                batches.add(out, count);
            }
            running.fetch_sub(1);
        });
    }
    std::thread popper([&] {
        SerializedEvents out;
        while (running.load() > 0) {
            const std::size_t count = target.pop(out);
            batches.add(out, count);
        }
    });
    for (auto& t : producers) t.join();
    popper.join();
    SerializedEvents out;
    const std::size_t count = target.popAll(out);
    batches.add(out, count);
}

// Every document exactly once, in batches no larger than `max` (0: no
// limit); within each batch each producer's in order.
void checkExactlyOnce(const Batches& batches, std::size_t max = 0) {
    std::vector<std::vector<bool>> seen(PRODUCERS, std::vector<bool>(EVENTS_PER_PRODUCER, false));
    std::size_t total = 0;
    for (const SerializedEvents& batch : batches.batches) {
        if (max != 0) EXPECT_LE(batch.size(), max);
        std::map<int, int> last;
        for (const SerializedEvent& e : batch) {
            const auto [p, s] = origin(e.m_json);
            ASSERT_FALSE(seen[p][s]) << e.m_json;
            seen[p][s] = true;
            if (last.count(p)) EXPECT_LT(last[p], s);
            last[p] = s;
            ++total;
        }
    }
    EXPECT_EQ(std::size_t(PRODUCERS) * EVENTS_PER_PRODUCER, total);
    EXPECT_EQ(total, batches.counted);
}

}  // namespace

TEST(RawStreamCacheThreads, TimerPopsWhileProducersPush) {
    const auto target = stream(0);
    Batches batches;
    run(*target, batches);
    checkExactlyOnce(batches);
    // One popper: across its batches, too, each producer's documents keep
    // their order.
    std::map<int, int> last;
    for (const SerializedEvents& batch : batches.batches) {
        for (const SerializedEvent& e : batch) {
            const auto [p, s] = origin(e.m_json);
            if (last.count(p)) ASSERT_LT(last[p], s);
            last[p] = s;
        }
    }
    EXPECT_EQ(0u, target->getCacheSize());
}

TEST(RawStreamCacheThreads, SizeLimitFlushesRaceTheTimer) {
    const auto target = stream(7);
    Batches batches;
    run(*target, batches);
    checkExactlyOnce(batches, 7);
    EXPECT_EQ(0u, target->getCacheSize());
}

// A limit large enough for each thread to gather documents of its own
// before they join the shared batch: still no batch above the limit, none
// lost or doubled, and each producer's in order within a batch.
TEST(RawStreamCacheThreads, ThreadBatchesKeepTheLimit) {
    for (const int max : {256, 1000}) {
        const auto target = stream(max);
        Batches batches;
        run(*target, batches);
        checkExactlyOnce(batches, max);
        EXPECT_EQ(0u, target->getCacheSize());
    }
}

TEST(RawStreamCacheThreads, StatisticsResetLosesNoAddition) {
    const auto target = stream(1);
    std::atomic<bool> done{false};
    std::vector<std::thread> producers;
    for (int p = 0; p < PRODUCERS; ++p) {
        producers.emplace_back([&] {
            for (int s = 0; s < EVENTS_PER_PRODUCER; ++s)
                target->updateStats(EventBuilder().value("flow.cs-bytes", 2UL));
        });
    }
    std::thread reporter([&] {
        while (!done.load()) {
            YajlGen gen;
            target->emitStats(gen, true);
        }
    });
    for (auto& t : producers) t.join();
    done = true;
    reporter.join();
    YajlGen gen;
    target->emitStats(gen, true);
    const unsigned char* buffer = nullptr;
    std::size_t length = 0;
    yajl_gen_get_buf(gen.get(), &buffer, &length);
    const std::string text(reinterpret_cast<const char*>(buffer), length);
    const std::string events = std::to_string(PRODUCERS * EVENTS_PER_PRODUCER);
    EXPECT_NE(std::string::npos,
              text.find("\"bytes_in\":" + std::to_string(2 * PRODUCERS * EVENTS_PER_PRODUCER)))
        << text;
    EXPECT_NE(std::string::npos, text.find("\"events\":" + events)) << text;
}
