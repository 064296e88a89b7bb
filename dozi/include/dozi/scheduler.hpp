// Thread pools running an asio I/O service. Users register while they need
// the scheduler (add_active_user starts it); shutdown waits for every user to
// leave, stops the service and joins the threads. An exception that escapes a
// handler is logged at ERROR and the thread goes on with its other work.
#pragma once

#include <log4cplus/logger.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace dozi {

class scheduler {
public:
    static constexpr std::uint32_t DEFAULT_NUM_THREADS = 8;
    // interval of the timer that keeps an idle service running
    static constexpr std::uint32_t KEEP_RUNNING_TIMER_SECONDS = 5;

    scheduler();
    virtual ~scheduler();
    scheduler(const scheduler&) = delete;
    scheduler& operator=(const scheduler&) = delete;

    // Starts the threads (when not running). Subclasses start their own.
    virtual void startup() {}
    // Waits until no user is left, then stops the service and joins the
    // threads. A shutdown from one of the scheduler's own threads leaves
    // that thread to finish by itself.
    virtual void shutdown();
    // Waits until the scheduler has stopped.
    void join();

    // A user registers (starting the scheduler when it is not running) and
    // later leaves; shutdown waits for the last one to leave.
    void add_active_user();
    void remove_active_user();

    virtual boost::asio::io_context& get_io_service() = 0;
    // Queues work on the scheduler's threads.
    virtual void post(std::function<void()> work) { boost::asio::post(get_io_service(), std::move(work)); }

    bool is_running() const { return m_is_running.load(); }
    void set_num_threads(std::uint32_t n) { m_num_threads = n; }
    std::uint32_t get_num_threads() const { return m_num_threads; }
    void set_logger(log4cplus::Logger logger);
    log4cplus::Logger get_logger() const;

    // Re-arms `timer` every KEEP_RUNNING_TIMER_SECONDS while the scheduler
    // runs, so that the service always has work and its threads stay in run().
    void keep_running(boost::asio::io_context& io, boost::asio::steady_timer& timer);

protected:
    // hooks of shutdown, in this order, after the running flag is cleared
    virtual void stop_services() {}
    virtual void stop_threads() {}
    virtual void finish_services() {}
    virtual void finish_threads() {}

    // Body of a service thread: runs the service until the scheduler stops,
    // logging whatever a handler lets escape.
    void process_service_work(boost::asio::io_context& io);
    // Waits until every thread that ran process_service_work has left it (a
    // thread detached by a shutdown from its own handler included); for
    // destructors, which must not free what such a thread still uses.
    void wait_for_service_threads();
    // whether a thread other than the caller is in process_service_work (m_mutex held)
    bool other_service_threads() const;
    // For startup(), with `lock` held on m_mutex: false when already running;
    // otherwise returns (lock held) once a stop in progress has finished and
    // the threads an earlier stop left have gone, so the start may begin.
    bool ready_to_start(std::unique_lock<std::mutex>& lock);

    // Guards the user count, the thread pool and the start/stop protocol.
    mutable std::mutex m_mutex;
    std::atomic<bool> m_is_running{false};
    std::atomic<std::uint32_t> m_num_threads{DEFAULT_NUM_THREADS};
    std::uint32_t m_active_users = 0;
    bool m_stopping = false;

private:
    std::condition_variable m_no_more_active_users;
    std::condition_variable m_service_thread_left;
    std::set<std::thread::id> m_service_threads;  // guarded by m_mutex
    std::condition_variable m_scheduler_has_stopped;
    mutable std::mutex m_logger_mutex;
    log4cplus::Logger m_logger;
};

// A scheduler with a pool of threads.
class multi_thread_scheduler : public scheduler {
protected:
    // Joins the pool's threads (except the calling one, which is detached).
    void stop_threads() override;
    void finish_threads() override { m_thread_pool.clear(); }

    // owned by the start/stop protocol (guarded by m_mutex)
    std::vector<std::unique_ptr<std::thread>> m_thread_pool;
};

// All threads run one I/O service.
class single_service_scheduler : public multi_thread_scheduler {
public:
    single_service_scheduler() = default;
    ~single_service_scheduler() override;

    void startup() override;
    boost::asio::io_context& get_io_service() override { return m_service; }
    // Raises the thread count to `n` (never lowers it); a running scheduler
    // starts the missing threads at once, a stopped one at its next start.
    void grow(std::uint32_t n);

protected:
    // The service stays stopped until the next startup() restarts it, so that
    // a thread left running by a shutdown from its own handler ends promptly.
    void stop_services() override { m_service.stop(); }

    boost::asio::io_context m_service;
    boost::asio::steady_timer m_timer{m_service};
};

}  // namespace dozi
