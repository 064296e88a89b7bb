// Leases of a shared object taken by many threads: each thread counts on a
// lease of its own, and the object lives exactly as long as the last
// reference, whichever thread drops it, with more threads than slots too.
#include <ferrowind/ThreadLeases.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <memory>
#include <thread>
#include <vector>

using ferrowind::ThreadLeases;

namespace {

struct Counted {
    explicit Counted(std::atomic<int>& destroyed) : destroyed(destroyed) {}
    ~Counted() { destroyed.fetch_add(1); }
    std::atomic<int>& destroyed;
    int value = 42;
};

// Whether two references count on the same control block.
template <class T>
bool sameCount(const std::shared_ptr<T>& a, const std::shared_ptr<T>& b) {
    return !a.owner_before(b) && !b.owner_before(a);
}

TEST(ThreadLeases, OneLeasePerThreadAndTheObjectLivesWhileAnyCopyDoes) {
    std::atomic<int> destroyed{0};
    auto shared = std::make_shared<const Counted>(destroyed);
    auto leases = std::make_unique<ThreadLeases<Counted>>(shared);
    const long held = shared.use_count();

    auto first = leases->take();
    auto second = leases->take();
    EXPECT_EQ(shared.get(), first.get());
    EXPECT_TRUE(sameCount(first, second));
    EXPECT_FALSE(sameCount(first, shared));
    EXPECT_EQ(held + 1, shared.use_count()) << "a thread's takes add to its lease, not to the object's count";

    std::shared_ptr<const Counted> other;
    std::thread([&] { other = leases->take(); }).join();
    EXPECT_EQ(shared.get(), other.get());
    EXPECT_FALSE(sameCount(first, other));

    // The table, the owner's reference and one thread's copies go: the other thread's copy keeps it.
    leases.reset();
    shared.reset();
    std::shared_ptr<const Counted> kept = std::move(other);
    EXPECT_EQ(0, destroyed.load());
    first.reset();
    second.reset();
    EXPECT_EQ(0, destroyed.load());
    EXPECT_EQ(42, kept->value);
    kept.reset();
    EXPECT_EQ(1, destroyed.load());
}

TEST(ThreadLeases, ALeaseOfAnotherObjectIsAPlainCopy) {
    std::atomic<int> destroyed{0};
    auto shared = std::make_shared<const Counted>(destroyed);
    auto replaced = std::make_shared<const Counted>(destroyed);
    const auto leases = std::make_unique<ThreadLeases<Counted>>(shared);
    EXPECT_TRUE(sameCount(replaced, ferrowind::takeLease(leases, replaced)));
    EXPECT_FALSE(sameCount(shared, ferrowind::takeLease(leases, shared)));
    const std::unique_ptr<ThreadLeases<Counted>> none;
    EXPECT_TRUE(sameCount(shared, ferrowind::takeLease(none, shared)));
    EXPECT_EQ(nullptr, ThreadLeases<Counted>(nullptr).take());
}

// More threads alive at once than there are slots, each taking references and
// handing half of them to another thread to drop, while the table goes first.
TEST(ThreadLeases, ManyThreadsTakeAndDropAnywhere) {
    constexpr int kThreads = 72, kTakes = 200;
    std::atomic<int> destroyed{0};
    auto leases = std::make_unique<ThreadLeases<Counted>>(std::make_shared<const Counted>(destroyed));
    std::vector<std::vector<std::shared_ptr<const Counted>>> handed(kThreads);
    std::barrier all_taken(kThreads, [&]() noexcept { leases.reset(); });
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            std::vector<std::shared_ptr<const Counted>> own;
            for (int i = 0; i < kTakes; ++i) {
                auto ref = leases->take();
                if (ref->value != 42) wrong.fetch_add(1);
                (i % 2 ? own : handed[t]).push_back(std::move(ref));
            }
            all_taken.arrive_and_wait();  // every thread alive at once; the table is gone after it
            own.clear();
            all_taken.arrive_and_wait();
            handed[(t + 1) % kThreads].clear();  // another thread's references
        });
    for (std::thread& th : threads) th.join();
    EXPECT_EQ(0, wrong.load());
    EXPECT_EQ(1, destroyed.load());
}

}  // namespace
