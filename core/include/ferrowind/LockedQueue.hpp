// A bounded FIFO queue with one lock for taking and one for adding. Each
// added item wakes at most one idle consumer (the most recently idle one);
// when the queue is full, producers wait instead of dropping work.
#pragma once

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/noncopyable.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <utility>

namespace ferrowind {

template <typename ItemType, std::uint32_t MaxSize = 250000, std::uint32_t SleepMilliSec = 10>
class LockedQueue : private boost::noncopyable {
public:
    // One consumer (worker thread) of the queue.
    struct ConsumerThread {
        // Cleared (then woken) when the worker is to stop.
        std::atomic<bool> m_is_running{true};
        // Next consumer on the idle stack (guarded by the queue's tail mutex).
        ConsumerThread* m_next_idle = nullptr;
        std::mutex m_wakeup_mutex;
        std::condition_variable m_wakeup_event;
        // Set under m_wakeup_mutex by the push that takes this consumer off
        // the idle stack.
        bool m_woken = false;
        // How long an idle consumer waits before it looks again;
        // not_a_date_time waits without limit.
        boost::posix_time::time_duration m_wakeup_time = boost::posix_time::microseconds(1000000);
    };

    LockedQueue() : m_head(new QueueNode()), m_tail(m_head) {}
    ~LockedQueue() {
        clear();
        delete m_head;
    }

    // Adds an item, waiting in SleepMilliSec steps while the queue is full.
    void push(const ItemType& item) {
        while (m_size.load(std::memory_order_acquire) > MaxSize - 1)
            std::this_thread::sleep_for(std::chrono::milliseconds(SleepMilliSec));
        auto* node = new QueueNode();
        node->m_item = item;
        std::lock_guard<std::mutex> tail_lock(m_tail_mutex);
        m_next_version += 2;
        node->m_version = m_next_version;
        // Release: a consumer may take the node as soon as it is linked.
        m_tail->m_next.store(node, std::memory_order_release);
        m_tail = node;
        m_size.fetch_add(1, std::memory_order_acq_rel);
        if (m_idle_consumers != nullptr) {
            ConsumerThread* consumer = m_idle_consumers;
            m_idle_consumers = consumer->m_next_idle;
            consumer->m_next_idle = nullptr;
            std::lock_guard<std::mutex> wakeup_lock(consumer->m_wakeup_mutex);
            consumer->m_woken = true;
            consumer->m_wakeup_event.notify_one();
        }
    }

    // Takes the oldest item into `item` (true), or, when the queue is empty,
    // waits as an idle consumer until woken or until its wake-up time has
    // passed (false: the caller looks again).
    bool pop(ItemType& item, ConsumerThread& consumer) {
        std::uint32_t head_version;
        {
            std::lock_guard<std::mutex> head_lock(m_head_mutex);
            if (QueueNode* next = m_head->m_next.load(std::memory_order_acquire)) {
                item = std::move(next->m_item);
                next->m_item = ItemType();
                QueueNode* old_head = m_head;
                m_head = next;
                delete old_head;
                m_size.fetch_sub(1, std::memory_order_acq_rel);
                return true;
            }
            head_version = m_head->m_version;
        }

        std::unique_lock<std::mutex> tail_lock(m_tail_mutex);
        // Something was added since the look at the head: try again at once.
        if (m_tail->m_version != head_version) return false;
        consumer.m_next_idle = m_idle_consumers;
        m_idle_consumers = &consumer;
        {
            std::unique_lock<std::mutex> wakeup_lock(consumer.m_wakeup_mutex);
            consumer.m_woken = false;
            tail_lock.unlock();
            auto woken = [&consumer] {
                return consumer.m_woken || !consumer.m_is_running.load(std::memory_order_acquire);
            };
            if (consumer.m_wakeup_time.is_not_a_date_time()) {
                consumer.m_wakeup_event.wait(wakeup_lock, woken);
            } else {
                consumer.m_wakeup_event.wait_for(
                    wakeup_lock, std::chrono::microseconds(consumer.m_wakeup_time.total_microseconds()),
                    woken);
            }
        }
        // A consumer whose wait ran out (or that was told to stop) leaves the
        // idle stack itself, so that the stack never holds a consumer that
        // is not waiting and no record is reachable after its worker ends.
        tail_lock.lock();
        removeIdle(consumer);
        return false;
    }

    // Drops every queued item without running it.
    void clear() {
        std::lock_guard<std::mutex> tail_lock(m_tail_mutex);
        std::lock_guard<std::mutex> head_lock(m_head_mutex);
        while (m_head != nullptr) {
            QueueNode* next = m_head->m_next.load(std::memory_order_relaxed);
            if (next != nullptr) m_size.fetch_sub(1, std::memory_order_acq_rel);
            delete m_head;
            m_head = next;
        }
        m_head = m_tail = new QueueNode();
    }

    std::uint32_t size() const { return m_size.load(std::memory_order_acquire); }

private:
    struct QueueNode {
        ItemType m_item{};
        // Written by a producer under the tail mutex while a consumer may
        // read it under the head mutex.
        std::atomic<QueueNode*> m_next{nullptr};
        std::uint32_t m_version = 0;
    };

    // m_tail_mutex held.
    void removeIdle(ConsumerThread& consumer) {
        for (ConsumerThread** p = &m_idle_consumers; *p != nullptr; p = &(*p)->m_next_idle) {
            if (*p == &consumer) {
                *p = consumer.m_next_idle;
                consumer.m_next_idle = nullptr;
                return;
            }
        }
    }

    std::mutex m_head_mutex;
    std::mutex m_tail_mutex;
    QueueNode* m_head;
    QueueNode* m_tail;
    ConsumerThread* m_idle_consumers = nullptr;
    std::uint32_t m_next_version = 1;
    std::atomic<std::uint32_t> m_size{0};
};

}  // namespace ferrowind
