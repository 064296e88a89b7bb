// The packet block pool and the lock-free stack under it, on their own: a
// capture thread taking blocks while the owner thread frees them, every block
// accounted for afterwards; a capture thread that ends holding batches; the
// stack's order and its behaviour under contention.
#include <sniffer/PacketBlockPool.hpp>
#include <sniffer/TaggedStack.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

using ferrowind::PacketBlockPool;
using ferrowind::TaggedStack;

namespace {

struct Node {
    std::atomic<Node*> next{nullptr};
    int value = 0;
    struct Link {
        static Node* next(const Node* n) { return n->next.load(std::memory_order_relaxed); }
        static void setNext(Node* n, Node* to) { n->next.store(to, std::memory_order_relaxed); }
    };
};
using Stack = TaggedStack<Node, Node::Link>;

// Every free block of class k the pool holds, taken out of it.
std::vector<void*> drain(PacketBlockPool& pool, std::size_t k) {
    std::vector<void*> blocks;
    for (PacketBlockPool::Batch* batch = pool.takeBatches(k); batch != nullptr;) {
        PacketBlockPool::Batch* next = batch->next;
        blocks.insert(blocks.end(), batch->others(), batch->others() + batch->count - 1);
        blocks.push_back(batch);
        batch = next;
    }
    return blocks;
}

}  // namespace

TEST(TaggedStackThreads, PushPopAndTakeAllKeepTheirOrder) {
    Stack stack;
    EXPECT_TRUE(stack.empty());
    EXPECT_EQ(nullptr, stack.pop());
    EXPECT_EQ(nullptr, stack.takeAll());
    Node nodes[4];
    for (int i = 0; i < 4; ++i) {
        nodes[i].value = i;
        stack.push(&nodes[i]);
    }
    EXPECT_EQ(&nodes[3], stack.pop());
    // A chain goes on as one: its first node on top, its last over the old top.
    Node a, b, c;
    a.value = 7, b.value = 8, c.value = 9;
    Node::Link::setNext(&a, &b);
    Stack other;
    other.push(&c);
    other.push(&a, &b);
    std::vector<int> order;
    for (Node* n = other.takeAll(); n != nullptr; n = Node::Link::next(n)) order.push_back(n->value);
    EXPECT_EQ((std::vector<int>{7, 8, 9}), order);
    EXPECT_TRUE(other.empty());
    order.clear();
    for (Node* n = stack.takeAll(); n != nullptr; n = Node::Link::next(n)) order.push_back(n->value);
    EXPECT_EQ((std::vector<int>{2, 1, 0}), order);
}

TEST(TaggedStackThreads, NodesSurviveThreadsPoppingAndPushingAtOnce) {
    // Each thread pops a node and pushes it back, over and over: a pop that
    // linked a node another thread had popped (ABA) would lose or repeat nodes.
    constexpr int NODES = 64, THREADS = 4, ROUNDS = 20000;
    std::vector<Node> nodes(NODES);
    Stack stack;
    for (auto& n : nodes) stack.push(&n);
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < ROUNDS; ++i)
                if (Node* n = stack.pop()) {
                    ++n->value;
                    stack.push(n);
                }
        });
    for (auto& t : threads) t.join();
    std::set<Node*> seen;
    long pops = 0;
    for (Node* n = stack.takeAll(); n != nullptr; n = Node::Link::next(n)) {
        ASSERT_TRUE(seen.insert(n).second) << "a node twice in the stack";
        pops += n->value;
    }
    EXPECT_EQ(static_cast<std::size_t>(NODES), seen.size());
    EXPECT_EQ(long{THREADS} * ROUNDS, pops);  // never empty: at most one node out per thread
    EXPECT_TRUE(stack.empty());
}

TEST(PacketBlockPoolThreads, CaptureAndOwnerThreadsKeepEveryBlock) {
    // The capture thread copies "packets" into blocks and queues them; the
    // owner frees each after checking it was not written meanwhile.
    constexpr int PACKETS = 60000;
    constexpr std::size_t IN_FLIGHT = 3000;
    PacketBlockPool pool;
    pool.enable();
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<std::pair<void*, int>> queue;
    bool done = false;
    std::atomic<bool> owner_bound{false};

    std::thread owner([&] {
        pool.bindOwnerThread();
        owner_bound.store(true);
        for (;;) {
            std::unique_lock lock(mutex);
            changed.wait(lock, [&] { return !queue.empty() || done; });
            if (queue.empty()) break;
            auto [block, seq] = queue.front();
            queue.pop_front();
            lock.unlock();
            changed.notify_all();
            int written;
            std::memcpy(&written, static_cast<char*>(block) + 100, sizeof written);
            EXPECT_EQ(seq, written) << "a block was handed out twice";
            pool.free(block, static_cast<std::size_t>(seq % 2));
        }
        pool.releaseOwnerBlocks();
    });
    while (!owner_bound.load()) std::this_thread::yield();

    std::thread capture([&] {
        PacketBlockPool::Taker taker(&pool);
        for (int seq = 0; seq < PACKETS; ++seq) {
            void* block = taker.take(static_cast<std::size_t>(seq % 2));
            ASSERT_NE(nullptr, block);
            ASSERT_TRUE(pool.fromSlab(block));
            std::memcpy(static_cast<char*>(block) + 100, &seq, sizeof seq);
            std::unique_lock lock(mutex);
            changed.wait(lock, [&] { return queue.size() < IN_FLIGHT; });
            queue.emplace_back(block, seq);
            changed.notify_all();
        }
        // The taker goes with the thread: what it still holds goes back.
    });
    capture.join();
    {
        std::lock_guard lock(mutex);
        done = true;
    }
    changed.notify_all();
    owner.join();

    for (std::size_t k = 0; k < PacketBlockPool::FRAME_CLASSES; ++k) {
        const std::vector<void*> blocks = drain(pool, k);
        const std::set<void*> distinct(blocks.begin(), blocks.end());
        EXPECT_EQ(blocks.size(), distinct.size()) << "class " << k << ": a block returned twice";
        EXPECT_EQ(pool.carvedCount(k), distinct.size()) << "class " << k << ": blocks lost";
        // The blocks went round: far fewer were carved than packets copied.
        EXPECT_LT(pool.carvedCount(k), static_cast<std::uint32_t>(PACKETS / 2)) << "class " << k;
    }
}

TEST(PacketBlockPoolThreads, ACaptureThreadThatEndsHoldingBatchesGivesThemBack) {
    PacketBlockPool pool;
    pool.enable();
    constexpr std::size_t K = 0;
    // The owner (this thread) frees three batches' worth.
    std::vector<void*> blocks;
    for (std::uint32_t i = 0; i < 3 * PacketBlockPool::RETURN_BATCH[K]; ++i)
        blocks.push_back(pool.allocate(K));
    pool.bindOwnerThread();  // after carving: no blocks made present here
    const std::uint32_t carved = pool.carvedCount(K);
    for (void* b : blocks) pool.free(b, K);
    ASSERT_EQ(carved, pool.returnedCount(K));

    std::vector<void*> taken;
    std::size_t held = 0;
    std::thread capture([&] {
        PacketBlockPool::Taker taker(&pool);
        for (int i = 0; i < 5; ++i) taken.push_back(taker.take(K));  // part of the first batch
        held = taker.held(K);
    });
    capture.join();
    EXPECT_EQ(carved - taken.size(), held);
    EXPECT_EQ(carved, pool.carvedCount(K)) << "the taker carved although batches were there";
    EXPECT_EQ(held, pool.returnedCount(K));
    // The blocks taken come back through the owner; then every block is there once.
    for (void* b : taken) pool.free(b, K);
    pool.releaseOwnerBlocks();
    const std::vector<void*> all = drain(pool, K);
    EXPECT_EQ(std::set<void*>(all.begin(), all.end()).size(), all.size());
    EXPECT_EQ(carved, all.size());
}

TEST(PacketBlockPoolThreads, TakersOfOneBatchAtATimeLeaveTheOthersTheirShare) {
    PacketBlockPool pool;
    pool.enable();
    constexpr std::size_t K = 0;
    const std::uint32_t batch = PacketBlockPool::RETURN_BATCH[K];
    // The owner (this thread) frees four batches' worth.
    std::vector<void*> blocks;
    for (std::uint32_t i = 0; i < 4 * batch; ++i) blocks.push_back(pool.allocate(K));
    pool.bindOwnerThread();
    const std::uint32_t carved = pool.carvedCount(K);
    for (void* b : blocks) pool.free(b, K);
    ASSERT_EQ(carved, pool.returnedCount(K));

    // Two reading threads in turn, each taking two batches' worth: the first
    // keeps one batch at a time, so the second finds the rest instead of
    // carving fresh blocks.
    std::vector<void*> taken;
    std::size_t first_held = 0;
    std::thread first([&] {
        PacketBlockPool::Taker taker(&pool);
        for (std::uint32_t i = 0; i < batch + 1; ++i) taken.push_back(taker.take(K, true));
        first_held = taker.held(K);
        EXPECT_EQ(first_held, batch - 1u) << "more than one batch kept";
        std::thread second([&] {
            PacketBlockPool::Taker other(&pool);
            for (std::uint32_t i = 0; i < 2 * batch - 1; ++i) taken.push_back(other.take(K, true));
        });
        second.join();
    });
    first.join();
    EXPECT_EQ(carved, pool.carvedCount(K)) << "a taker carved although batches were there";
    // Every block once: the taken ones, and the held ones given back.
    for (void* b : taken) pool.free(b, K);
    pool.releaseOwnerBlocks();
    const std::vector<void*> all = drain(pool, K);
    EXPECT_EQ(std::set<void*>(all.begin(), all.end()).size(), all.size());
    EXPECT_EQ(carved, all.size());
}

TEST(PacketBlockPoolThreads, BlocksPastTheSlabComeFromMallocAndAreFreed) {
    // Class 3 has few slab blocks: the ones past them are malloc's, kept by
    // the owner up to the limit and freed by the pool when it goes (the leak
    // check of the sanitized build sees any that is not); on another thread
    // they are freed at once, while slab blocks always come back.
    constexpr std::size_t K = 3;
    auto pool = std::make_unique<PacketBlockPool>();
    pool->enable();
    pool->bindOwnerThread();
    std::vector<void*> blocks;
    for (std::uint32_t i = 0; i < PacketBlockPool::MAX_FREE[K] + 8; ++i) blocks.push_back(pool->allocate(K));
    std::size_t from_malloc = 0;
    for (void* b : blocks) from_malloc += pool->fromSlab(b) ? 0 : 1;
    EXPECT_EQ(8u, from_malloc);
    EXPECT_EQ(nullptr, pool->carve(K));
    std::thread other([&] {
        for (std::size_t i = 0; i < 4; ++i) pool->free(blocks[blocks.size() - 1 - i], K);  // malloc's
        pool->free(blocks[0], K);                                                          // the slab's
    });
    other.join();
    EXPECT_EQ(1u, pool->returnedCount(K));
    for (std::size_t i = 1; i < blocks.size() - 4; ++i) pool->free(blocks[i], K);
    pool.reset();
}

TEST(PacketBlockPoolThreads, ClassesAndAPoolNeverEnabled) {
    static_assert(PacketBlockPool::classOf(1) == 0 && PacketBlockPool::classOf(512) == 0 &&
                  PacketBlockPool::classOf(513) == 1 && PacketBlockPool::classOf(66560) == 3 &&
                  PacketBlockPool::classOf(66561) == PacketBlockPool::CLASSES);
    PacketBlockPool pool;
    EXPECT_EQ(nullptr, pool.allocate(0));
    pool.enable();
    EXPECT_EQ(nullptr, pool.allocate(PacketBlockPool::CLASSES));
}
