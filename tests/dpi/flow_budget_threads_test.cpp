// Workers on their own threads making and ending flows against one engine's flow limit (run under
// ThreadSanitizer): the limit is never exceeded, and once every worker holds what it could get,
// together they hold exactly the limit.
#include <dpi/qmdpi.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <thread>
#include <vector>

namespace dpi_flow_budget_threads_test {

TEST(DpiThreadsTest, FlowLimitHoldsWhileWorkersMakeAndEndFlows) {
    constexpr int kWorkers = 4, kLimit = 150, kRounds = 30;
    qmdpi_engine* engine = qmdpi_engine_create("injection_mode=stream;nb_workers=4;nb_flows=150");
    qmdpi_bundle* bundle = qmdpi_bundle_create_from_file(engine, nullptr);
    ASSERT_NE(bundle, nullptr);
    std::vector<qmdpi_worker*> workers;
    for (int i = 0; i < kWorkers; ++i) workers.push_back(qmdpi_worker_create(engine));
    std::atomic<int> live{0}, most{0};
    std::atomic<bool> overflow{false};
    std::barrier<> filled(kWorkers);
    std::vector<int> totals(kRounds, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kWorkers; ++t) {
        threads.emplace_back([&, t] {
            qmdpi_worker* w = workers[static_cast<size_t>(t)];
            uint8_t a[4] = {10, 0, 0, static_cast<uint8_t>(t)};
            uint16_t port = 1;
            std::vector<qmdpi_flow*> mine;
            for (int round = 0; round < kRounds; ++round) {
                // Churn: make and end flows, some kept a while.
                for (int i = 0; i < 200; ++i) {
                    if (qmdpi_flow* f =
                            qmdpi_flow_create(w, QMDPI_PROTO_IP, QMDPI_PROTO_UDP, a, port++, a, 53)) {
                        int now = live.fetch_add(1) + 1;
                        int seen = most.load();
                        while (now > seen && !most.compare_exchange_weak(seen, now)) {
                        }
                        if (now > kLimit) overflow = true;
                        mine.push_back(f);
                    }
                    if (mine.size() > static_cast<size_t>(5 + t * 7) || (i % 3 == 0 && !mine.empty())) {
                        live.fetch_sub(1);
                        qmdpi_flow_destroy(w, mine.back(), nullptr);
                        mine.pop_back();
                    }
                }
                // Fill: every worker takes what it can get; together that is the limit.
                while (qmdpi_flow* f =
                           qmdpi_flow_create(w, QMDPI_PROTO_IP, QMDPI_PROTO_UDP, a, port++, a, 53)) {
                    live.fetch_add(1);
                    mine.push_back(f);
                }
                filled.arrive_and_wait();
                if (t == 0) totals[static_cast<size_t>(round)] = live.load();
                filled.arrive_and_wait();
                for (qmdpi_flow* f : mine) {
                    live.fetch_sub(1);
                    qmdpi_flow_destroy(w, f, nullptr);
                }
                mine.clear();
                filled.arrive_and_wait();
            }
        });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_FALSE(overflow.load());
    EXPECT_LE(most.load(), kLimit);
    for (int round = 0; round < kRounds; ++round)
        EXPECT_EQ(totals[static_cast<size_t>(round)], kLimit) << round;
    EXPECT_EQ(qmdpi_bundle_flow_get_count(bundle), 0);
    qmdpi_engine_destroy(engine);
}

}  // namespace dpi_flow_budget_threads_test
