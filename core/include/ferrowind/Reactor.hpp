// A plugin that receives events, processes them and delivers the events it
// produces to its output connections, directly or through a scheduler.
//
// Locking: event intake holds a shared lock for the whole of process() and
// delivery, so many threads deliver through one reactor at once. Changes
// (configuration, start/stop, connections) convert the reactor's lifelong
// upgrade lock into exclusive ownership; a change made inside another change
// on the same thread runs under the outer one's ownership. Changes of one
// reactor come from one thread at a time: a change entered from another thread
// while one is in progress is refused with ConcurrentChangeException.
#pragma once

#include <ferrowind/Event.hpp>
#include <ferrowind/Exception.hpp>
#include <ferrowind/Plugin.hpp>
#include <ferrowind/SharedMutex.hpp>
#include <ferrowind/ThreadCounters.hpp>

#include <dozi/hash_map.hpp>

#include <log4cplus/logger.h>
#include <boost/thread/locks.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

namespace dozi {
class scheduler;
}

namespace ferrowind {

class YajlGen;

class Reactor : public Plugin {
public:
    using EventHandler = std::function<void(EventPtr)>;
    using QueryParams = dozi::ihash_multimap;

    class MissingWorkspaceException : public Exception {
    public:
        MissingWorkspaceException()
            : Exception("Reactor configuration missing required Workspace parameter") {}
        explicit MissingWorkspaceException(const std::string& plugin_id)
            : Exception("Reactor configuration missing required Workspace parameter: ", plugin_id) {}
    };
    class AlreadyConnectedException : public Exception {
    public:
        explicit AlreadyConnectedException(const std::string& connection_id)
            : Exception("Reactor is already connected: ", connection_id) {}
    };
    class ConnectionNotFoundException : public Exception {
    public:
        explicit ConnectionNotFoundException(const std::string& connection_id)
            : Exception("Tried removing an unknown connection: ", connection_id) {}
    };
    class ConcurrentChangeException : public Exception {
    public:
        explicit ConcurrentChangeException(const std::string& plugin_id)
            : Exception("Reactor is being changed by another thread; changes must come from one thread: ",
                        plugin_id) {}
    };

    // One output: another reactor, or a plain handler.
    struct OutputConnection {
        OutputConnection(Reactor* reactor_ptr, EventHandler handler)
            : m_reactor_ptr(reactor_ptr), m_event_handler(std::move(handler)) {}
        // Calls the handler with a copy of the handle (std::bad_function_call when empty).
        void operator()(const EventPtr& event) const { m_event_handler(event); }
        // Queues the call on the scheduler; the task holds the event until it
        // has run and is counted in `pending` until it has run or was dropped.
        void post(dozi::scheduler& scheduler, const EventPtr& event,
                  const std::shared_ptr<std::atomic<std::size_t>>& pending) const;

        Reactor* m_reactor_ptr;
        EventHandler m_event_handler;
    };

    static const std::string REACTOR_ELEMENT_NAME;               // "Reactor"
    static const std::string ID_ATTRIBUTE_NAME;                  // "id"
    static const std::string WORKSPACE_ELEMENT_NAME;             // "Workspace"
    static const std::string RUNNING_ELEMENT_NAME;               // "Running"
    static const std::string QUEUE_EVENT_DELIVERY_ELEMENT_NAME;  // "QueueEventDelivery"
    static const std::string EVENTS_IN_ELEMENT_NAME;             // "EventsIn"
    static const std::string EVENTS_OUT_ELEMENT_NAME;            // "EventsOut"
    static const std::string X_COORDINATE_ELEMENT_NAME;          // "X"
    static const std::string Y_COORDINATE_ELEMENT_NAME;          // "Y"

    ~Reactor() override;

    // Name and Comment, Workspace (required), QueueEventDelivery (exactly "true").
    void setConfig(const Vocabulary& vocabulary, xmlNode* config) override;
    void updateVocabulary(const Vocabulary& vocabulary) override;
    virtual void start();
    virtual void stop();
    // Whether the reactor should run when loaded.
    virtual bool startOutRunning() { return m_start_out_running != 0; }
    virtual void reset() { clearStats(); }
    virtual void clearStats() {}
    virtual void updateCodecs() {}
    virtual void updateDatabases() {}
    virtual void updateProtocols() {}
    // Default: the statistics as XML.
    virtual void query(std::ostream& out, const std::vector<std::string>& branches,
                       const QueryParams& params);
    // Default: "id", "running", "eventsIn", "eventsOut" into the object the caller opened.
    virtual void emitStats(YajlGen& gen) const;
    virtual void setLogger(log4cplus::Logger logger) const { m_logger = std::move(logger); }
    // Default: delivers the event unchanged.
    virtual void process(const EventPtr& event) { deliverEvent(event); }

    // The answer of startOutRunning(), overridden by a Running element
    // ("true" exactly); starts the reactor when asked to and not running.
    bool startOutRunning(xmlNode* config, bool exec_start);

    // Connections, delivered in ascending byte order of their ids.
    void addConnection(Reactor& target);
    void addConnection(const std::string& connection_id, EventHandler handler);
    void removeConnection(const std::string& connection_id);
    void clearConnections();

    // Event intake: dropped uncounted while stopped; otherwise counted and
    // processed under the shared lock. A standard exception of process() is
    // logged and passed on (for a vector it ends the call).
    void operator()(const EventPtr& event);
    void operator()(const EventContainer& events);

    // Ends deliveries to this reactor: ones still queued on a scheduler are
    // dropped, one in progress is waited for. The destructor does it too; an
    // owner calls it before tearing the reactor down.
    void closeDeliveries();

    void setScheduler(dozi::scheduler& scheduler) {
        m_scheduler_ptr.store(&scheduler, std::memory_order_release);
    }
    bool isRunning() const { return m_is_running.load(std::memory_order_acquire); }
    std::uint32_t getEventsIn() const { return m_event_counts.sum(EVENTS_IN); }
    std::uint32_t getEventsOut() const { return m_event_counts.sum(EVENTS_OUT); }
    const std::string& getWorkspace() const { return m_workspace_id; }
    bool getQueueEventDelivery() const { return m_queue_event_delivery; }
    // Deliveries queued on the scheduler that have neither run nor been
    // dropped yet: the end of a run waits for them.
    std::size_t pendingDeliveries() const { return m_pending_deliveries->load(std::memory_order_acquire); }

    void writeBeginReactorXML(std::ostream& out) const;
    void writeStatsOnlyXML(std::ostream& out) const;
    void writeEndReactorXML(std::ostream& out) const;

protected:
    Reactor();

    // Exclusive ownership for one change, taken from the reactor's upgrade
    // lock unless an outer change on this thread holds it already. Throws
    // ConcurrentChangeException while another thread's change is in progress.
    class WriteLock {
    public:
        explicit WriteLock(Reactor& reactor);
        ~WriteLock();
        WriteLock(const WriteLock&) = delete;
        WriteLock& operator=(const WriteLock&) = delete;

    private:
        Reactor& m_reactor;
        bool m_outermost = false;
        std::optional<boost::upgrade_to_unique_lock<ferrowind::SharedMutex>> m_lock;
    };

    // Counts the event out and hands it to every connection whose target
    // reactor (if any) is running. Relies on the caller's shared lock.
    void deliverEvent(const EventPtr& event);

    std::atomic<bool> m_is_running{false};
    mutable log4cplus::Logger m_logger;
    ferrowind::SharedMutex m_reactor_mutex;
    boost::upgrade_lock<ferrowind::SharedMutex> m_reactor_lock;
    // The thread whose change is in progress; none between changes.
    std::atomic<std::thread::id> m_changing_thread{};
    std::uint32_t m_start_out_running = 0;
    std::atomic<dozi::scheduler*> m_scheduler_ptr{nullptr};
    // What another reactor's connection to this one holds: a queued delivery
    // may run after this reactor is gone, and then finds no target.
    struct DeliveryTarget {
        std::shared_mutex mutex;
        Reactor* reactor;
    };
    std::shared_ptr<DeliveryTarget> m_delivery_target;
    // Shared with the queued tasks, which may outlive the reactor.
    std::shared_ptr<std::atomic<std::size_t>> m_pending_deliveries;
    std::map<std::string, OutputConnection> m_connections;
    std::string m_workspace_id;
    // Events in and out, counted per thread: every processing thread counts
    // each event it hands through.
    enum : std::size_t { EVENTS_IN, EVENTS_OUT };
    ThreadCounters<std::uint32_t, 2> m_event_counts;
    void countEventIn() { m_event_counts.add(EVENTS_IN); }
    bool m_queue_event_delivery = false;

private:
    void logRethrow(const std::exception& e) const;
};

}  // namespace ferrowind
