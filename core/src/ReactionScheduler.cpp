#include <ferrowind/Event.hpp>
#include <ferrowind/ReactionScheduler.hpp>

#include <log4cplus/loggingmacros.h>

#include <chrono>

namespace ferrowind {

ReactionScheduler::~ReactionScheduler() {
    // Our own stop hooks must run while this object is still whole.
    shutdown();
    wait_for_service_threads();
}

void ReactionScheduler::startup() {
    std::unique_lock lock(m_mutex);
    if (!ready_to_start(lock)) return;
    LOG4CPLUS_INFO(get_logger(), "Starting thread scheduler");
    m_is_running = true;
    m_service.restart();
    pruneAllocators(m_service, m_timer);
    m_io_thread = std::make_shared<std::thread>([this] { process_service_work(m_service); });
    for (std::uint32_t n = 0; n < m_num_threads; ++n)
        m_thread_pool.push_back(std::make_unique<std::thread>([this] { processReactionQueue(); }));
}

void ReactionScheduler::post(std::function<void()> task) { m_queue.push(task); }

ReactionScheduler::ConsumerThreadPtr ReactionScheduler::getThreadInfo() {
    auto consumer = std::make_shared<ReactionQueue::ConsumerThread>();
    std::lock_guard lock(m_consumers_mutex);
    m_consumers.push_back(consumer);
    return consumer;
}

void ReactionScheduler::processReactionQueue() {
    // The worker keeps its own handle, so its record outlives its last use of
    // the queue even when the scheduler releases m_consumers first.
    const ConsumerThreadPtr consumer = getThreadInfo();
    LOG4CPLUS_INFO(get_logger(), "thread starting");
    // Tasks still queued when the scheduler stops stay in the queue.
    while (is_running() && consumer->m_is_running.load(std::memory_order_acquire)) {
        try {
            std::function<void()> task;
            if (m_queue.pop(task, *consumer) && is_running()) task();
        } catch (const std::exception& e) {
            LOG4CPLUS_ERROR(get_logger(), e.what());
        } catch (...) {
            LOG4CPLUS_ERROR(get_logger(), "caught unrecognized exception");
        }
    }
    LOG4CPLUS_INFO(get_logger(), "thread exiting");
}

void ReactionScheduler::pruneAllocators(boost::asio::io_context& io_service,
                                        boost::asio::steady_timer& timer) {
    if (!is_running()) return;
    LOG4CPLUS_INFO(get_logger(), "Performing Event allocator garbage collection");
    EventFactory::EventAllocatorFactory::createInstance();
    timer.expires_after(std::chrono::seconds(KEEP_RUNNING_TIMER_SECONDS));
    timer.async_wait([this, &io_service, &timer](const boost::system::error_code& ec) {
        if (ec != boost::asio::error::operation_aborted) pruneAllocators(io_service, timer);
    });
}

void ReactionScheduler::stop_threads() {
    {
        std::lock_guard lock(m_consumers_mutex);
        for (const auto& consumer : m_consumers) {
            consumer->m_is_running.store(false, std::memory_order_release);
            std::lock_guard wakeup_lock(consumer->m_wakeup_mutex);
            consumer->m_wakeup_event.notify_one();
        }
    }
    multi_thread_scheduler::stop_threads();
    if (m_io_thread && m_io_thread->joinable()) {
        // A shutdown from the I/O thread's own handler leaves it to end by
        // itself (the destructor waits for it), as the library does.
        if (m_io_thread->get_id() == std::this_thread::get_id()) {
            m_io_thread->detach();
        } else {
            m_io_thread->join();
        }
    }
    std::lock_guard lock(m_consumers_mutex);
    m_consumers.clear();
}

void ReactionScheduler::finish_threads() {
    m_thread_pool.clear();
    m_io_thread.reset();
}

}  // namespace ferrowind
