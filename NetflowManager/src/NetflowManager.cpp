#include <netflow/NetflowDecoder.hpp>
#include <netflow/NetflowManager.hpp>

#include <ferrowind/ConfigManager.hpp>
#include <ferrowind/YajlGen.hpp>

#include <log4cplus/loggingmacros.h>
#include <yajl/yajl_gen.h>
#include <boost/lexical_cast.hpp>

#include <cstring>

using ferrowind::ConfigManager;

const std::string NetflowManager::RECEIVER = "NetflowReceiver";

NetflowManager::NetflowManager() { m_logger = log4cplus::Logger::getInstance("stream.NetflowReceiver"); }

NetflowManager::~NetflowManager() {
    LOG4CPLUS_DEBUG(m_logger, "NetflowManager::~NetflowManager " << getId());
    NetflowManager::stop();
}

void NetflowManager::setConfig(const ferrowind::Vocabulary& vocabulary, xmlNode* config) {
    stop();
    WriteLock lock(*this);
    for (xmlNode* element = ConfigManager::findConfigNodeByName(RECEIVER, config); element;
         element = ConfigManager::findConfigNodeByName(RECEIVER, element->next)) {
        std::uint16_t threads = DEFAULT_NUM_RECEIVERS;
        ConfigManager::getConfigOption("NetflowReceiverThreads", threads, element->children);
        for (std::uint16_t i = 0; i < threads; ++i) {
            auto receiver = std::make_shared<DataReceiver>(m_logger);
            receiver->setId(static_cast<std::uint32_t>(m_receivers.size()));
            receiver->setConfig(element->children);
            auto handler = std::make_shared<DataHandler>(m_logger);
            handler->setId(static_cast<std::uint32_t>(m_handlers.size()));
            handler->setEventsOutCallBack(
                [this](ferrowind::EventContainer events) { return sendEvents(events); });
            handler->setConfig(vocabulary, element->children, config);
            receiver->addHandlerFunction(
                [handler](const std::string& exporter, std::uint32_t length, const unsigned char* data) {
                    return handler->asyncProcessData(exporter, length, data);
                });
            m_receivers.push_back(std::move(receiver));
            m_handlers.push_back(std::move(handler));
        }
    }
}

void NetflowManager::start() {
    boost::shared_lock<ferrowind::SharedMutex> lock(m_reactor_mutex);
    if (isRunning()) return;
    m_is_running.store(true, std::memory_order_release);
    startDataHandlers();
    startDataReceivers();
}

void NetflowManager::stop() {
    boost::shared_lock<ferrowind::SharedMutex> lock(m_reactor_mutex);
    m_is_running.store(false, std::memory_order_release);
    stopDataReceivers();
    stopDataHandlers();
}

void NetflowManager::startDataHandlers() {
    LOG4CPLUS_INFO(m_logger, "Starting Netflow Data Handlers");
    for (const auto& h : m_handlers) h->start();
}

void NetflowManager::startDataReceivers() {
    LOG4CPLUS_INFO(m_logger, "Starting Netflow Receivers");
    if (m_receivers.empty()) return;
    std::uint16_t failed = 0;
    for (const auto& r : m_receivers) {
        try {
            r->start();
        } catch (const std::exception& e) {
            LOG4CPLUS_ERROR(m_logger, "Failed to start Netflow Receiver " << r->getId() << ": " << e.what());
            ++failed;
        }
    }
    if (failed == m_receivers.size()) {
        throw NetflowManagerNoReceiversStartedException("Unable to start any Netflow Receivers");
    }
    if (failed > 0) {
        LOG4CPLUS_INFO(m_logger, "Not all Netflow Receivers configured got started. Failed to start "
                                     << failed << " Netflow Receivers");
    }
}

void NetflowManager::stopDataReceivers() {
    LOG4CPLUS_INFO(m_logger, "Stopping Netflow Data Receivers");
    for (const auto& r : m_receivers) r->stop();
    m_receivers.clear();
}

void NetflowManager::stopDataHandlers() {
    LOG4CPLUS_INFO(m_logger, "Stopping Netflow Data Handlers");
    for (const auto& h : m_handlers) h->stop();
    m_handlers.clear();
}

void NetflowManager::query(std::ostream&, const std::vector<std::string>&, const QueryParams&) {}

bool NetflowManager::sendEvents(const ferrowind::EventContainer& events) {
    if (events.empty() || !isRunning()) return true;
    // One shared lock for the datagram's events: taking it for each event
    // cost more than delivering it.
    boost::shared_lock<ferrowind::SharedMutex> lock(m_reactor_mutex);
    for (const auto& event : events) {
        if (!isRunning()) continue;
        countEventIn();
        try {
            process(event);
        } catch (const std::exception& e) {
            LOG4CPLUS_ERROR(m_logger, "reactor_id: " << getId() << " - " << e.what() << " - rethrowing");
            throw;
        }
    }
    return true;
}

void NetflowManager::emitStats(ferrowind::YajlGen& gen) const {
    boost::shared_lock<ferrowind::SharedMutex> lock(const_cast<ferrowind::SharedMutex&>(m_reactor_mutex));
    Reactor::emitStats(gen);
    gen.jsonEmit("NetflowReceivers");
    ferrowind::YajlGen::validateStatus(yajl_gen_array_open(gen.get()));
    for (const auto& r : m_receivers) r->emitStats(gen);
    ferrowind::YajlGen::validateStatus(yajl_gen_array_close(gen.get()));
    gen.jsonEmit("NetflowDataHandlers");
    ferrowind::YajlGen::validateStatus(yajl_gen_array_open(gen.get()));
    for (const auto& h : m_handlers) h->emitStats(gen);
    ferrowind::YajlGen::validateStatus(yajl_gen_array_close(gen.get()));
    // The shared template store: its size and the templates its bounds pushed out.
    gen.jsonEmit("NetflowTemplates", static_cast<long long>(NetFlowDecoder::m_template_definitions.size()));
    gen.jsonEmit("NetflowTemplatesEvicted",
                 static_cast<long long>(NetFlowDecoder::m_template_definitions.evicted()));
}

extern "C" ferrowind::Reactor* dozi_create_NetflowManager() { return new NetflowManager(); }
extern "C" void dozi_destroy_NetflowManager(ferrowind::Reactor* reactor) { delete reactor; }
