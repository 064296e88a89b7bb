// The controller's senders, the timer that drives them and their pings; the
// controller owns one.
//
// Lock order, outermost first:
//   1. an HTTP request in progress (dozi's server),
//   2. the controller's mutex,
//   3. the sender set's mutex.
// The controller stops its HTTP server before it takes its own mutex to shut
// down, as request handlers take that mutex. SenderSet::runTimer is the one
// place that takes 2 and 3 together; nothing that holds 3 takes 2. Calls that
// need the controller's mutex held take its lock as an argument, checked in
// debug builds.
#pragma once

#include <marrowfin/Components.hpp>

#include <ferrowind/Event.hpp>

#include <dozi/scheduler.hpp>

#include <log4cplus/logger.h>
#include <boost/asio/steady_timer.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/thread/shared_mutex.hpp>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

namespace ferrowind::capture {

class SenderSet {
public:
    using SenderPtr = std::shared_ptr<components::StreamSender>;
    using SenderMap = std::unordered_map<std::string, SenderPtr>;
    using ControllerLock = std::unique_lock<std::mutex>;

    static constexpr unsigned int TIMER_INTERVAL = 250;  // milliseconds

    // What the timer asks of the controller, with the controller's mutex held.
    struct ControllerState {
        std::function<bool()> started;    // false: the timer stops
        std::function<bool()> inputDone;  // offline input read and capture ended
    };

    SenderSet(std::mutex& controllerMutex, dozi::scheduler& scheduler, log4cplus::Logger logger,
              ControllerState controller);
    SenderSet(const SenderSet&) = delete;
    SenderSet& operator=(const SenderSet&) = delete;

    // Seconds between pings; 0 counts as 1.
    void setPingInterval(std::uint32_t seconds) { m_ping_interval = seconds == 0 ? 1 : seconds; }

    void replace(ControllerLock& held, SenderMap senders);
    // Stops every sender and forgets it.
    void stopAll(ControllerLock& held);

    // Offers one event to every sender (reactor output connections end here).
    void process(const EventPtr& event);
    std::size_t size() const;

    bool timerRunning(ControllerLock& held) const;
    // Marks the timer running, releases `held` and runs the first cycle
    // before it returns.
    void startTimer(ControllerLock& held);
    // Cancels the pending wait and waits until the timer will not run again;
    // the controller's started() must already answer false.
    void stopTimer(ControllerLock& held);

private:
    using SendersLock = boost::upgrade_lock<boost::shared_mutex>;

    // The sender timer: one tick every TIMER_INTERVAL ms.
    void runStreamSenders(const boost::system::error_code& ec);
    void pingStreamSenders(SendersLock& lock);
    std::size_t flushStreams();
    // With the controller's mutex held: the timer will not run again.
    void senderTimerStopped();
    void checkControllerLock(const ControllerLock& held) const;

    std::mutex& m_controller_mutex;
    dozi::scheduler& m_scheduler;
    log4cplus::Logger m_logger;
    ControllerState m_controller;

    mutable boost::shared_mutex m_senders_mutex;
    SenderMap m_senders;
    std::atomic<std::uint32_t> m_ping_interval{components::StreamSender::DEFAULT_PING_INTERVAL};
    // The timer's own state, used by one cycle at a time.
    std::int64_t m_last_cache_check = -1;
    boost::posix_time::ptime m_last_ping;
    // Guarded by the controller's mutex.
    std::unique_ptr<boost::asio::steady_timer> m_sender_timer;
    std::condition_variable m_sender_timer_stopped;
    bool m_sender_timer_running = false;
};

}  // namespace ferrowind::capture
