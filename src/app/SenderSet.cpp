// Event hand-out to the senders and the sender timer.
#include "SenderSet.hpp"

#include <dozi/process.hpp>

#include <log4cplus/loggingmacros.h>
#include <boost/date_time/posix_time/posix_time.hpp>

#include <cassert>
#include <chrono>

namespace ferrowind::capture {

SenderSet::SenderSet(std::mutex& controllerMutex, dozi::scheduler& scheduler, log4cplus::Logger logger,
                     ControllerState controller)
    : m_controller_mutex(controllerMutex),
      m_scheduler(scheduler),
      m_logger(std::move(logger)),
      m_controller(std::move(controller)) {}

void SenderSet::checkControllerLock([[maybe_unused]] const ControllerLock& held) const {
    assert(held.owns_lock() && held.mutex() == &m_controller_mutex);
}

void SenderSet::replace(ControllerLock& held, SenderMap senders) {
    checkControllerLock(held);
    boost::unique_lock<boost::shared_mutex> lock(m_senders_mutex);
    m_senders = std::move(senders);
}

void SenderSet::stopAll(ControllerLock& held) {
    checkControllerLock(held);
    boost::unique_lock<boost::shared_mutex> senders(m_senders_mutex);
    for (auto& [id, sender] : m_senders) sender->stop();
    m_senders.clear();
}

void SenderSet::process(const EventPtr& event) {
    boost::shared_lock<boost::shared_mutex> lock(m_senders_mutex);
    for (auto& [id, sender] : m_senders) {
        try {
            sender->process(event);
        } catch (const std::exception& e) {
            LOG4CPLUS_ERROR(m_logger, "Event processing failure: " << e.what());
            return;
        } catch (...) {
            LOG4CPLUS_ERROR(m_logger, "Event processing failure: unknown exception");
            return;
        }
    }
}

std::size_t SenderSet::size() const {
    boost::shared_lock<boost::shared_mutex> lock(m_senders_mutex);
    return m_senders.size();
}

std::size_t SenderSet::flushStreams() {
    std::size_t queued = 0;
    for (auto& [id, sender] : m_senders) queued += sender->flushStreams();
    return queued;
}

bool SenderSet::timerRunning(ControllerLock& held) const {
    checkControllerLock(held);
    return m_sender_timer_running;
}

void SenderSet::startTimer(ControllerLock& held) {
    checkControllerLock(held);
    m_sender_timer_running = true;
    held.unlock();
    runStreamSenders(boost::system::error_code());
}

void SenderSet::stopTimer(ControllerLock& held) {
    checkControllerLock(held);
    m_sender_timer.reset();  // cancels the pending wait
    m_sender_timer_stopped.wait(held, [this] { return !m_sender_timer_running; });
}

void SenderSet::senderTimerStopped() {
    m_sender_timer_running = false;
    m_sender_timer_stopped.notify_all();
}

void SenderSet::runStreamSenders(const boost::system::error_code& ec) {
    // The one place both locks are taken: the controller's, then the senders'.
    ControllerLock lock(m_controller_mutex);
    SendersLock senders(m_senders_mutex);
    if (ec || !m_controller.started()) {
        LOG4CPLUS_DEBUG(m_logger, "Shutting down ping timer");
        senderTimerStopped();
        return;
    }
    try {
        if (m_controller.inputDone() && flushStreams() == 0) {
            const auto now = boost::posix_time::microsec_clock::universal_time();
            for (auto& [id, sender] : m_senders) sender->checkCacheTimeouts(now);
            LOG4CPLUS_INFO(m_logger, "Finished sending pcap data; shutting down");
            dozi::process::shutdown();
            senderTimerStopped();
            return;
        }
        lock.unlock();

        const auto now = boost::posix_time::microsec_clock::universal_time();
        const std::int64_t second = now.time_of_day().total_seconds();
        if (m_last_cache_check < 0 || m_last_cache_check != second) {
            m_last_cache_check = second;
            for (auto& [id, sender] : m_senders) sender->checkCacheTimeouts(now);
            if (m_last_ping.is_not_a_date_time() || (now - m_last_ping).total_seconds() >= m_ping_interval) {
                pingStreamSenders(senders);
                m_last_ping = now;
            }
        }
    } catch (const components::StreamSender::FatalException&) {
        dozi::process::shutdown();
        // The senders' lock goes first: it is never held while the
        // controller's is taken.
        senders.unlock();
        if (!lock.owns_lock()) lock.lock();
        senderTimerStopped();
        throw;
    } catch (const std::exception& e) {
        // The timer goes on: one failed cycle must not end the senders' work.
        LOG4CPLUS_ERROR(m_logger, "Sender timer error: " << e.what());
    }
    senders.unlock();

    if (!lock.owns_lock()) lock.lock();
    if (!m_controller.started()) {
        LOG4CPLUS_DEBUG(m_logger, "Shutting down ping timer");
        senderTimerStopped();
        return;
    }
    if (!m_sender_timer)
        m_sender_timer = std::make_unique<boost::asio::steady_timer>(m_scheduler.get_io_service());
    m_sender_timer->expires_after(std::chrono::milliseconds(TIMER_INTERVAL));
    m_sender_timer->async_wait([this](const boost::system::error_code& e) { runStreamSenders(e); });
}

void SenderSet::pingStreamSenders(SendersLock& lock) {
    LOG4CPLUS_DEBUG(m_logger, "Pinging stream senders");
    bool changed = false;
    for (auto& [id, sender] : m_senders) {
        try {
            const bool upToDate = sender->ping();
            if (!upToDate) {
                boost::upgrade_to_unique_lock<boost::shared_mutex> exclusive(lock);
                if (!sender->isRunning() && sender->isEnabled()) sender->start();
                changed = true;
            }
        } catch (const components::StreamSender::FatalException&) {
            throw;
        } catch (const std::exception& e) {
            LOG4CPLUS_ERROR(m_logger, e.what());
        }
    }
    if (changed) {
        LOG4CPLUS_INFO(m_logger, "Done pinging stream senders (config was updated)");
    } else {
        LOG4CPLUS_DEBUG(m_logger, "Done pinging stream senders (config up to date)");
    }
}

}  // namespace ferrowind::capture
