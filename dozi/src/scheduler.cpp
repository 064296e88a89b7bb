#include <dozi/scheduler.hpp>

#include <log4cplus/loggingmacros.h>

#include <chrono>

namespace dozi {

scheduler::scheduler() : m_logger(log4cplus::Logger::getInstance("dozi")) {}

scheduler::~scheduler() = default;

void scheduler::set_logger(log4cplus::Logger logger) {
    std::lock_guard lock(m_logger_mutex);
    m_logger = std::move(logger);
}

log4cplus::Logger scheduler::get_logger() const {
    std::lock_guard lock(m_logger_mutex);
    return m_logger;
}

void scheduler::add_active_user() {
    if (!m_is_running) startup();
    std::lock_guard lock(m_mutex);
    ++m_active_users;
}

void scheduler::remove_active_user() {
    std::lock_guard lock(m_mutex);
    if (m_active_users > 0 && --m_active_users == 0) m_no_more_active_users.notify_all();
}

void scheduler::shutdown() {
    std::unique_lock lock(m_mutex);
    bool announced = false;
    // Looked at again after every wait: another caller may have stopped the
    // scheduler meanwhile, and only one may run the stop hooks.
    for (;;) {
        if (m_stopping) {
            // another thread is stopping the scheduler: wait for it to finish
            m_scheduler_has_stopped.wait(lock, [this] { return !m_stopping; });
            return;
        }
        if (!m_is_running) return;
        if (!announced) {
            LOG4CPLUS_INFO(get_logger(), "Shutting down the thread scheduler");
            announced = true;
        }
        if (m_active_users == 0) break;
        LOG4CPLUS_INFO(get_logger(), "Waiting for " << m_active_users << " scheduler users to finish");
        m_no_more_active_users.wait(lock);
    }
    m_is_running = false;
    m_stopping = true;
    // The hooks run without the mutex: a handler still finishing may need it
    // (to register or leave as a user) before its thread can be joined.
    lock.unlock();
    stop_services();
    stop_threads();
    finish_services();
    finish_threads();
    lock.lock();
    m_stopping = false;
    LOG4CPLUS_INFO(get_logger(), "The thread scheduler has shutdown");
    m_scheduler_has_stopped.notify_all();
}

void scheduler::join() {
    std::unique_lock lock(m_mutex);
    m_scheduler_has_stopped.wait(lock, [this] { return !m_is_running && !m_stopping; });
}

void scheduler::keep_running(boost::asio::io_context& io, boost::asio::steady_timer& timer) {
    if (!m_is_running) return;
    timer.expires_after(std::chrono::seconds(KEEP_RUNNING_TIMER_SECONDS));
    timer.async_wait([this, &io, &timer](const boost::system::error_code& ec) {
        if (ec != boost::asio::error::operation_aborted) keep_running(io, timer);
    });
}

void scheduler::process_service_work(boost::asio::io_context& io) {
    {
        std::lock_guard lock(m_mutex);
        m_service_threads.insert(std::this_thread::get_id());
    }
    while (m_is_running) {
        try {
            io.run();
            if (io.stopped()) break;
        } catch (const std::exception& e) {
            LOG4CPLUS_ERROR(get_logger(), e.what());
        } catch (...) {
            LOG4CPLUS_ERROR(get_logger(), "caught unrecognized exception");
        }
    }
    std::lock_guard lock(m_mutex);
    m_service_threads.erase(std::this_thread::get_id());
    m_service_thread_left.notify_all();
}

bool scheduler::other_service_threads() const {
    const auto self = std::this_thread::get_id();
    return !(m_service_threads.empty() || (m_service_threads.size() == 1 && m_service_threads.count(self)));
}

void scheduler::wait_for_service_threads() {
    std::unique_lock lock(m_mutex);
    m_service_thread_left.wait(lock, [this] { return !other_service_threads(); });
}

void multi_thread_scheduler::stop_threads() {
    const auto self = std::this_thread::get_id();
    for (auto& thread : m_thread_pool) {
        if (!thread->joinable()) continue;
        if (thread->get_id() == self) {
            thread->detach();  // shut down from one of our own handlers
        } else {
            thread->join();
        }
    }
}

bool scheduler::ready_to_start(std::unique_lock<std::mutex>& lock) {
    for (;;) {
        if (m_is_running) return false;
        if (m_stopping) {
            lock.unlock();
            join();
        } else if (other_service_threads()) {
            // a thread left by a shutdown from its own handler must be out
            // of run() before the service restarts
            lock.unlock();
            wait_for_service_threads();
        } else {
            return true;
        }
        lock.lock();
    }
}

single_service_scheduler::~single_service_scheduler() {
    shutdown();
    wait_for_service_threads();
}

void single_service_scheduler::startup() {
    std::unique_lock lock(m_mutex);
    if (!ready_to_start(lock)) return;
    LOG4CPLUS_INFO(get_logger(), "Starting thread scheduler");
    m_is_running = true;
    m_service.restart();
    keep_running(m_service, m_timer);
    for (std::uint32_t n = 0; n < m_num_threads; ++n)
        m_thread_pool.push_back(std::make_unique<std::thread>([this] { process_service_work(m_service); }));
}

void single_service_scheduler::grow(std::uint32_t n) {
    std::lock_guard lock(m_mutex);
    if (n <= m_num_threads) return;
    m_num_threads = n;
    // A stop in progress joins the pool as it is: the next start makes n.
    if (!m_is_running || m_stopping) return;
    while (m_thread_pool.size() < n)
        m_thread_pool.push_back(std::make_unique<std::thread>([this] { process_service_work(m_service); }));
}

}  // namespace dozi
