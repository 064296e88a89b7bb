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

SenderSet::~SenderSet() { joinPings(); }

void SenderSet::checkControllerLock([[maybe_unused]] const ControllerLock& held) const {
    assert(held.owns_lock() && held.mutex() == &m_controller_mutex);
}

void SenderSet::replace(ControllerLock& held, SenderMap senders) {
    checkControllerLock(held);
    boost::unique_lock<ferrowind::SharedMutex> lock(m_senders_mutex);
    m_senders = std::move(senders);
}

void SenderSet::stopAll(ControllerLock& held) {
    checkControllerLock(held);
    boost::unique_lock<ferrowind::SharedMutex> senders(m_senders_mutex);
    for (auto& [id, sender] : m_senders) {
        try {
            sender->stop();
        } catch (const std::exception& e) {
            LOG4CPLUS_ERROR(m_logger, "Failed to stop stream sender " << id << ": " << e.what());
        }
    }
    m_senders.clear();
}

// ---------------------------------------------------------------- hand-out

void SenderSet::process(const EventPtr& event) {
    boost::shared_lock<ferrowind::SharedMutex> lock(m_senders_mutex);
    processNoLock(event);
}

void SenderSet::processEvents(const std::vector<EventPtr>& events) {
    boost::shared_lock<ferrowind::SharedMutex> lock(m_senders_mutex);
    for (const EventPtr& event : events) processNoLock(event);
}

void SenderSet::processNoLock(const EventPtr& event) {
    if (!event || m_senders.empty()) return;
    // Every sender names the same host, so the event gets one value, added
    // before any sender reads it; the senders never write to the event.
    const Vocabulary::TermRef hostname = m_flow_hostname_term.load();
    if (hostname != Vocabulary::UNDEFINED_TERM_REF && !event->isDefined(hostname)) {
        try {
            // Every event gets the same text: each thread checks and copies
            // it once, and its events share that value.
            thread_local struct {
                std::string text;
                Event::BlobType value;
            } made;
            const std::string& id = m_senders.begin()->second->getMarrowfinId();
            if (made.value.isNull() || made.text != id) {
                made.value = event->make_utf8_blob(id.data(), id.size());
                made.text = id;
            }
            event->insert(hostname, made.value);
        } catch (const std::exception& e) {
            LOG4CPLUS_ERROR(m_logger, "Event processing failure: " << e.what());
        }
    }
    // One sender's failure does not keep the event from the others.
    for (auto& [id, sender] : m_senders) {
        try {
            sender->process(event);
        } catch (const std::exception& e) {
            LOG4CPLUS_ERROR(m_logger, "Event processing failure: " << e.what());
        } catch (...) {
            LOG4CPLUS_ERROR(m_logger, "Event processing failure: unknown exception");
        }
    }
}

std::size_t SenderSet::size() const {
    boost::shared_lock<ferrowind::SharedMutex> lock(m_senders_mutex);
    return m_senders.size();
}

void SenderSet::generateDefaultFilter(std::string& filter) {
    boost::shared_lock<ferrowind::SharedMutex> lock(m_senders_mutex);
    for (auto& [id, sender] : m_senders) sender->generateDefaultFilter(filter);
}

void SenderSet::emitConfigs(YajlGen& gen) const {
    boost::shared_lock<ferrowind::SharedMutex> lock(m_senders_mutex);
    YajlGen::validateStatus(yajl_gen_array_open(gen.get()));
    for (const auto& [id, sender] : m_senders) sender->emitConfig(gen);
    YajlGen::validateStatus(yajl_gen_array_close(gen.get()));
}

void SenderSet::emitStats(YajlGen& gen) const {
    boost::shared_lock<ferrowind::SharedMutex> lock(m_senders_mutex);
    emitStatsNoLock(gen);
}

void SenderSet::emitStatsNoLock(YajlGen& gen) const {
    for (const auto& [id, sender] : m_senders) sender->emitStats(gen, true);
}

bool SenderSet::withSender(const std::string& id,
                           const std::function<void(components::StreamSender&)>& f) const {
    boost::shared_lock<ferrowind::SharedMutex> lock(m_senders_mutex);
    const auto it = m_senders.find(id);
    if (it == m_senders.end()) return false;
    f(*it->second);
    return true;
}

void SenderSet::exclusive(ControllerLock& held, const std::function<void()>& f) {
    checkControllerLock(held);
    boost::unique_lock<ferrowind::SharedMutex> lock(m_senders_mutex);
    f();
}

// ---------------------------------------------------------------- timer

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
    // No ping outlives the timer.
    joinPings();
}

void SenderSet::joinPings() {
    // A source that does not answer is not waited for.
    for (auto& [id, job] : m_pings) job->sender->abandonRequests(true);
    for (auto& [id, job] : m_pings) {
        if (job->thread.joinable()) job->thread.join();
        job->sender->abandonRequests(false);
    }
    m_pings.clear();
}

bool SenderSet::storeWritersIdle() { return components::PacketSender::pending() == 0; }

// The statistics of a run whose files were read to the end close with a
// record of its end state (packets read and captured, events per type), sent
// whatever the statistics interval. Called with the senders' lock held.
void SenderSet::sendEndOfRunStatistics(const boost::posix_time::ptime& now) {
    for (auto& [id, sender] : m_senders) sender->sendEndOfRunStatistics(now);
}

void SenderSet::senderTimerStopped() {
    m_sender_timer_running = false;
    m_sender_timer_stopped.notify_all();
}

void SenderSet::runStreamSenders(const boost::system::error_code& ec) {
    ControllerLock lock(m_controller_mutex);
    if (ec || !m_controller.started()) {
        LOG4CPLUS_DEBUG(m_logger, "Shutting down ping timer");
        senderTimerStopped();
        return;
    }
    // Whatever a tick throws, it ends by rearming or by stopping: the
    // destructor waits for the timer to say it stopped.
    std::optional<ConfigChange> change;
    try {
        SendersLock senders(m_senders_mutex);
        if (m_controller.inputDone() && queuedDeliveriesDone() && flushStreams() == 0 && storeWritersIdle() &&
            failoverBacklogDone(senders)) {
            const auto now = boost::posix_time::microsec_clock::universal_time();
            sendEndOfRunStatistics(now);
            for (auto& [id, sender] : m_senders) sender->checkCacheTimeouts(now);
            LOG4CPLUS_INFO(m_logger, "Finished sending pcap data; shutting down");
            dozi::process::shutdown();
            senderTimerStopped();
            return;
        }
        lock.unlock();
        change = runTick(senders);
    } catch (const components::StreamSender::FatalException&) {
        dozi::process::shutdown();
        if (!lock.owns_lock()) lock.lock();
        senderTimerStopped();
        throw;
    } catch (const std::exception& e) {
        LOG4CPLUS_ERROR(m_logger, "Sender timer error: " << e.what());
    } catch (...) {
        LOG4CPLUS_ERROR(m_logger, "Sender timer error: unknown exception");
    }
    if (change) {
        // The reload takes the controller's mutex and then the senders' lock
        // shared, so it runs with neither held (see the lock order).
        if (lock.owns_lock()) lock.unlock();
        try {
            m_controller.configChanged(*change);
        } catch (const std::exception& e) {
            LOG4CPLUS_FATAL(m_logger, e.what());
        } catch (...) {
            LOG4CPLUS_FATAL(m_logger, "Unknown error trying to update config");
        }
        LOG4CPLUS_INFO(m_logger, "Done pinging stream senders (config was updated)");
    }
    if (!lock.owns_lock()) lock.lock();
    if (endStalledRun(lock)) return;
    rearm(lock);
}

bool SenderSet::endStalledRun(ControllerLock& held) {
    checkControllerLock(held);
    if (!m_controller.offlineStalled) return false;
    std::vector<std::string> errors;
    for (const auto& [id, error] : m_ping_errors) errors.push_back(error);
    if (!m_controller.offlineStalled(errors)) return false;
    dozi::process::shutdown();
    senderTimerStopped();
    return true;
}

bool SenderSet::queuedDeliveriesDone() {
    const std::size_t queued = m_controller.queuedDeliveries ? m_controller.queuedDeliveries() : 0;
    if (queued == 0) return true;
    const auto now = std::chrono::steady_clock::now();
    if (!m_queued_deliveries || queued < *m_queued_deliveries) {
        m_queued_deliveries = queued;
        m_queued_progress = now;
        return false;
    }
    if (now - m_queued_progress < m_queued_delivery_wait) return false;
    LOG4CPLUS_ERROR(m_logger, "Ending the run with " << queued
                                                     << " event deliveries still queued: none of them ran in "
                                                     << m_queued_delivery_wait.count() << " ms");
    return true;
}

bool SenderSet::failoverBacklogDone(SendersLock& /*senders*/) {
    std::uint64_t bytes = 0, sent = 0;
    for (auto& [id, sender] : m_senders) {
        const auto backlog = sender->getFailoverBacklog();
        bytes += backlog.bytes;
        sent += backlog.requestsSent;
    }
    if (bytes == 0) return true;
    const auto now = std::chrono::steady_clock::now();
    if (!m_backlog_seen) {
        // Requests spilled to disk during the run (a busy or absent receiver)
        // are replayed now rather than at the next recovery interval.
        for (auto& [id, sender] : m_senders) sender->scheduleRecovery();
        m_backlog_progress = now;
    } else if (m_backlog_seen->second != sent) {
        m_backlog_progress = now;
    }
    m_backlog_seen = std::make_pair(bytes, sent);
    if (now - m_backlog_progress < std::chrono::seconds(FAILOVER_BACKLOG_WAIT)) return false;
    LOG4CPLUS_WARN(m_logger, "Ending the run with " << bytes
                                                    << " bytes of requests in failover files: none was "
                                                    << "delivered in " << FAILOVER_BACKLOG_WAIT
                                                    << " s; they are sent at the next start");
    return true;
}

void SenderSet::rearm(ControllerLock& held) {
    if (!m_controller.started()) {
        LOG4CPLUS_DEBUG(m_logger, "Shutting down ping timer");
        senderTimerStopped();
        return;
    }
    try {
        if (!m_sender_timer)
            m_sender_timer = std::make_unique<boost::asio::steady_timer>(m_scheduler.get_io_service());
        // The end of the files is seen at once, and then the last answers:
        // the program ends as soon as they are in. A tick that finds nothing
        // to do costs microseconds; looking every 5 ms left up to that much
        // idle time at the end of every run over files.
        const bool files = m_controller.readingFiles && m_controller.readingFiles();
        const bool directories =
            files && m_controller.watchingDirectories && m_controller.watchingDirectories();
        m_sender_timer->expires_after(std::chrono::milliseconds(directories ? DIRECTORY_POLL_INTERVAL
                                                                : files     ? FILE_POLL_INTERVAL
                                                                            : TIMER_INTERVAL));
        m_sender_timer->async_wait([this](const boost::system::error_code& e) { runStreamSenders(e); });
    } catch (const std::exception& e) {
        LOG4CPLUS_ERROR(m_logger, "Unable to rearm the sender timer: " << e.what());
        senderTimerStopped();
    }
    (void)held;
}

std::optional<SenderSet::ConfigChange> SenderSet::runTick(SendersLock& senders) {
    const auto now = boost::posix_time::microsec_clock::universal_time();
    const std::int64_t second = now.time_of_day().total_seconds();
    const bool newSecond = m_last_cache_check < 0 || m_last_cache_check != second;
    bool pinged = false;
    if (newSecond) {
        m_last_cache_check = second;
        // One sender's failure neither skips the others nor the pings.
        for (auto& [id, sender] : m_senders) {
            try {
                sender->checkCacheTimeouts(now);
            } catch (const std::exception& e) {
                LOG4CPLUS_ERROR(m_logger, "Stream sender " << id << ": " << e.what());
            }
        }
        if (m_last_ping.is_not_a_date_time() || (now - m_last_ping).total_seconds() >= m_ping_interval) {
            pingStreamSenders(!m_ping_pass_done);
            m_last_ping = now;
            pinged = true;
        }
    }
    // The first pass is waited for: the controller starts with what its
    // senders pulled.
    if (pinged && !m_ping_pass_done) {
        for (auto& [id, job] : m_pings)
            if (job->thread.joinable()) job->thread.join();
    }
    std::optional<ConfigChange> change = applyPings(senders);
    if (pinged) m_ping_pass_done = true;

    if (newSecond && m_indexer_refresh) {
        const auto now2 = boost::posix_time::microsec_clock::universal_time();
        if (m_last_indexers_update.is_not_a_date_time() ||
            (now2 - m_last_indexers_update).total_seconds() >= m_indexers_update_interval) {
            m_last_indexers_update = now2;
            m_indexers_update_interval =
                nextIndexersUpdateInterval(m_indexers_update_interval, updateIndexers(senders));
        }
    }
    return change;
}

void SenderSet::pingStreamSenders(bool waited) {
    LOG4CPLUS_DEBUG(m_logger, "Pinging stream senders");
    auto ping = [](PingJob& job) {
        try {
            job.upToDate = job.sender->ping();
        } catch (...) {
            job.error = std::current_exception();
        }
        job.done.store(true, std::memory_order_release);
    };
    // A thread costs more than a ping of a local collector: the pass that is
    // waited for keeps one ping for this thread.
    PingJob* here = nullptr;
    for (const auto& [id, sender] : m_senders) {
        const auto [it, added] = m_pings.try_emplace(id);
        if (!added) continue;  // its last ping is still going on
        it->second = std::make_unique<PingJob>();
        PingJob& job = *it->second;
        job.sender = sender;
        if (waited && here == nullptr) {
            here = &job;
            continue;
        }
        try {
            job.thread = std::thread([&job, ping] { ping(job); });
        } catch (...) {
            job.error = std::current_exception();
            job.done.store(true, std::memory_order_release);
        }
    }
    if (here != nullptr) ping(*here);
}

std::optional<SenderSet::ConfigChange> SenderSet::applyPings(SendersLock& lock) {
    // A ping of a sender that was replaced meanwhile is dropped once it ended.
    for (auto it = m_pings.begin(); it != m_pings.end();) {
        PingJob& job = *it->second;
        const auto current = m_senders.find(it->first);
        if (job.done.load(std::memory_order_acquire) &&
            (current == m_senders.end() || current->second != job.sender)) {
            if (job.thread.joinable()) job.thread.join();
            it = m_pings.erase(it);
        } else {
            ++it;
        }
    }
    std::erase_if(m_ping_failed, [this](const std::string& id) { return m_senders.count(id) == 0; });
    std::erase_if(m_ping_errors, [this](const auto& entry) { return m_senders.count(entry.first) == 0; });

    ConfigChange all;
    bool applied = false;
    bool changed = false;
    for (auto& [id, sender] : m_senders) {
        const auto it = m_pings.find(id);
        if (it == m_pings.end() || it->second->sender != sender ||
            !it->second->done.load(std::memory_order_acquire))
            continue;
        const std::unique_ptr<PingJob> job = std::move(it->second);
        m_pings.erase(it);
        if (job->thread.joinable()) job->thread.join();
        applied = true;
        try {
            const bool upToDate = !job->error && job->upToDate;
            applyPing(lock, id, *job, all);
            changed = changed || !upToDate;
            m_ping_failed.erase(id);
            m_ping_errors.erase(id);
        } catch (const components::StreamSender::FatalException&) {
            throw;
        } catch (const std::exception& e) {
            m_ping_failed.insert(id);
            m_ping_errors[id] = e.what();
            LOG4CPLUS_ERROR(m_logger, e.what());
            // An input module must send what it is given even when its first
            // pings fail.
            if (sender->getRunMode() == CAPTURE_RUN_MODE_MODULAR_INPUT && !m_ping_pass_done) {
                try {
                    boost::upgrade_to_unique_lock<ferrowind::SharedMutex> exclusive(lock);
                    if (!sender->isRunning() && sender->isEnabled()) sender->start();
                } catch (const std::exception& e2) {
                    LOG4CPLUS_ERROR(m_logger, e2.what());
                } catch (...) {
                    LOG4CPLUS_ERROR(m_logger, "Unknown error trying to start TarvikSenderModularInput");
                }
            }
        }
    }
    if (!applied) return std::nullopt;
    if (!changed) {
        LOG4CPLUS_DEBUG(m_logger, "Done pinging stream senders (config up to date)");
        return std::nullopt;
    }
    // The reload sees the streams of every sender whose last ping went well.
    for (auto& [id, sender] : m_senders) {
        if (m_ping_failed.count(id) != 0) continue;
        std::set<unsigned long> terms;
        sender->collectAllTerms(terms);
        all.terms.insert(terms.begin(), terms.end());
        for (const auto& stream : sender->getStreams())
            if (auto packet = std::dynamic_pointer_cast<PacketStream>(stream))
                all.packetStreams[packet->getId()] = std::move(packet);
        all.streamCount += sender->getStreams().size();
        all.packetStreamCount += sender->getNumPacketStreams();
    }
    return all;
}

void SenderSet::applyPing(SendersLock& lock, const std::string& id, PingJob& job, ConfigChange& change) {
    if (job.error) std::rethrow_exception(job.error);
    components::StreamSender& sender = *job.sender;
    boost::upgrade_to_unique_lock<ferrowind::SharedMutex> exclusive(lock);
    const auto epoch = boost::posix_time::ptime(boost::gregorian::date(1970, 1, 1));
    const long nowSeconds =
        static_cast<long>((boost::posix_time::second_clock::universal_time() - epoch).total_seconds());
    sender.expireStreams(nowSeconds);
    if (job.upToDate) return;
    if (m_pull.vocabulary == nullptr || m_pull.captureFilter == nullptr || m_pull.netflowText == nullptr)
        throw ferrowind::Exception("Stream senders have no configuration to update");
    sender.updateConfig(*m_pull.vocabulary, *m_pull.captureFilter);
    // The streams are pulled and their date applied: a NetFlow text that
    // cannot be fetched must not keep them from the reload.
    try {
        sender.updateNetFlowConfig(*m_pull.vocabulary, *m_pull.netflowText);
    } catch (const std::exception& e) {
        LOG4CPLUS_ERROR(m_logger,
                        "Unable to update NetFlow config of stream sender " << id << ": " << e.what());
    }
    if (sender.isRunning()) {
        sender.scheduleRecovery();
    } else if (sender.isEnabled()) {
        sender.start();
    }
    std::set<unsigned long> request, response;
    sender.getRequestFileExtractionEventTypes(request);
    sender.getResponseFileExtractionEventTypes(response);
    change.requestTypes.insert(request.begin(), request.end());
    change.responseTypes.insert(response.begin(), response.end());
}

bool SenderSet::updateIndexers(SendersLock& lock) {
    LOG4CPLUS_DEBUG(m_logger, "CaptureServer::updateIndexers");
    bool result = true;
    for (auto& [id, sender] : m_senders) {
        try {
            std::string body;
            if (sender->getIndexersConfig(body)) {
                boost::upgrade_to_unique_lock<ferrowind::SharedMutex> exclusive(lock);
                result = sender->updateIndexers(body);
            }
        } catch (const std::exception& e) {
            LOG4CPLUS_ERROR(m_logger, e.what());
            result = false;
        }
    }
    return result;
}

}  // namespace ferrowind::capture
