// The reaction engine's worker pool: queued event deliveries wait in a
// bounded LockedQueue and a fixed number of workers run them in order. One
// more thread runs the I/O service, whose timer does the event-allocator
// housekeeping every few seconds.
#pragma once

#include <ferrowind/LockedQueue.hpp>

#include <dozi/scheduler.hpp>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace ferrowind {

class ReactionScheduler : public dozi::single_service_scheduler {
public:
    using ReactionQueue = LockedQueue<std::function<void()>, 250000, 10>;
    using ConsumerThreadPtr = std::shared_ptr<ReactionQueue::ConsumerThread>;

    ReactionScheduler() = default;
    ~ReactionScheduler() override;

    void startup() override;
    // Queues the task; waits only while the queue is full.
    void post(std::function<void()> task) override;

    // Tasks waiting to be run.
    std::uint32_t getQueueSize() const { return m_queue.size(); }
    // Drops every waiting task without running it.
    void clearQueue() { m_queue.clear(); }

protected:
    void stop_threads() override;
    void finish_threads() override;

    // Body of each worker thread.
    void processReactionQueue();
    // Timer handler on the I/O thread; re-arms itself while running.
    void pruneAllocators(boost::asio::io_context& io_service, boost::asio::steady_timer& timer);
    // A new consumer record for the calling worker.
    ConsumerThreadPtr getThreadInfo();

private:
    ReactionQueue m_queue;
    std::shared_ptr<std::thread> m_io_thread;
    std::vector<ConsumerThreadPtr> m_consumers;
    std::mutex m_consumers_mutex;
};

}  // namespace ferrowind
