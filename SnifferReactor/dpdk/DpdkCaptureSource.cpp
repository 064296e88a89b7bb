// A DPDK port's receive queue as a capture source.
#include <sniffer/DpdkCaptureSource.hpp>

#include "DpdkData.hpp"

#include <ferrowind/Exception.hpp>

#include <rte_ethdev.h>
#include <rte_mbuf.h>

#include <algorithm>

namespace ferrowind {

namespace {

// What names a port: a file port by its file, a card by its PCI address.
std::string portLabel(const DpdkPortInfo& info, unsigned port) {
    if (info.is_pcap[port]) return info.pcap_file[port] != nullptr ? info.pcap_file[port] : "";
    return info.port_name[port];
}

// A replay port is as far as its least advanced queue; states only rise,
// so the loops of its queues may raise it side by side.
void raisePortState(DpdkPortInfo& info, unsigned port) {
    const unsigned queues = std::max<unsigned>(1, info.rx_queues[port].load());
    std::int32_t lowest = 2, highest = 0;
    for (unsigned q = 0; q < queues; ++q) {
        const std::int32_t state = info.queue_state[port][q].load();
        lowest = std::min(lowest, state);
        highest = std::max(highest, state);
    }
    const std::int32_t wanted = lowest == 2 ? 2 : highest > 0 ? 1 : 0;
    std::int32_t current = info.pcap_state[port].load();
    while (current < wanted && !info.pcap_state[port].compare_exchange_weak(current, wanted)) {
    }
}

}  // namespace

DpdkCaptureSource::DpdkCaptureSource(DpdkNetworkCaptureStrategy& strategy, std::uint16_t queue)
    : m_strategy(strategy), m_queue(queue) {}

DpdkCaptureSource::~DpdkCaptureSource() { close(); }

void DpdkCaptureSource::open(const std::string& name) {
    close();
    m_error.clear();
    const DpdkPortInfo* info = m_strategy.m_port_info;
    if (info == nullptr) throw Exception("DPDK is not initialized: cannot open port " + name);
    for (unsigned d = 0; d < m_strategy.portCount(); ++d) {
        if (name.empty() || portLabel(*info, d) != name) continue;
        if (m_burst.empty()) m_burst.resize(DpdkNetworkCaptureStrategy::RX_BURST);
        m_port.store(static_cast<int>(d), std::memory_order_release);
        return;
    }
    throw Exception("DPDK: no port " + name);
}

std::uint16_t DpdkCaptureSource::receiveBurst(rte_mbuf** burst, std::uint16_t max) {
    const int d = port();
    if (d < 0) return 0;
    DpdkPortInfo& info = *m_strategy.m_port_info;
    const std::uint16_t n = rte_eth_rx_burst(info.port_id[d], m_queue, burst, max);
    info.total_packets[d].fetch_add(n, std::memory_order_relaxed);
    // The pcap driver gives no frame once the queue's file is read.
    if (info.is_pcap[d]) {
        std::atomic<std::int32_t>& state = info.queue_state[d][m_queue];
        if ((n > 0 && state.load() == 0) || (n == 0 && state.load() == 1)) {
            state = n > 0 ? 1 : 2;
            raisePortState(info, static_cast<unsigned>(d));
        }
    }
    return n;
}

int DpdkCaptureSource::next(pcap_pkthdr*& header, const unsigned char*& data) {
    const int d = port();
    if (d < 0) {
        m_error = "the DPDK source is not open";
        return -1;
    }
    // The frame handed out last is done with.
    if (m_next_at > 0 && m_burst[m_next_at - 1] != nullptr) {
        rte_pktmbuf_free(m_burst[m_next_at - 1]);
        m_burst[m_next_at - 1] = nullptr;
    }
    if (m_next_at == m_burst_count) {
        m_next_at = 0;
        m_burst_count = receiveBurst(m_burst.data(), static_cast<std::uint16_t>(m_burst.size()));
        if (m_burst_count == 0) {
            const DpdkPortInfo& info = *m_strategy.m_port_info;
            return info.is_pcap[d] && info.queue_state[d][m_queue].load() == 2 ? -2 : 0;
        }
    }
    rte_mbuf* mbuf = m_burst[m_next_at++];
    if (m_linear.empty()) m_linear.resize(65536);
    std::uint8_t* frame = nullptr;
    if (!dpdkFrameBytes(mbuf, m_linear.data(), frame)) {
        m_error = "a frame of " + std::to_string(mbuf->pkt_len) + " bytes is longer than a frame may be";
        return -1;
    }
    DSSL_Pkt record{};
    m_strategy.set_pkt_timestamp(mbuf, record);
    m_header.ts = record.capture_time;
    // The queue gives the captured bytes only: they stand for the wire length.
    m_header.caplen = mbuf->pkt_len;
    m_header.len = mbuf->pkt_len;
    header = &m_header;
    data = frame;
    return 1;
}

CaptureSource::Statistics DpdkCaptureSource::statistics() const {
    const int d = port();
    if (d < 0) return {};
    const DpdkPortInfo& info = *m_strategy.m_port_info;
    Statistics s;
    s.received = info.total_packets[d].load(std::memory_order_relaxed);
    s.dropped = info.dropped_packets[d].load(std::memory_order_relaxed);
    rte_eth_stats card{};
    if (rte_eth_stats_get(info.port_id[d], &card) == 0) s.if_dropped = card.imissed;
    return s;
}

void DpdkCaptureSource::releaseHeld() {
    for (std::uint16_t i = 0; i < m_burst_count; ++i)
        if (m_burst[i] != nullptr) {
            rte_pktmbuf_free(m_burst[i]);
            m_burst[i] = nullptr;
        }
    m_burst_count = 0;
    m_next_at = 0;
}

void DpdkCaptureSource::close() {
    releaseHeld();
    m_port.store(-1, std::memory_order_release);
}

}  // namespace ferrowind
