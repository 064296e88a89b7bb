#include <dozi/scheduler.hpp>

#include "support/log_capture.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

using dozi_test::log_capture;

TEST(DoziScheduler, RunsPostedWorkOnItsThreads) {
    dozi::single_service_scheduler sched;
    sched.set_num_threads(3);
    sched.add_active_user();
    EXPECT_TRUE(sched.is_running());

    std::mutex mutex;
    std::set<std::thread::id> threads;
    std::atomic<int> done{0};
    std::promise<void> all_started;
    std::shared_future<void> release(all_started.get_future().share());
    for (int i = 0; i < 3; ++i) {
        sched.post([&] {
            {
                std::lock_guard lock(mutex);
                threads.insert(std::this_thread::get_id());
                if (threads.size() == 3) all_started.set_value();
            }
            release.wait();  // three tasks at once need three threads
            ++done;
        });
    }
    release.wait();
    sched.remove_active_user();
    sched.shutdown();
    EXPECT_EQ(3, done.load());
    EXPECT_EQ(3u, threads.size());
    EXPECT_FALSE(sched.is_running());
}

TEST(DoziScheduler, ShutdownWaitsForUsersWithWorkInFlight) {
    log_capture log("dozi", log4cplus::INFO_LOG_LEVEL);
    dozi::single_service_scheduler sched;
    sched.set_num_threads(2);
    sched.add_active_user();

    std::promise<void> started;
    std::atomic<bool> finished{false};
    sched.add_active_user();  // the task's own registration
    sched.post([&] {
        started.set_value();
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        finished = true;
        sched.remove_active_user();
    });
    started.get_future().wait();
    sched.remove_active_user();
    sched.shutdown();  // must wait for the task's user to leave
    EXPECT_TRUE(finished.load());
    EXPECT_TRUE(log.contains(log4cplus::INFO_LOG_LEVEL, "Waiting for 1 scheduler users to finish"));

    // a stopped scheduler starts again when a user registers
    std::promise<int> again;
    sched.add_active_user();
    sched.post([&] { again.set_value(7); });
    EXPECT_EQ(7, again.get_future().get());
    sched.remove_active_user();
    sched.shutdown();
}

TEST(DoziScheduler, ConcurrentShutdownsStopItOnce) {
    log_capture log("dozi", log4cplus::INFO_LOG_LEVEL);
    dozi::single_service_scheduler sched;
    sched.set_num_threads(2);
    sched.add_active_user();
    // both callers wait for the user; when it leaves, one of them stops the
    // threads and the other waits for that
    auto first = std::async(std::launch::async, [&] { sched.shutdown(); });
    auto second = std::async(std::launch::async, [&] { sched.shutdown(); });
    while (log.count(log4cplus::INFO_LOG_LEVEL, "Waiting for 1 scheduler users to finish") < 2)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    sched.remove_active_user();
    first.get();
    second.get();
    EXPECT_FALSE(sched.is_running());
    EXPECT_EQ(1u, log.count(log4cplus::INFO_LOG_LEVEL, "The thread scheduler has shutdown"));
}

TEST(DoziScheduler, HandlerExceptionIsLoggedAndThreadGoesOn) {
    log_capture log("dozi", log4cplus::INFO_LOG_LEVEL);
    dozi::single_service_scheduler sched;
    sched.set_num_threads(1);
    sched.add_active_user();
    sched.post([] { throw std::runtime_error("handler failed"); });
    sched.post([] { throw 42; });
    std::promise<void> next;
    sched.post([&] { next.set_value(); });  // runs on the same, only thread
    next.get_future().wait();
    sched.remove_active_user();
    sched.shutdown();
    EXPECT_TRUE(log.contains(log4cplus::ERROR_LOG_LEVEL, "handler failed"));
    EXPECT_TRUE(log.contains(log4cplus::ERROR_LOG_LEVEL, "caught unrecognized exception"));
}

TEST(DoziScheduler, TimersRunOnTheService) {
    dozi::single_service_scheduler sched;
    sched.add_active_user();
    boost::asio::steady_timer timer(sched.get_io_service());
    std::promise<std::pair<boost::system::error_code, std::thread::id>> fired;
    auto result = fired.get_future();
    timer.expires_after(std::chrono::milliseconds(10));
    timer.async_wait([&](const boost::system::error_code& ec) {
        fired.set_value({ec, std::this_thread::get_id()});
    });
    // Bounded: a timer that never fires fails the test instead of hanging it.
    const bool ran = result.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    if (!ran) timer.cancel();
    sched.remove_active_user();
    sched.shutdown();
    ASSERT_TRUE(ran) << "the timer's handler never ran";
    const auto [ec, thread] = result.get();
    EXPECT_FALSE(ec) << ec.message();
    EXPECT_NE(thread, std::this_thread::get_id()) << "handlers run on the scheduler's threads";
}

TEST(DoziScheduler, ShutdownFromOwnHandlerDoesNotDeadlock) {
    auto sched = std::make_unique<dozi::single_service_scheduler>();
    sched->set_num_threads(2);
    sched->add_active_user();
    sched->remove_active_user();
    std::promise<void> done;
    sched->post([&] {
        sched->shutdown();
        done.set_value();
    });
    done.get_future().wait();
    EXPECT_FALSE(sched->is_running());
    sched->join();
    // the destructor waits for the handler's thread to leave
    sched.reset();

    // and the scheduler can be started again after such a shutdown
    dozi::single_service_scheduler again;
    again.add_active_user();
    again.post([&again] { again.shutdown(); });
    again.remove_active_user();
    again.join();
    again.add_active_user();
    std::promise<void> ran;
    again.post([&] { ran.set_value(); });
    ran.get_future().wait();
    again.remove_active_user();
}

namespace {
// How many of `n` posted tasks were seen running at once: each waits up to
// `wait` for all n to have started.
int tasksAtOnce(dozi::single_service_scheduler& sched, int n,
                std::chrono::milliseconds wait = std::chrono::seconds(10)) {
    std::mutex mutex;
    std::condition_variable changed;
    int running = 0;
    int most = 0;
    int finished = 0;
    for (int i = 0; i < n; ++i) {
        sched.post([&] {
            std::unique_lock lock(mutex);
            most = std::max(most, ++running);
            changed.notify_all();
            changed.wait_for(lock, wait, [&] { return most == n; });
            --running;
            ++finished;
            changed.notify_all();
        });
    }
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return finished == n; });
    return most;
}
}  // namespace

TEST(DoziScheduler, GrowStartsThreadsNowAndAtTheNextStart) {
    dozi::single_service_scheduler sched;
    sched.set_num_threads(1);
    sched.add_active_user();
    EXPECT_EQ(1, tasksAtOnce(sched, 2, std::chrono::milliseconds(100)));

    // from one of its own handlers, as a reload does
    std::promise<void> grown;
    sched.post([&] {
        sched.grow(3);
        grown.set_value();
    });
    grown.get_future().wait();
    EXPECT_EQ(3, tasksAtOnce(sched, 3));
    sched.grow(2);  // never fewer
    EXPECT_EQ(3u, sched.get_num_threads());

    sched.remove_active_user();
    sched.shutdown();
    sched.add_active_user();
    EXPECT_EQ(3, tasksAtOnce(sched, 3));
    sched.remove_active_user();
    sched.shutdown();

    // a stopped scheduler starts the grown count
    dozi::single_service_scheduler stopped;
    stopped.set_num_threads(1);
    stopped.grow(2);
    stopped.add_active_user();
    EXPECT_EQ(2, tasksAtOnce(stopped, 2));
    stopped.remove_active_user();
    stopped.shutdown();
}
