#include <ferrowind/ConfigManager.hpp>
#include <ferrowind/Reactor.hpp>
#include <ferrowind/YajlGen.hpp>

#include <dozi/algorithm.hpp>
#include <dozi/scheduler.hpp>

#include <log4cplus/loggingmacros.h>

#include <ostream>

namespace ferrowind {

const std::string Reactor::REACTOR_ELEMENT_NAME = "Reactor";
const std::string Reactor::ID_ATTRIBUTE_NAME = "id";
const std::string Reactor::WORKSPACE_ELEMENT_NAME = "Workspace";
const std::string Reactor::RUNNING_ELEMENT_NAME = "Running";
const std::string Reactor::QUEUE_EVENT_DELIVERY_ELEMENT_NAME = "QueueEventDelivery";
const std::string Reactor::EVENTS_IN_ELEMENT_NAME = "EventsIn";
const std::string Reactor::EVENTS_OUT_ELEMENT_NAME = "EventsOut";
const std::string Reactor::X_COORDINATE_ELEMENT_NAME = "X";
const std::string Reactor::Y_COORDINATE_ELEMENT_NAME = "Y";

namespace {

// Counts one queued delivery until it has run, or until the scheduler drops
// the task (a shutdown) or the post fails: the count never stays up.
class PendingDelivery {
public:
    explicit PendingDelivery(std::shared_ptr<std::atomic<std::size_t>> count) : m_count(std::move(count)) {
        m_count->fetch_add(1, std::memory_order_acq_rel);
    }
    ~PendingDelivery() { done(); }
    PendingDelivery(const PendingDelivery&) = delete;
    PendingDelivery& operator=(const PendingDelivery&) = delete;
    void done() {
        if (!m_done.exchange(true, std::memory_order_acq_rel))
            m_count->fetch_sub(1, std::memory_order_acq_rel);
    }

private:
    std::shared_ptr<std::atomic<std::size_t>> m_count;
    std::atomic<bool> m_done{false};
};

}  // namespace

void Reactor::OutputConnection::post(dozi::scheduler& scheduler, const EventPtr& event,
                                     const std::shared_ptr<std::atomic<std::size_t>>& pending) const {
    auto mark = std::make_shared<PendingDelivery>(pending);
    scheduler.post([handler = m_event_handler, event, mark]() {
        // Done also when the handler throws: the scheduler logs it and goes on.
        struct Done {
            PendingDelivery& mark;
            ~Done() { mark.done(); }
        } done{*mark};
        handler(event);
    });
}

Reactor::WriteLock::WriteLock(Reactor& reactor) : m_reactor(reactor) {
    const std::thread::id self = std::this_thread::get_id();
    std::thread::id changing{};
    if (!reactor.m_changing_thread.compare_exchange_strong(changing, self, std::memory_order_acq_rel)) {
        // A change of this thread is in progress: the nested one runs under it.
        if (changing == self) return;
        throw ConcurrentChangeException(reactor.m_plugin_id);
    }
    m_outermost = true;
    try {
        if (reactor.m_reactor_lock.owns_lock()) m_lock.emplace(reactor.m_reactor_lock);
    } catch (...) {
        reactor.m_changing_thread.store(std::thread::id{}, std::memory_order_release);
        throw;
    }
}

Reactor::WriteLock::~WriteLock() {
    if (!m_outermost) return;
    // The upgrade lock is back with the reactor before another thread may
    // begin a change.
    m_lock.reset();
    m_reactor.m_changing_thread.store(std::thread::id{}, std::memory_order_release);
}

Reactor::Reactor()
    : m_logger(log4cplus::Logger::getInstance("stream.Reactor")),
      m_reactor_lock(m_reactor_mutex),
      m_delivery_target(std::make_shared<DeliveryTarget>()),
      m_pending_deliveries(std::make_shared<std::atomic<std::size_t>>(0)) {
    m_delivery_target->reactor = this;
}

Reactor::~Reactor() {
    closeDeliveries();
    // Connections go without their handlers being called; the lock is
    // released by its own destructor.
    m_connections.clear();
}

void Reactor::closeDeliveries() {
    std::unique_lock lock(m_delivery_target->mutex);
    m_delivery_target->reactor = nullptr;
}

void Reactor::setConfig(const Vocabulary& vocabulary, xmlNode* config) {
    WriteLock lock(*this);
    Plugin::setConfig(vocabulary, config);
    if (!ConfigManager::getConfigOption(WORKSPACE_ELEMENT_NAME, m_workspace_id, config)) {
        throw MissingWorkspaceException(m_plugin_id);
    }
    m_queue_event_delivery = false;
    std::string queue;
    if (ConfigManager::getConfigOption(QUEUE_EVENT_DELIVERY_ELEMENT_NAME, queue, config) && queue == "true") {
        m_queue_event_delivery = true;
    }
}

void Reactor::updateVocabulary(const Vocabulary& vocabulary) {
    WriteLock lock(*this);
    Plugin::updateVocabulary(vocabulary);
}

void Reactor::start() {
    WriteLock lock(*this);
    m_is_running.store(true, std::memory_order_release);
}

void Reactor::stop() {
    WriteLock lock(*this);
    m_is_running.store(false, std::memory_order_release);
}

bool Reactor::startOutRunning(xmlNode* config, bool exec_start) {
    bool answer = startOutRunning();
    if (config) {
        xmlNode* running = ConfigManager::findConfigNodeByName(RUNNING_ELEMENT_NAME, config->children);
        if (running) answer = ConfigManager::getContent(running) == "true";
    }
    if (answer && exec_start && !isRunning()) start();
    return answer;
}

void Reactor::addConnection(Reactor& target) {
    WriteLock lock(*this);
    const std::string& id = target.getId();
    if (m_connections.count(id)) throw AlreadyConnectedException(id);
    m_connections.emplace(id,
                          OutputConnection(&target, [delivery = target.m_delivery_target](EventPtr event) {
                              std::shared_lock lock(delivery->mutex);
                              if (delivery->reactor) (*delivery->reactor)(event);
                          }));
}

void Reactor::addConnection(const std::string& connection_id, EventHandler handler) {
    WriteLock lock(*this);
    if (m_connections.count(connection_id)) throw AlreadyConnectedException(connection_id);
    m_connections.emplace(connection_id, OutputConnection(nullptr, std::move(handler)));
}

void Reactor::removeConnection(const std::string& connection_id) {
    WriteLock lock(*this);
    const auto it = m_connections.find(connection_id);
    if (it == m_connections.end()) throw ConnectionNotFoundException(connection_id);
    m_connections.erase(it);
}

void Reactor::clearConnections() {
    WriteLock lock(*this);
    m_connections.clear();
}

void Reactor::logRethrow(const std::exception& e) const {
    LOG4CPLUS_ERROR(m_logger, "reactor_id: " << m_plugin_id << " - " << e.what() << " - rethrowing");
}

void Reactor::operator()(const EventPtr& event) {
    if (!isRunning()) return;
    boost::shared_lock<ferrowind::SharedMutex> lock(m_reactor_mutex);
    if (!isRunning()) return;
    countEventIn();
    try {
        process(event);
    } catch (const std::exception& e) {
        logRethrow(e);
        throw;
    }
}

void Reactor::operator()(const EventContainer& events) {
    if (!isRunning()) return;
    boost::shared_lock<ferrowind::SharedMutex> lock(m_reactor_mutex);
    if (!isRunning()) return;
    try {
        for (const EventPtr& event : events) {
            countEventIn();
            process(event);
        }
    } catch (const std::exception& e) {
        logRethrow(e);
        throw;
    }
}

void Reactor::deliverEvent(const EventPtr& event) {
    m_event_counts.add(EVENTS_OUT);
    if (m_connections.empty()) return;
    // Without a scheduler a queued delivery could only be lost: deliver directly.
    dozi::scheduler* scheduler =
        m_queue_event_delivery ? m_scheduler_ptr.load(std::memory_order_acquire) : nullptr;
    for (const auto& [id, connection] : m_connections) {
        if (connection.m_reactor_ptr && !connection.m_reactor_ptr->isRunning()) continue;
        if (scheduler) {
            connection.post(*scheduler, event, m_pending_deliveries);
        } else {
            connection(event);
        }
    }
}

void Reactor::query(std::ostream& out, const std::vector<std::string>& /*branches*/,
                    const QueryParams& /*params*/) {
    writeBeginReactorXML(out);
    writeStatsOnlyXML(out);
    writeEndReactorXML(out);
}

void Reactor::emitStats(YajlGen& gen) const {
    gen.jsonEmit("id", m_plugin_id);
    const std::string running_key = "running";
    YajlGen::validateStatus(yajl_gen_string(
        gen.get(), reinterpret_cast<const unsigned char*>(running_key.data()), running_key.size()));
    YajlGen::validateStatus(yajl_gen_bool(gen.get(), isRunning() ? 1 : 0));
    gen.jsonEmit("eventsIn", static_cast<long long>(getEventsIn()));
    gen.jsonEmit("eventsOut", static_cast<long long>(getEventsOut()));
}

void Reactor::writeBeginReactorXML(std::ostream& out) const {
    // The id comes from configuration: escaped like every text put into XML.
    out << '<' << REACTOR_ELEMENT_NAME << ' ' << ID_ATTRIBUTE_NAME << "=\""
        << dozi::algorithm::xml_encode(m_plugin_id) << "\">" << std::endl;
}

void Reactor::writeStatsOnlyXML(std::ostream& out) const {
    out << '<' << RUNNING_ELEMENT_NAME << '>' << (isRunning() ? "true" : "false") << "</"
        << RUNNING_ELEMENT_NAME << ">\n"
        << '<' << EVENTS_IN_ELEMENT_NAME << '>' << getEventsIn() << "</" << EVENTS_IN_ELEMENT_NAME << ">\n"
        << '<' << EVENTS_OUT_ELEMENT_NAME << '>' << getEventsOut() << "</" << EVENTS_OUT_ELEMENT_NAME
        << ">\n";
}

void Reactor::writeEndReactorXML(std::ostream& out) const {
    out << "</" << REACTOR_ELEMENT_NAME << '>' << std::endl;
}

}  // namespace ferrowind
