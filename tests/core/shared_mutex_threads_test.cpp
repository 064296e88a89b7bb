// The reactors' readers-writer lock with the boost lock types: readers share
// it, an exclusive owner waits for them and holds new ones back while it
// waits, upgrade ownership reads beside readers, becomes exclusive and back,
// and may be released on another thread; no write is lost under load, also
// with more threads than reader slots. Thread slot numbers.
#include <ferrowind/SharedMutex.hpp>
#include <ferrowind/ThreadSlot.hpp>

#include <gtest/gtest.h>
#include <boost/thread/locks.hpp>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

using ferrowind::SharedMutex;

namespace {

// What the threads did, in order.
struct Trace {
    std::mutex mutex;
    std::string text;
    void add(const std::string& step) {
        std::lock_guard lock(mutex);
        text += step + ";";
    }
    std::string get() {
        std::lock_guard lock(mutex);
        return text;
    }
};

// Long enough for a blocked thread to have gone as far as it can.
void settle() { std::this_thread::sleep_for(std::chrono::milliseconds(50)); }

TEST(SharedMutexThreadsTest, WriterWaitsForReadersAndHoldsNewReadersBack) {
    SharedMutex mutex;
    Trace trace;
    std::optional<boost::shared_lock<SharedMutex>> first(mutex);
    // A second reader gets in beside the first.
    std::async(std::launch::async, [&] { boost::shared_lock<SharedMutex> again(mutex); }).get();

    std::thread writer([&] {
        boost::unique_lock<SharedMutex> lock(mutex);
        trace.add("writer");
    });
    // Until the writer waits, a reader still gets in.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    bool writer_waits = false;
    while (!writer_waits && std::chrono::steady_clock::now() < deadline) {
        writer_waits = !mutex.try_lock_shared();
        if (!writer_waits) mutex.unlock_shared();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_TRUE(writer_waits);
    std::thread reader([&] {
        boost::shared_lock<SharedMutex> lock(mutex);
        trace.add("late reader");
    });
    settle();
    EXPECT_EQ(trace.get(), "");
    trace.add("first reader leaves");
    first.reset();
    writer.join();
    reader.join();
    EXPECT_EQ(trace.get(), "first reader leaves;writer;late reader;");
}

TEST(SharedMutexThreadsTest, UpgradeOwnershipReadsBesideReadersAndBecomesExclusive) {
    SharedMutex mutex;
    Trace trace;
    // Taken here, released by the last thread, as a reactor's lifelong lock is.
    auto upgrade = std::make_unique<boost::upgrade_lock<SharedMutex>>(mutex);
    std::async(std::launch::async, [&] { boost::shared_lock<SharedMutex> reader(mutex); }).get();

    std::thread second_owner([&] {
        boost::upgrade_lock<SharedMutex> lock(mutex);
        trace.add("second owner");
    });
    std::optional<boost::shared_lock<SharedMutex>> reader(mutex);
    std::thread exclusive([&] {
        boost::upgrade_to_unique_lock<SharedMutex> lock(*upgrade);
        trace.add("exclusive");
    });
    settle();
    EXPECT_EQ(trace.get(), "");  // the exclusive owner waits for the reader
    trace.add("reader leaves");
    reader.reset();
    exclusive.join();
    // Back to upgrade ownership: readers come in again, owners still wait.
    std::async(std::launch::async, [&] { boost::shared_lock<SharedMutex> again(mutex); }).get();
    settle();
    EXPECT_EQ(trace.get(), "reader leaves;exclusive;");
    std::thread([&] { upgrade.reset(); }).join();
    second_owner.join();
    EXPECT_EQ(trace.get(), "reader leaves;exclusive;second owner;");
}

TEST(SharedMutexThreadsTest, NoWriteIsLostUnderLoad) {
    SharedMutex mutex;
    long value = 0;  // written only under exclusive ownership
    std::atomic<long> sum_seen{0};
    constexpr int THREADS = 6, ROUNDS = 2000;
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < ROUNDS; ++i) {
                if ((i + t) % 4 == 0) {
                    boost::unique_lock<SharedMutex> lock(mutex);
                    ++value;
                } else if ((i + t) % 4 == 1) {
                    boost::upgrade_lock<SharedMutex> lock(mutex);
                    const long seen = value;
                    boost::upgrade_to_unique_lock<SharedMutex> exclusive(lock);
                    value = seen + 1;
                } else {
                    boost::shared_lock<SharedMutex> lock(mutex);
                    sum_seen += value;
                }
            }
        });
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(value, THREADS * ROUNDS / 2);
    EXPECT_GT(sum_seen.load(), 0);
}

// More threads than reader slots: threads that share a slot still keep
// readers and exclusive owners apart.
TEST(SharedMutexThreadsTest, ThreadsBeyondTheSlotsShareThemSafely) {
    SharedMutex mutex;
    std::atomic<int> readers_in{0};
    std::atomic<bool> exclusive_in{false};
    std::atomic<int> violations{0};
    constexpr int THREADS = SharedMutex::READER_SLOTS + 6, ROUNDS = 200;
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < ROUNDS; ++i) {
                if ((i + t) % 16 == 0) {
                    boost::unique_lock<SharedMutex> lock(mutex);
                    exclusive_in = true;
                    if (readers_in.load() != 0) ++violations;
                    exclusive_in = false;
                } else {
                    boost::shared_lock<SharedMutex> lock(mutex);
                    ++readers_in;
                    if (exclusive_in.load()) ++violations;
                    --readers_in;
                }
            }
        });
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(violations.load(), 0);
}

}  // namespace

// A thread's slot number is its own among the live threads, and an ended
// thread's number goes to the next one.
TEST(ThreadSlotTest, LiveThreadsDifferAndEndedThreadsNumbersAreReused) {
    std::uint32_t first = 0, second = 0, later = 0;
    std::promise<void> both_have_one;
    std::shared_future<void> go = both_have_one.get_future().share();
    std::atomic<int> numbered{0};
    auto take = [&](std::uint32_t& number) {
        number = ferrowind::threadSlot();
        if (++numbered == 2) both_have_one.set_value();
        go.wait();
    };
    std::thread a(take, std::ref(first)), b(take, std::ref(second));
    a.join();
    b.join();
    EXPECT_NE(first, second);
    std::thread c([&] { later = ferrowind::threadSlot(); });
    c.join();
    EXPECT_TRUE(later == first || later == second) << later;
    EXPECT_EQ(ferrowind::threadSlot(), ferrowind::threadSlot());
}
