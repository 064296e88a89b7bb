#include <sniffer/NetworkCaptureStrategy.hpp>

#include <ferrowind/ConfigManager.hpp>

#include <sniffer/SnifferReactor.hpp>

#include <map>
#include <mutex>

namespace ferrowind {

const std::string NetworkCaptureStrategy::CAPTURE_ELEMENT_NAME = "Capture";
const std::string NetworkCaptureStrategy::NETWORK_CAPTURE_SLEEP_INTERVAL_ELEMENT_NAME =
    "NetworkCaptureSleepInterval";
const std::string NetworkCaptureStrategy::VXLAN_PORTS_ELEMENT_NAME = "VxLanPorts";
const std::string NetworkCaptureStrategy::MUNGE_ELEMENT_NAME = "Munge";
const std::string NetworkCaptureStrategy::TOTAL_PACKETS_ELEMENT_NAME = "TotalPackets";
const std::string NetworkCaptureStrategy::CAPTURED_PACKETS_ELEMENT_NAME = "CapturedPackets";
const std::string NetworkCaptureStrategy::DROPPED_PACKETS_ELEMENT_NAME = "DroppedPackets";
const std::string NetworkCaptureStrategy::IF_DROPPED_PACKETS_ELEMENT_NAME = "IfDroppedPackets";
const std::string NetworkCaptureStrategy::BITS_PER_SECOND_ELEMENT_NAME = "BitsPerSecond";

bool NetworkCaptureStrategy::readCaptureThreads(xmlNode* options, std::uint32_t& threads) {
    threads = 1;
    if (!SnifferReactor::readCount(CAPTURE_THREADS_ELEMENT_NAME, threads, options)) return false;
    if (threads == 0 || threads > MAX_CAPTURE_THREADS) {
        std::string text;
        ConfigManager::getConfigOption(CAPTURE_THREADS_ELEMENT_NAME, text, options);
        throw Exception(std::string("Invalid value for ") + CAPTURE_THREADS_ELEMENT_NAME + ": \"" + text +
                        "\" (expected a whole number from 1 to " + std::to_string(MAX_CAPTURE_THREADS) + ")");
    }
    return true;
}

struct CaptureStrategyRegistry {
    std::mutex mutex;
    std::map<int, NetworkCaptureStrategy::Factory> factories;
    std::map<int, NetworkCaptureStrategy::InterfaceLister> listers;
    static CaptureStrategyRegistry& get() {
        static CaptureStrategyRegistry registry;
        return registry;
    }
};

void NetworkCaptureStrategy::registerFactory(sniffer::CaptureMode mode, Factory factory) {
    auto& r = CaptureStrategyRegistry::get();
    std::lock_guard lock(r.mutex);
    if (factory)
        r.factories[mode] = std::move(factory);
    else
        r.factories.erase(mode);
}

bool NetworkCaptureStrategy::haveFactory(sniffer::CaptureMode mode) {
    auto& r = CaptureStrategyRegistry::get();
    std::lock_guard lock(r.mutex);
    return r.factories.count(mode) != 0;
}

std::unique_ptr<NetworkCaptureStrategy> NetworkCaptureStrategy::CreateNetworkCaptureStrategy(
    SnifferReactor& reactor, sniffer::CaptureMode mode) {
    Factory factory;
    {
        auto& r = CaptureStrategyRegistry::get();
        std::lock_guard lock(r.mutex);
        auto it = r.factories.find(mode);
        if (it == r.factories.end()) return nullptr;
        factory = it->second;
    }
    return factory(reactor);
}

void NetworkCaptureStrategy::registerInterfaceLister(sniffer::CaptureMode mode, InterfaceLister lister) {
    auto& r = CaptureStrategyRegistry::get();
    std::lock_guard lock(r.mutex);
    if (lister)
        r.listers[mode] = std::move(lister);
    else
        r.listers.erase(mode);
}

void NetworkCaptureStrategy::getInterfaceList(log4cplus::Logger& logger, std::ostream& out,
                                              sniffer::CaptureMode mode) {
    // Dedicated-capture interfaces are listed by the DPDK strategy's library.
    InterfaceLister lister;
    {
        auto& r = CaptureStrategyRegistry::get();
        std::lock_guard lock(r.mutex);
        if (auto it = r.listers.find(mode); it != r.listers.end()) lister = it->second;
    }
    if (lister) lister(logger, out);
}

NetworkCaptureStrategy::NetworkCaptureStrategy(SnifferReactor& reactor)
    : m_logger(log4cplus::Logger::getInstance("stream.NetworkCapture")),
      m_reactor(reactor),
      m_packet_builder(m_logger) {}

void NetworkCaptureStrategy::init(xmlNode* parent) {
    m_capture_sleep_interval = DEFAULT_NETWORK_CAPTURE_SLEEP_INTERVAL;
    SnifferReactor::readCount(NETWORK_CAPTURE_SLEEP_INTERVAL_ELEMENT_NAME, m_capture_sleep_interval,
                              parent != nullptr ? parent->children : nullptr);
}

void NetworkCaptureStrategy::setConfig(const Vocabulary& /*vocabulary*/, xmlNode* first) {
    if (xmlNode* capture = ConfigManager::findConfigNodeByName(CAPTURE_ELEMENT_NAME, first)) {
        std::string munge;
        if (ConfigManager::getConfigOption(MUNGE_ELEMENT_NAME, munge, capture->children) && munge == "true")
            m_packet_builder.setMunge(true);
    }
    std::string ports;
    if (ConfigManager::getConfigOption(VXLAN_PORTS_ELEMENT_NAME, ports, first))
        m_packet_builder.setVxlanPorts(ports);
}

}  // namespace ferrowind
