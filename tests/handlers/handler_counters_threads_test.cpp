// A handler class's counters take additions from more processing threads than they have slots,
// while the statistics read them (run under ThreadSanitizer).
#include <qosmos/ProtocolHandler.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace handler_counters_threads_test {

using qosmos::handlers::HandlerCounters;

TEST(HandlerCountersThreadsTest, EveryAdditionOfEveryThreadIsCounted) {
    HandlerCounters counters;
    constexpr int kThreads = 20, kAdds = 5000;
    std::atomic<bool> done{false};
    std::thread reader([&] {
        std::uint64_t last = 0;
        while (!done.load()) {
            const std::uint64_t now = counters.load(HandlerCounters::attributes);
            EXPECT_GE(now, last);  // a reader never sees the sum go back
            last = now;
        }
    });
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < kAdds; ++i) {
                counters.add(HandlerCounters::attributes, 1);
                counters.add(HandlerCounters::events, 2);
                counters.add(HandlerCounters::errors, 0);
            }
        });
    for (auto& t : threads) t.join();
    done = true;
    reader.join();
    EXPECT_EQ(std::uint64_t{kThreads} * kAdds, counters.load(HandlerCounters::attributes));
    EXPECT_EQ(std::uint64_t{kThreads} * kAdds * 2, counters.load(HandlerCounters::events));
    EXPECT_EQ(0u, counters.load(HandlerCounters::errors));
    EXPECT_EQ(0u, counters.load(HandlerCounters::flows));
}

}  // namespace handler_counters_threads_test
