// A DPDK port's receive queue 0 as a capture source.
#include <sniffer/DpdkCaptureSource.hpp>

#include "DpdkData.hpp"

#include <ferrowind/Exception.hpp>

#include <rte_ethdev.h>
#include <rte_mbuf.h>

namespace ferrowind {

namespace {

// What names a port: a file port by its file, a card by its PCI address.
std::string portLabel(const DpdkPortInfo& info, unsigned port) {
    if (info.is_pcap[port]) return info.pcap_file[port] != nullptr ? info.pcap_file[port] : "";
    return info.port_name[port];
}

}  // namespace

DpdkCaptureSource::DpdkCaptureSource(DpdkNetworkCaptureStrategy& strategy) : m_strategy(strategy) {}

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
    const std::uint16_t n = rte_eth_rx_burst(info.port_id[d], 0, burst, max);
    info.total_packets[d].fetch_add(n, std::memory_order_relaxed);
    // The pcap driver gives no frame once its file is read.
    if (info.is_pcap[d]) {
        if (n > 0 && info.pcap_state[d].load() == 0)
            info.pcap_state[d] = 1;
        else if (n == 0 && info.pcap_state[d].load() == 1)
            info.pcap_state[d] = 2;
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
            return info.is_pcap[d] && info.pcap_state[d].load() == 2 ? -2 : 0;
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
