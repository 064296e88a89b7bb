// Counts kept per thread and summed where read: every add is seen, also with
// more threads than slots (threads then share a line) and while a reader takes
// the counts back to zero; unsigned counts wrap as one count would.
#include <ferrowind/ThreadCounters.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

using ferrowind::ThreadCounters;
using ferrowind::ThreadTableCounters;

namespace {

template <typename F>
void onThreads(unsigned threads, F body) {
    std::vector<std::thread> all;
    for (unsigned t = 0; t < threads; ++t) all.emplace_back([&body, t] { body(t); });
    for (auto& thread : all) thread.join();
}

TEST(ThreadCounters, SumsEveryAddOfMoreThreadsThanSlots) {
    constexpr unsigned THREADS = ThreadCounters<std::uint64_t, 2>::SLOTS + 6;
    constexpr unsigned ADDS = 2000;
    ThreadCounters<std::uint64_t, 2> counts;
    ThreadTableCounters<4096> table;
    onThreads(THREADS, [&](unsigned t) {
        for (unsigned i = 0; i < ADDS; ++i) {
            counts.add(0);
            counts.add(1, 3);
            table.add(7);
            table.add(t);  // a count of the thread's own
        }
    });
    EXPECT_EQ(counts.sum(0), std::uint64_t{THREADS} * ADDS);
    EXPECT_EQ(counts.sum(1), std::uint64_t{THREADS} * ADDS * 3);
    EXPECT_EQ(table.sum(7), std::uint64_t{THREADS} * ADDS + (7 < THREADS ? ADDS : 0));
    EXPECT_EQ(table.sum(THREADS - 1), ADDS);
    EXPECT_EQ(table.sum(4095), 0u);
}

TEST(ThreadCounters, TakeWhileThreadsAddLosesNothing) {
    constexpr unsigned THREADS = 4;
    constexpr unsigned ADDS = 50000;
    ThreadCounters<std::uint64_t, 1> counts;
    std::atomic<bool> done{false};
    std::uint64_t taken = 0;
    std::thread reader([&] {
        while (!done.load()) taken += counts.take(0);
    });
    onThreads(THREADS, [&](unsigned) {
        for (unsigned i = 0; i < ADDS; ++i) counts.add(0);
    });
    done = true;
    reader.join();
    taken += counts.take(0);
    EXPECT_EQ(taken, std::uint64_t{THREADS} * ADDS);
    EXPECT_EQ(counts.sum(0), 0u);
}

TEST(ThreadCounters, UnsignedCountsWrapAsOneCountWould) {
    ThreadCounters<std::uint32_t, 1> counts;
    std::thread([&] { counts.add(0, 0xFFFFFFF0u); }).join();
    std::thread([&] { counts.add(0, 0x20u); }).join();
    counts.add(0, 0x20u);
    EXPECT_EQ(counts.sum(0), 0x40u - 0x10u);
}

}  // namespace
