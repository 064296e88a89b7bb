// The controller's senders, the timer that drives them and their pings; the
// controller owns one.
//
// Lock order, outermost first:
//   1. an HTTP request in progress (dozi's server);
//   2. a stream of the stream service (held while it hands a posted batch
//      to processEvents);
//   3. the controller's mutex;
//   4. the sender set's mutex (shared for the hand-out, the filters and the
//      HTTP views; upgrade ownership for a timer tick, exclusive per sender
//      while it is reconfigured);
//   5. the stream service's own mutex and the reactors' locks (taken by the
//      reload, which holds 3 and takes 4 shared only to build the filter).
// Nothing that holds 4 takes 3: a tick lets both go before it hands a changed
// configuration to the controller's reload, and nothing that holds 3 or 4
// takes a stream's lock (2), so a batch posted during a reload waits for the
// reload and never the other way round. The controller stops its HTTP server
// before it takes its own mutex to shut down, as request handlers take that
// mutex. Calls that need the controller's mutex held take its lock as an
// argument, checked in debug builds. A sender's ping runs on a thread of its
// own and holds none of these: the timer applies its outcome under 4.
#pragma once

#include <marrowfin/Components.hpp>

#include <ferrowind/Event.hpp>
#include <ferrowind/SharedMutex.hpp>
#include <ferrowind/Vocabulary.hpp>
#include <ferrowind/YajlGen.hpp>

#include <dozi/scheduler.hpp>

#include <log4cplus/logger.h>
#include <boost/asio/steady_timer.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/thread/locks.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace ferrowind::capture {

class SenderSet {
public:
    using SenderPtr = std::shared_ptr<components::StreamSender>;
    using SenderMap = std::unordered_map<std::string, SenderPtr>;
    using ControllerLock = std::unique_lock<std::mutex>;
    using TermSet = std::set<Vocabulary::TermRef>;

    static constexpr unsigned int TIMER_INTERVAL = 250;                 // milliseconds
    static constexpr unsigned int FILE_POLL_INTERVAL = 1;               // ms, while files are read
    static constexpr unsigned int DIRECTORY_POLL_INTERVAL = 5;          // ms, while directories are watched
    static constexpr std::uint32_t MIN_INDEXERS_UPDATE_INTERVAL = 10;   // seconds
    static constexpr std::uint32_t MAX_INDEXERS_UPDATE_INTERVAL = 300;  // seconds
    // The end of a run over files waits for the event deliveries still
    // queued on the scheduler while they go on; after this long without one
    // of them done it ends anyway, saying how many are lost.
    static constexpr std::uint32_t QUEUED_DELIVERY_WAIT = 10;  // seconds
    // How long the end of a run over files waits for requests in failover
    // files while none of them is delivered.
    static constexpr std::uint32_t FAILOVER_BACKLOG_WAIT = 15;  // seconds

    // What a ping pass found, for the controller's reload.
    struct ConfigChange {
        std::size_t streamCount = 0;
        std::uint64_t packetStreamCount = 0;
        // Every sender's packet streams by stream id (a later sender's wins).
        components::StreamService::PacketStreamMap packetStreams;
        TermSet terms;
        TermSet requestTypes;
        TermSet responseTypes;
    };

    // What the timer asks of the controller.
    struct ControllerState {
        // With the controller's mutex held.
        std::function<bool()> started;    // false: the timer stops
        std::function<bool()> inputDone;  // offline input read and capture ended
        // After a tick that applied a changed sender configuration; runs on
        // the timer's thread with neither the senders' lock nor the
        // controller's mutex held (the reload takes both: see the lock order).
        std::function<void(const ConfigChange&)> configChanged;
        // Files are read (not a live capture): the timer looks often for their end.
        std::function<bool()> readingFiles;
        // Directories are watched as well: a run that may last, looked at less often.
        std::function<bool()> watchingDirectories;
        // With the controller's mutex held, after each tick, given the last
        // error of each sender whose ping or pull failed: true when a run
        // over files can no longer start its capture; the timer then ends
        // the process.
        std::function<bool(const std::vector<std::string>&)> offlineStalled;
        // Event deliveries queued on the scheduler and not yet run (the
        // capture reactor's, with QueueEventDelivery); none when unset.
        std::function<std::size_t()> queuedDeliveries;
    };

    // What the senders' configuration pulls read and fill. Used by the
    // timer's thread only, once the timer runs.
    struct PullTargets {
        Vocabulary* vocabulary = nullptr;
        std::string* captureFilter = nullptr;
        std::string* netflowText = nullptr;
    };

    SenderSet(std::mutex& controllerMutex, dozi::scheduler& scheduler, log4cplus::Logger logger,
              ControllerState controller);
    // Waits for pings still in flight.
    ~SenderSet();
    SenderSet(const SenderSet&) = delete;
    SenderSet& operator=(const SenderSet&) = delete;

    // Seconds between pings; 0 counts as 1.
    void setPingInterval(std::uint32_t seconds) { m_ping_interval = seconds == 0 ? 1 : seconds; }
    // Only the independent agent refreshes its indexer list.
    void setIndexerRefresh(bool enabled) { m_indexer_refresh = enabled; }
    void setPullTargets(const PullTargets& targets) { m_pull = targets; }
    // Events get "flow.hostname" once this term is set (streams use it).
    void setFlowHostnameTerm(Vocabulary::TermRef term) { m_flow_hostname_term.store(term); }
    // How long the end of a run waits for queued deliveries that make no
    // progress (QUEUED_DELIVERY_WAIT seconds unless set).
    void setQueuedDeliveryWait(std::chrono::milliseconds wait) { m_queued_delivery_wait = wait; }

    // The indexer refresh interval after a refresh that succeeded or not.
    static std::uint32_t nextIndexersUpdateInterval(std::uint32_t current, bool succeeded) {
        if (!succeeded) return MIN_INDEXERS_UPDATE_INTERVAL;
        return current < MAX_INDEXERS_UPDATE_INTERVAL / 2 ? current * 2 : MAX_INDEXERS_UPDATE_INTERVAL;
    }

    void replace(ControllerLock& held, SenderMap senders);
    // Stops every sender and forgets it.
    void stopAll(ControllerLock& held);

    // Offers one event, or a batch in order, to every sender (the reactors'
    // output connections and the stream service's "capture" stream end here).
    void process(const EventPtr& event);
    void processEvents(const std::vector<EventPtr>& events);
    std::size_t size() const;

    // Each sender's exclusion terms joined to `filter` (shared lock).
    void generateDefaultFilter(std::string& filter);
    // JSON of the local interface and the statistics, under the shared lock.
    void emitConfigs(YajlGen& gen) const;
    void emitStats(YajlGen& gen) const;
    // Statistics from a thread that holds the senders' lock already.
    void emitStatsNoLock(YajlGen& gen) const;
    // Runs `f` on the sender `id` under the shared lock; false when there is none.
    bool withSender(const std::string& id, const std::function<void(components::StreamSender&)>& f) const;

    // Runs `f` with the senders' lock held exclusively (no tick, hand-out or
    // statistics meanwhile).
    void exclusive(ControllerLock& held, const std::function<void()>& f);

    bool timerRunning(ControllerLock& held) const;
    // Marks the timer running, releases `held` and runs the first cycle,
    // whose pings it waits for, before it returns.
    void startTimer(ControllerLock& held);
    // Cancels the pending wait and waits until the timer will not run again
    // and no ping is in flight; the controller's started() must already
    // answer false.
    void stopTimer(ControllerLock& held);

private:
    using SendersLock = boost::upgrade_lock<ferrowind::SharedMutex>;

    // One sender's ping on a thread of its own: a configuration source that
    // does not answer holds up neither the timer's cache checks nor the
    // other senders' pings. Its outcome is applied by the timer.
    struct PingJob {
        SenderPtr sender;
        std::thread thread;
        std::atomic<bool> done{false};
        bool upToDate = false;
        std::exception_ptr error;
    };

    void processNoLock(const EventPtr& event);
    // The sender timer: one tick every TIMER_INTERVAL ms.
    void runStreamSenders(const boost::system::error_code& ec);
    // Cache checks, pings and indexer refresh; what the pings changed.
    std::optional<ConfigChange> runTick(SendersLock& senders);
    // Starts a ping of every sender that has none in flight.
    // Pings every sender whose last ping ended, each on a thread of its own;
    // with waited (the caller joins them at once) the last one on the
    // calling thread.
    void pingStreamSenders(bool waited);
    // Applies the pings that ended, under the exclusive lock per sender;
    // what they changed.
    std::optional<ConfigChange> applyPings(SendersLock& lock);
    // Expiry and, when the source's date changed, the configuration pull;
    // throws what the ping threw.
    void applyPing(SendersLock& lock, const std::string& id, PingJob& job, ConfigChange& change);
    void joinPings();
    bool updateIndexers(SendersLock& lock);
    std::size_t flushStreams();
    // The packet-store and extracted-file writers have nothing left to write.
    static bool storeWritersIdle();
    void rearm(ControllerLock& held);
    // With the controller's mutex held: asks the controller whether a run
    // over files is stalled; when it is, requests shutdown and stops.
    bool endStalledRun(ControllerLock& held);
    // At the end of a run over files: whether the queued deliveries have all
    // run, or have made no progress for QUEUED_DELIVERY_WAIT seconds.
    bool queuedDeliveriesDone();
    // At the end of a run over files: whether the requests the senders keep
    // in failover files have been delivered (their replay is started at
    // once), or have made no progress for FAILOVER_BACKLOG_WAIT seconds; they
    // then stay on disk for the next start, said in the log.
    bool failoverBacklogDone(SendersLock& senders);
    // With the controller's mutex held: the timer will not run again.
    void senderTimerStopped();
    void sendEndOfRunStatistics(const boost::posix_time::ptime& now);
    void checkControllerLock(const ControllerLock& held) const;

    std::mutex& m_controller_mutex;
    dozi::scheduler& m_scheduler;
    log4cplus::Logger m_logger;
    ControllerState m_controller;
    PullTargets m_pull;

    mutable ferrowind::SharedMutex m_senders_mutex;
    SenderMap m_senders;
    std::atomic<std::uint32_t> m_ping_interval{components::StreamSender::DEFAULT_PING_INTERVAL};
    std::atomic<Vocabulary::TermRef> m_flow_hostname_term{Vocabulary::UNDEFINED_TERM_REF};
    bool m_indexer_refresh = false;
    // The timer's own state, used by one cycle at a time.
    std::int64_t m_last_cache_check = -1;
    boost::posix_time::ptime m_last_ping;
    bool m_ping_pass_done = false;
    // Pings in flight or not yet applied, by sender id, at most one each;
    // stopTimer joins them once the timer stopped.
    std::unordered_map<std::string, std::unique_ptr<PingJob>> m_pings;
    // Senders whose last ping or pull failed: a reload leaves their streams out.
    std::set<std::string> m_ping_failed;
    // The last error of each of those senders, by sender id.
    std::map<std::string, std::string> m_ping_errors;
    std::uint32_t m_indexers_update_interval = MIN_INDEXERS_UPDATE_INTERVAL;
    boost::posix_time::ptime m_last_indexers_update;
    // The queued deliveries last seen at the end of a run, and when that
    // count last went down.
    std::optional<std::size_t> m_queued_deliveries;
    std::chrono::steady_clock::time_point m_queued_progress;
    std::chrono::milliseconds m_queued_delivery_wait{std::chrono::seconds(QUEUED_DELIVERY_WAIT)};
    // The failover backlog last seen at the end of a run (bytes, requests
    // sent so far), and when the senders last delivered one.
    std::optional<std::pair<std::uint64_t, std::uint64_t>> m_backlog_seen;
    std::chrono::steady_clock::time_point m_backlog_progress;
    // Guarded by the controller's mutex.
    std::unique_ptr<boost::asio::steady_timer> m_sender_timer;
    std::condition_variable m_sender_timer_stopped;
    bool m_sender_timer_running = false;
};

}  // namespace ferrowind::capture
