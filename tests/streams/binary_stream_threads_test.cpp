// Binary streams written by several processing threads while the timer flushes.
#include "streams/support/StreamsFixture.hpp"

#include <marrowfin/streams/BinaryStream.hpp>

#include <ferrowind/EventStream.hpp>
#include <ferrowind/YajlParser.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

using namespace ferrowind;

TEST(BinaryStreamThreads, EveryEventLandsInExactlyOneDecodableChunk) {
    auto stream = std::make_shared<BinaryStream>();
    const YajlParser parser(R"({"id": "capture", "extras": {"eventType": "flow.tcp-event", "max": 50}})");
    stream->parseConfig(parser.get(), streamtest::vocabulary());

    constexpr int kThreads = 4;
    constexpr int kEvents = 500;
    std::mutex chunks_mutex;
    std::vector<std::string> chunks;
    std::atomic<std::size_t> counted{0};
    auto keep = [&](SerializedEvents& out, std::size_t handed) {
        if (handed == 0) return;
        counted += handed;
        std::lock_guard lock(chunks_mutex);
        chunks.emplace_back(out.at(0).m_json);
    };
    std::atomic<bool> done{false};
    std::thread timer([&] {
        SerializedEvents out;
        while (!done) keep(out, stream->flushCache(out));
    });
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t) {
        writers.emplace_back([&, t] {
            SerializedEvents out;
            for (int i = 0; i < kEvents; ++i)
                keep(out,
                     stream->process(streamtest::EventBuilder().value("test.int32", t * kEvents + i), out));
        });
    }
    for (std::thread& w : writers) w.join();
    done = true;
    timer.join();
    SerializedEvents out;
    keep(out, stream->flushCache(out));

    EXPECT_EQ(static_cast<std::size_t>(kThreads * kEvents), counted.load());
    std::vector<bool> seen(kThreads * kEvents, false);
    for (const std::string& chunk : chunks) {
        EventStream reader;
        reader.updateVocabulary(streamtest::vocabulary());
        std::stringbuf in(chunk);
        reader.init(&in);
        for (EventPtr event; reader.read(event); event.reset()) {
            const int n = boost::get<int>(event->equal_range(streamtest::ref("test.int32")).first->value);
            ASSERT_FALSE(seen.at(n)) << n;
            seen[n] = true;
        }
    }
    EXPECT_EQ(seen.end(), std::find(seen.begin(), seen.end(), false));
}
