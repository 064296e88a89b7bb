#include <ferrowind/LockedQueue.hpp>
#include <ferrowind/ReactionScheduler.hpp>

#include "support/LogCapture.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

using ferrowind::LockedQueue;
using ferrowind::ReactionScheduler;

namespace reaction_scheduler_test {

// Waits (without a time limit of its own) until `done` holds.
template <class Pred>
void waitUntil(Pred done) {
    while (!done()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

}  // namespace reaction_scheduler_test

using reaction_scheduler_test::waitUntil;

TEST(LockedQueueThreads, ManyProducersAndConsumersTakeEveryItemOnceInProducerOrder) {
    using Queue = LockedQueue<int, 64, 1>;  // small bound: producers do wait
    Queue queue;
    constexpr int kProducers = 4, kConsumers = 4, kPerProducer = 5000;
    std::atomic<int> taken{0};
    std::atomic<bool> stop{false};
    std::vector<std::vector<int>> seen(kConsumers);
    std::vector<std::thread> threads;
    for (int c = 0; c < kConsumers; ++c) {
        threads.emplace_back([&, c] {
            Queue::ConsumerThread me;
            me.m_wakeup_time = boost::posix_time::milliseconds(5);
            while (!stop) {
                int item;
                if (queue.pop(item, me)) {
                    seen[c].push_back(item);
                    ++taken;
                }
            }
        });
    }
    for (int p = 0; p < kProducers; ++p) {
        threads.emplace_back([&, p] {
            for (int i = 0; i < kPerProducer; ++i) queue.push(p * kPerProducer + i);
        });
    }
    waitUntil([&] { return taken == kProducers * kPerProducer; });
    stop = true;
    for (auto& t : threads) t.join();
    EXPECT_EQ(queue.size(), 0u);
    std::set<int> all;
    for (const auto& s : seen) {
        all.insert(s.begin(), s.end());
        // Each consumer sees one producer's items in the order they were added.
        std::vector<int> last(kProducers, -1);
        for (int v : s) {
            EXPECT_LT(last[v / kPerProducer], v);
            last[v / kPerProducer] = v;
        }
    }
    EXPECT_EQ(all.size(), static_cast<std::size_t>(kProducers * kPerProducer));
}

TEST(LockedQueueThreads, FullQueueMakesTheProducerWaitInsteadOfDropping) {
    LockedQueue<int> queue;  // the scheduler's bound: 250,000
    for (int i = 0; i < 250000; ++i) queue.push(i);
    EXPECT_EQ(queue.size(), 250000u);
    std::atomic<bool> pushed{false};
    std::thread producer([&] {
        queue.push(-1);
        pushed = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(pushed);
    EXPECT_EQ(queue.size(), 250000u);
    LockedQueue<int>::ConsumerThread me;
    int item = 0;
    ASSERT_TRUE(queue.pop(item, me));
    EXPECT_EQ(item, 0);
    producer.join();
    EXPECT_TRUE(pushed);
    EXPECT_EQ(queue.size(), 250000u);
    queue.clear();
    EXPECT_EQ(queue.size(), 0u);
    EXPECT_FALSE(queue.pop(item, me));  // an empty queue after clear (times out after 1 s)
}

TEST(LockedQueueThreads, PushWakesAnIdleConsumerAndATimedOutOneLeavesTheIdleStack) {
    using Queue = LockedQueue<int>;
    Queue queue;
    // Short waits: the consumers time out again and again while nothing
    // arrives, and each must leave the idle stack when it does; a record left
    // there would be woken by a later push after its owner freed it.
    for (int round = 0; round < 20; ++round) {
        auto consumer = std::make_unique<Queue::ConsumerThread>();
        consumer->m_wakeup_time = boost::posix_time::milliseconds(1);
        int item;
        EXPECT_FALSE(queue.pop(item, *consumer));
    }
    // An untimed waiter is woken by exactly the push that gives it work.
    Queue::ConsumerThread waiter;
    waiter.m_wakeup_time = boost::posix_time::time_duration(boost::posix_time::not_a_date_time);
    std::atomic<int> got{-1};
    std::thread worker([&] {
        int item;
        while (!queue.pop(item, waiter)) {
        }
        got = item;
    });
    queue.push(42);
    worker.join();
    EXPECT_EQ(got, 42);
}

TEST(ReactionSchedulerThreads, RunsPostedTasksOnItsWorkersAndSurvivesFailingTasks) {
    testsupport::LogCapture log("stream.test.scheduler");
    ReactionScheduler scheduler;
    scheduler.set_logger(log4cplus::Logger::getInstance("stream.test.scheduler"));
    scheduler.set_num_threads(4);
    scheduler.add_active_user();
    EXPECT_TRUE(scheduler.is_running());
    std::atomic<int> ran{0};
    constexpr int kProducers = 4, kTasks = 2000;
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
        producers.emplace_back([&] {
            for (int i = 0; i < kTasks; ++i) {
                if (i % 500 == 0) {
                    scheduler.post([] { throw std::runtime_error("task failed"); });
                    scheduler.post([] { throw 7; });
                }
                scheduler.post([&] { ++ran; });
            }
        });
    }
    for (auto& t : producers) t.join();
    waitUntil([&] { return ran == kProducers * kTasks; });
    EXPECT_EQ(scheduler.getQueueSize(), 0u);
    EXPECT_TRUE(log.contains("ERROR task failed"));
    EXPECT_TRUE(log.contains("ERROR caught unrecognized exception"));
    EXPECT_TRUE(log.contains("INFO Performing Event allocator garbage collection"));
    EXPECT_TRUE(log.contains("INFO thread starting"));
    scheduler.remove_active_user();
    scheduler.shutdown();
    EXPECT_FALSE(scheduler.is_running());
    EXPECT_TRUE(log.contains("INFO thread exiting"));
}

TEST(ReactionSchedulerThreads, TasksQueuedAtShutdownAreNotRunAndClearDropsThem) {
    ReactionScheduler scheduler;
    scheduler.set_num_threads(2);
    scheduler.add_active_user();
    // Hold both workers so that the next tasks stay queued.
    std::mutex gate;
    std::unique_lock hold(gate);
    std::atomic<int> blocked{0}, ran{0};
    for (int i = 0; i < 2; ++i)
        scheduler.post([&] {
            ++blocked;
            std::lock_guard wait(gate);
        });
    waitUntil([&] { return blocked == 2; });
    for (int i = 0; i < 10; ++i) scheduler.post([&] { ++ran; });
    EXPECT_EQ(scheduler.getQueueSize(), 10u);
    scheduler.remove_active_user();
    std::thread stopper([&] { scheduler.shutdown(); });
    waitUntil([&] { return !scheduler.is_running(); });
    hold.unlock();
    stopper.join();
    EXPECT_EQ(ran, 0);
    EXPECT_EQ(scheduler.getQueueSize(), 10u);
    scheduler.clearQueue();
    EXPECT_EQ(scheduler.getQueueSize(), 0u);
    // A new start runs new work on new threads.
    scheduler.add_active_user();
    scheduler.post([&] { ++ran; });
    waitUntil([&] { return ran == 1; });
    scheduler.remove_active_user();
}
