// DPDK processing threads: one worker per client ring, pinned to the lcore
// of its number after the receive loops' (number + 2 with one loop), feeding
// its own session environment; and the registration of the DPDK strategies
// for dedicated capture.
#include "DpdkData.hpp"

#include <log4cplus/loggingmacros.h>

#include <rte_launch.h>
#include <rte_lcore.h>
#include <rte_mbuf.h>
#include <rte_memzone.h>
#include <rte_ring.h>

#include <sys/time.h>
#include <unistd.h>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <vector>

namespace ferrowind {

namespace dpdkproc {

constexpr unsigned DEQUEUE_BURST = 16384;

void sleepUntilMicros(std::uint32_t micros) {
    timespec t{static_cast<time_t>(micros / 1000000), static_cast<long>(micros % 1000000) * 1000};
    ::nanosleep(&t, nullptr);
}

}  // namespace dpdkproc

DpdkPacketProcessor::DpdkPacketProcessor(unsigned id, int lcore, DpdkPacketProcessorStrategy& strategy,
                                         SnifferReactor& reactor)
    : PacketProcessorBase(id, strategy, reactor), m_lcore(lcore), m_dpdk_strategy(&strategy) {}

DpdkPacketProcessor::~DpdkPacketProcessor() {
    stop(true);
    join();
}

std::string DpdkPacketProcessor::ringName() const {
    char name[20];
    std::snprintf(name, sizeof name, DpdkNetworkCaptureStrategy::CLIENT_RING_NAME_FORMAT, m_id);
    return name;
}

std::string DpdkPacketProcessor::startError() const {
    std::lock_guard lock(m_mutex);
    return m_start_error;
}

void DpdkPacketProcessor::setConfig(const Vocabulary& vocabulary, xmlNode* /*first*/) {
    if (m_terms_loaded) return;
    m_flow_terms.loadTerms(vocabulary);
    m_flow_settings.terms = &m_flow_terms;
    m_terms_loaded = true;
}

void DpdkPacketProcessor::create() {
    PacketProcessorBase::create();
    LOG4CPLUS_DEBUG(m_logger, "Initializing packet processor");
    CapEnvSetSessionCallback(m_environment, sessionCallbackProc, this);
    // Records live on the worker's stack and frames in mbufs: whatever the
    // environment keeps it must copy.
    CapEnvSetOwnPackets(m_environment, 0);
}

void DpdkPacketProcessor::start() {
    std::unique_lock lock(m_mutex);
    if (m_running) return;
    if (m_launched) {
        // The worker of an earlier start has ended; its lcore is free once waited for.
        lock.unlock();
        rte_eal_wait_lcore(static_cast<unsigned>(m_lcore));
        lock.lock();
        m_launched = false;
    }
    create();
    LOG4CPLUS_INFO(m_logger, "Starting packet processor");
    m_stopping = false;
    m_signalled = false;
    m_start_error.clear();
    m_clock = timeval{};
    resetReportTimes();
    if (rte_eal_remote_launch(&DpdkPacketProcessor::packetprocessor_rte_start, this,
                              static_cast<unsigned>(m_lcore)) != 0) {
        LOG4CPLUS_ERROR(m_logger, "PacketProcessor LAUNCH FAILED on cpu " << m_lcore);
        destroyEnvironment();
        throw SnifferReactor::CaptureStartException(
            "SnifferReactor was unable to start packet capture: "
            "no free lcore " +
            std::to_string(m_lcore));
    }
    m_launched = true;
    LOG4CPLUS_INFO(m_logger, "PacketProcessor launch SUCCESS. cpu: " << m_lcore);
    m_started.wait(lock, [this] { return m_signalled; });
    if (!m_start_error.empty()) throw SnifferReactor::CaptureStartException(m_start_error);
}

int DpdkPacketProcessor::packetprocessor_rte_start(void* processor) {
    auto* self = static_cast<DpdkPacketProcessor*>(processor);
    // Nothing may leave an lcore's entry function: a failure is reported to start().
    try {
        self->dpdk_init();
    } catch (const std::exception& e) {
        LOG4CPLUS_ERROR(self->m_logger, e.what());
        self->destroyEnvironment();
        std::lock_guard lock(self->m_mutex);
        self->m_start_error = e.what();
        self->m_running = false;
        self->m_signalled = true;
        self->m_started.notify_all();
        return -1;
    }
    try {
        self->dpdk_process();
    } catch (const std::exception& e) {
        LOG4CPLUS_ERROR(self->m_logger, "Packet processor ended: " << e.what());
        self->destroyEnvironment();
        self->m_running = false;
        return -1;
    }
    return 0;
}

void DpdkPacketProcessor::dpdk_init() {
    const std::string ring = ringName();
    std::string error;
    m_rx_ring = rte_ring_lookup(ring.c_str());
    m_mbuf_pool = rte_mempool_lookup(DpdkNetworkCaptureStrategy::MBUF_POOL_NAME);
    m_port_info = rte_memzone_lookup(DpdkNetworkCaptureStrategy::PORT_INFO_NAME);
    if (m_rx_ring == nullptr)
        error = "Could not find ring with name: " + ring;
    else if (m_mbuf_pool == nullptr)
        error = std::string("Could not find mempool for mbufs with name: ") +
                DpdkNetworkCaptureStrategy::MBUF_POOL_NAME;
    else if (m_port_info == nullptr)
        error = "Could not get port info structure";
    if (!error.empty())
        throw SnifferReactor::CaptureStartException("SnifferReactor was unable to start packet capture" +
                                                    error);
    {
        std::lock_guard lock(m_mutex);
        m_running = true;
        m_signalled = true;
    }
    m_started.notify_all();
    LOG4CPLUS_INFO(m_logger, "[dpdk_init] client process " << m_id << " handling packets...");
}

void DpdkPacketProcessor::prune(long seconds) {
    if (m_stopping || m_environment == nullptr || m_environment->session_table == nullptr) return;
    SessionTable* table = m_environment->session_table;
    if (seconds >= table->next_cleanup_time) {
        SessionTableCleanup(table, seconds);
        m_event_attribute_count.store(countEventAttributes(), std::memory_order_relaxed);
    }
}

void DpdkPacketProcessor::dpdk_process() {
    auto* capture = dynamic_cast<DpdkNetworkCaptureStrategy*>(m_reactor->getCaptureStrategy());
    std::vector<rte_mbuf*> mbufs(dpdkproc::DEQUEUE_BURST);
    std::vector<std::uint8_t> linear(65536);
    const std::uint32_t interval = m_strategy->getPacketProcessingSleepInterval();
    for (;;) {
        if (m_stopping.load(std::memory_order_acquire)) {
            reportSuppressedDrops();
            destroyEnvironment();
            m_running = false;
            return;
        }
        const unsigned n = rte_ring_sc_dequeue_burst(m_rx_ring, reinterpret_cast<void**>(mbufs.data()),
                                                     dpdkproc::DEQUEUE_BURST, nullptr);
        if (n == 0) {
            if (m_clock.tv_sec != 0) {
                prune(m_clock.tv_sec);
                dpdkproc::sleepUntilMicros(interval);
                m_clock.tv_usec += static_cast<suseconds_t>(interval % 1000000);
                m_clock.tv_sec += static_cast<time_t>(interval / 1000000 + m_clock.tv_usec / 1000000);
                m_clock.tv_usec %= 1000000;
            } else {
                dpdkproc::sleepUntilMicros(interval);
            }
            continue;
        }
        for (unsigned k = 0; k < n; ++k) {
            rte_mbuf* mbuf = mbufs[k];
            DSSL_Pkt record{};
            std::uint8_t* frame = nullptr;
            if (capture != nullptr && dpdkFrameBytes(mbuf, linear.data(), frame)) {
                capture->set_pkt_timestamp(mbuf, record);
                if (capture->decode_buffer(mbuf->port, frame, mbuf->pkt_len, record, false,
                                           DpdkNetworkCaptureStrategy::get_mbuf_rx_queue(mbuf))) {
                    record.fragment_count = DpdkNetworkCaptureStrategy::get_mbuf_ip_frag_count(mbuf);
                    m_clock = record.capture_time;
                    CapEnvProcessPacket(m_environment, &record);
                }
            }
            rte_pktmbuf_free(mbuf);
        }
        prune(m_clock.tv_sec);
        publishMemoryUsage();
    }
}

void DpdkPacketProcessor::stop(bool /*discard*/) {
    if (!m_running.load(std::memory_order_acquire) || m_stopping.load()) return;
    LOG4CPLUS_INFO(m_logger, "Stopping packet processor");
    const std::uint32_t interval = m_strategy->getPacketProcessingSleepInterval();
    // Only a running worker drains its ring: never wait on one that ended.
    while (m_rx_ring != nullptr && rte_ring_count(m_rx_ring) != 0 &&
           m_running.load(std::memory_order_acquire))
        dpdkproc::sleepUntilMicros(interval);
    m_stopping = true;
}

void DpdkPacketProcessor::join() {
    std::unique_lock lock(m_mutex);
    if (!m_launched) return;
    lock.unlock();
    rte_eal_wait_lcore(static_cast<unsigned>(m_lcore));
    lock.lock();
    m_launched = false;
}

// ---------------------------------------------------------------- strategy

DpdkPacketProcessorStrategy::~DpdkPacketProcessorStrategy() {
    try {
        stopProcessors(true);
    } catch (...) {
    }
}

void DpdkPacketProcessorStrategy::setConfig(const Vocabulary& vocabulary, xmlNode* first) {
    PacketProcessorStrategy::setConfig(vocabulary, first);
    unsigned n = m_reactor.getProcessingThreadCount();
    const unsigned clients = DpdkNetworkCaptureStrategy::s_dpdk_num_clients;
    if (n > clients) {
        n = clients;
        m_reactor.setProcessingThreadCount(static_cast<unsigned short>(n));
    }
    stopProcessors(true);
    m_processors.clear();
    m_processor_counter = 0;
    // The clients' lcores follow the receive loops'.
    const unsigned first_lcore = DpdkNetworkCaptureStrategy::firstClientLcore();
    for (unsigned lcore = first_lcore; lcore < first_lcore + n; ++lcore) {
        const unsigned number = m_processor_counter.fetch_add(1) & 0xFF;
        auto p = std::make_shared<DpdkPacketProcessor>(number, static_cast<int>(lcore), *this, m_reactor);
        p->setConfig(vocabulary, first);
        m_processors.push_back(std::move(p));
    }
}

void DpdkPacketProcessorStrategy::startProcessors() {
    if (m_processors.empty())
        throw SnifferReactor::InvalidProcessingThreadCountException(
            "SnifferReactor invalid processing thread number specified: " + m_reactor.getId());
    std::size_t started = 0;
    try {
        for (; started < m_processors.size(); ++started) m_processors[started]->start();
    } catch (...) {
        for (std::size_t i = 0; i <= started && i < m_processors.size(); ++i) m_processors[i]->stop(true);
        for (std::size_t i = 0; i <= started && i < m_processors.size(); ++i) m_processors[i]->join();
        throw;
    }
}

void DpdkPacketProcessorStrategy::stopProcessors(bool discard) {
    for (auto& p : m_processors) p->stop(discard);
    for (auto& p : m_processors) p->join();
}

// ---------------------------------------------------------------- registration

void registerDpdkCapture() {
    NetworkCaptureStrategy::registerFactory(sniffer::CAPTURE_MODE_DPDK, [](SnifferReactor& reactor) {
        return std::unique_ptr<NetworkCaptureStrategy>(new DpdkNetworkCaptureStrategy(reactor));
    });
    PacketProcessorStrategy::registerFactory(sniffer::CAPTURE_MODE_DPDK, [](SnifferReactor& reactor) {
        return std::unique_ptr<PacketProcessorStrategy>(new DpdkPacketProcessorStrategy(reactor));
    });
    NetworkCaptureStrategy::registerInterfaceLister(sniffer::CAPTURE_MODE_DPDK, [](log4cplus::Logger& logger,
                                                                                   std::ostream& out) {
        DpdkNetworkCaptureStrategy::getInterfaceList(logger, out, DpdkNetworkCaptureStrategy::systemPaths());
    });
}

}  // namespace ferrowind
