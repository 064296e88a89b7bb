// Events and blobs are filled by one thread and then read and released by
// many: counts must be exact and no release may race with a reader.
#include <ferrowind/DummyEventAllocator.hpp>
#include <ferrowind/Event.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

using namespace ferrowind;

namespace {

constexpr int THREADS = 4;

std::string blobText(const Blob& blob) { return std::string(blob.get(), blob.size()); }

// A small blocking queue handing events from a producer to a consumer.
class Handoff {
public:
    void push(EventPtr event) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_events.push_back(std::move(event));
        m_ready.notify_one();
    }
    EventPtr pop() {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_ready.wait(lock, [this] { return !m_events.empty(); });
        EventPtr event = std::move(m_events.front());
        m_events.pop_front();
        return event;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_ready;
    std::deque<EventPtr> m_events;
};

}  // namespace

TEST(EventThreads, BlobsSharedAcrossEventsAreReleasedFromManyThreads) {
    EventFactory factory;
    Blob original(factory.getAllocator(), "shared across events", 20);

    for (int round = 0; round < 20; ++round) {
        // One event per thread, all sharing the blob, plus each thread's own copies.
        std::vector<EventPtr> events(THREADS);
        for (EventPtr& event : events) {
            factory.create(event, 1);
            event->insert(1, original);
            event->setString(2, "own text");
        }
        std::atomic<int> bad{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < THREADS; ++t) {
            threads.emplace_back([&, t] {
                EventPtr mine = std::move(events[t]);
                for (int i = 0; i < 200; ++i) {
                    Blob copy;
                    if (!mine->getBlob(1, copy) || blobText(copy) != "shared across events") ++bad;
                    Blob again = copy;
                    copy.release();
                }
                mine.reset();  // the last release of each event frees its values
            });
        }
        for (std::thread& thread : threads) thread.join();
        EXPECT_EQ(0, bad.load());
        EXPECT_EQ(0u, original.shareCount());
    }
    EXPECT_EQ("shared across events", blobText(original));
}

TEST(EventThreads, OneEventHeldAndReleasedByManyThreads) {
    EventFactory factory;
    for (int round = 0; round < 50; ++round) {
        EventPtr event;
        factory.create(event, 7);
        event->setString(1, "value");
        std::vector<EventPtr> handles(THREADS, event);
        event.reset();
        std::vector<std::thread> threads;
        for (int t = 0; t < THREADS; ++t) {
            threads.emplace_back([&handles, t] {
                std::string value;
                handles[t]->getBlob(1, value);
                EventPtr extra = handles[t];
                handles[t].reset();
                extra.reset();  // exactly one of these frees the event (ASan checks)
            });
        }
        for (std::thread& thread : threads) thread.join();
    }
}

TEST(EventThreads, ProducerReusesEventsOnlyAfterTheConsumerReleasedThem) {
    EventFactory factory;
    Handoff to_consumer, to_producer;
    std::atomic<int> mismatches{0};
    constexpr int EVENTS = 2000;

    std::thread consumer([&] {
        for (int i = 0; i < EVENTS; ++i) {
            EventPtr event = to_consumer.pop();
            unsigned number = 0;
            std::string value;
            if (!event->getUInt(1, number) || !event->getBlob(2, value) || value != std::to_string(number)) {
                ++mismatches;
            }
            if (number % 3 == 0) event->m_store_packets = 1;  // the packet streams' mark
            to_producer.push(EventPtr());                     // "delivered"
            event.reset();
        }
    });

    EventPtr handle;
    for (int i = 0; i < EVENTS; ++i) {
        factory.create(handle, 3);  // reuses the block when the consumer is done with it
        handle->m_store_packets = 0;
        handle->insert(1, static_cast<unsigned>(i));
        handle->setString(2, std::to_string(i));
        to_consumer.push(handle);
        to_producer.pop();
        // The packet path reads the mark after delivery.
        if ((handle->m_store_packets.load() != 0) != (i % 3 == 0)) ++mismatches;
    }
    consumer.join();
    EXPECT_EQ(0, mismatches.load());
}

TEST(EventThreads, AllocatorFactoryIsCreatedOnce) {
    std::vector<EventFactory::EventAllocatorFactory*> seen(THREADS);
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        threads.emplace_back([&seen, t] { seen[t] = &EventFactory::EventAllocatorFactory::getInstance(); });
    }
    for (std::thread& thread : threads) thread.join();
    for (auto* instance : seen) EXPECT_EQ(seen[0], instance);
}

// The per-thread cache of small event blocks: a freed block serves the next
// request of its size class on that thread, large blocks bypass it, blocks
// freed on another thread join that thread's cache, and the contents of a
// block are the caller's (16-byte aligned, its whole size usable).
TEST(EventMemory, SmallBlocksAreReusedPerThreadAndLargeOnesBypassTheCache) {
    using namespace ferrowind::event_memory;
    void* a = cachedAllocate(72);
    ASSERT_NE(nullptr, a);
    EXPECT_EQ(0u, reinterpret_cast<std::uintptr_t>(a) % 16);
    std::memset(a, 0xab, 80);  // the whole class (65..80 bytes) is usable
    cachedDeallocate(a);
    EXPECT_EQ(a, cachedAllocate(80));  // same class
    void* other_class = cachedAllocate(8);
    EXPECT_NE(a, other_class);
    void* large = cachedAllocate(4096);
    std::memset(large, 0, 4096);
    cachedDeallocate(large);
    cachedDeallocate(other_class);
    cachedDeallocate(nullptr);

    // Freed on another thread: that thread's cache has it, this one does not.
    void* moved = nullptr;
    std::thread([&] {
        cachedDeallocate(a);
        moved = cachedAllocate(72);
    }).join();
    EXPECT_EQ(a, moved);
    cachedDeallocate(moved);

    // Many blocks at once: all distinct, all given back.
    std::vector<void*> blocks;
    for (int i = 0; i < 10000; ++i) blocks.push_back(cachedAllocate(16 + i % 200));
    std::set<void*> distinct(blocks.begin(), blocks.end());
    EXPECT_EQ(blocks.size(), distinct.size());
    for (void* b : blocks) cachedDeallocate(b);
}
