// The DPDK receive side: port set-up, the receive loops on lcores 1 and up
// (one per receive queue index) that decode and reassemble frames and spread
// them over the client rings by session hash, and the frame decoding the
// processing threads share.
#include "DpdkData.hpp"

#include <sniffer/IPReassembler.hpp>

#include <log4cplus/loggingmacros.h>

#include <rte_bus.h>
#include <rte_cycles.h>
#include <rte_ethdev.h>
#include <rte_launch.h>
#include <rte_lcore.h>
#include <rte_mbuf.h>
#include <rte_mempool.h>
#include <rte_ring.h>

#include <sys/time.h>
#include <unistd.h>
#include <algorithm>
#include <atomic>
#include <cstring>
#include <stdexcept>

namespace ferrowind {

namespace dpdkrx {

constexpr std::uint16_t RX_RING_DESCRIPTORS = 512;
constexpr std::uint16_t TX_RING_DESCRIPTORS = 512;
constexpr unsigned FIRST_RECEIVE_LCORE = 1;
constexpr std::uint32_t MAX_LINEAR_FRAME = 65534;  // bytes of a datagram copied into mbufs
constexpr std::uint32_t RING_FULL_PAUSE_US = 20;   // a file's loop, waiting for a client
// Mbufs a file's loop wants in the pool, for each loop, before reading a
// burst: a burst and a reassembled datagram's chain, and what another
// loop's cache refill may be taking from the pool while it is counted.
unsigned replayMbufReserve(const rte_mempool* pool) { return 32 + 33 + pool->cache_size + 32; }

// Symmetric: both directions of a flow hash alike.
std::uint8_t s_rss_key[40] = {0x6D, 0x5A, 0x6D, 0x5A, 0x6D, 0x5A, 0x6D, 0x5A, 0x6D, 0x5A,
                              0x6D, 0x5A, 0x6D, 0x5A, 0x6D, 0x5A, 0x6D, 0x5A, 0x6D, 0x5A,
                              0x6D, 0x5A, 0x6D, 0x5A, 0x6D, 0x5A, 0x6D, 0x5A, 0x6D, 0x5A,
                              0x6D, 0x5A, 0x6D, 0x5A, 0x6D, 0x5A, 0x6D, 0x5A, 0x6D, 0x5A};

std::uint16_t stamp_tsc_rx_callback(std::uint16_t /*port*/, std::uint16_t /*queue*/, rte_mbuf* mbufs[],
                                    std::uint16_t count, std::uint16_t /*max*/, void* /*user*/) {
    const std::uint64_t now = rte_rdtsc();
    for (std::uint16_t i = 0; i < count; ++i)
        *RTE_MBUF_DYNFIELD(mbufs[i], DpdkMbufFields::tsc_offset, std::uint64_t*) = now;
    return count;
}

// The mbufs this lcore can take: the pool's, less what sits in the other
// lcores' caches.
unsigned mbufsForThisLcore(const rte_mempool* pool) {
    unsigned n = rte_mempool_avail_count(pool);
    if (pool->cache_size == 0) return n;
    const unsigned self = rte_lcore_id();
    for (unsigned l = 0; l < RTE_MAX_LCORE; ++l)
        if (l != self) n -= std::min(n, pool->local_cache[l].len);
    return n;
}

void sleepMicros(std::uint32_t micros) {
    timespec t{static_cast<time_t>(micros / 1000000), static_cast<long>(micros % 1000000) * 1000};
    ::nanosleep(&t, nullptr);
}

}  // namespace dpdkrx

// ---------------------------------------------------------------- decoding

void DpdkNetworkCaptureStrategy::set_pkt_timestamp(const rte_mbuf* mbuf, DSSL_Pkt& record) const {
    if (m_port_info != nullptr && mbuf->port < MAX_PORTS && m_port_info->is_pcap[mbuf->port]) {
        // The pcap driver stamps the record's time in microseconds.
        if (DpdkMbufFields::rx_timestamp_offset >= 0 &&
            (mbuf->ol_flags & DpdkMbufFields::rx_timestamp_flag) != 0) {
            const std::uint64_t us =
                *RTE_MBUF_DYNFIELD(mbuf, DpdkMbufFields::rx_timestamp_offset, const std::uint64_t*);
            record.capture_time.tv_sec = static_cast<time_t>(us / 1000000);
            record.capture_time.tv_usec = static_cast<suseconds_t>(us % 1000000);
        } else {
            ::gettimeofday(&record.capture_time, nullptr);
        }
        return;
    }
    CaptureEpoch::set_dssl_timestamp(
        record, *RTE_MBUF_DYNFIELD(mbuf, DpdkMbufFields::tsc_offset, const std::uint64_t*));
}

bool DpdkNetworkCaptureStrategy::decode_mbuf(rte_mbuf* mbuf, DSSL_Pkt& record, unsigned receiver) {
    std::uint8_t* frame = nullptr;
    if (!dpdkFrameBytes(mbuf, m_receivers[receiver].linear.data(), frame)) return false;
    set_pkt_timestamp(mbuf, record);
    return decode_buffer(mbuf->port, frame, mbuf->pkt_len, record, m_reassemble_ip, get_mbuf_rx_queue(mbuf),
                         receiver);
}

bool DpdkNetworkCaptureStrategy::decode_buffer(std::uint32_t portIndex, std::uint8_t* frame,
                                               std::uint32_t length, DSSL_Pkt& record, bool reassemble,
                                               std::uint16_t queue, unsigned receiver) {
    if (length <= 13) return false;
    record.wire_length = length;
    // Events name the port's file (a replay port's queue's own) or card, as
    // the libpcap path names its source.
    record.source_name = "dpdk";
    if (m_port_info != nullptr && portIndex < MAX_PORTS) {
        const char* file = nullptr;
        if (m_port_info->is_pcap[portIndex]) {
            file = queue < MAX_RX_QUEUES ? m_port_info->queue_file[portIndex][queue] : nullptr;
            if (file == nullptr) file = m_port_info->pcap_file[portIndex];
        }
        record.source_name = file != nullptr ? file : m_port_info->port_name[portIndex];
    }
    // The libpcap path's decoder, so both capture paths see frames alike.
    if (m_packet_builder.decodeEthPacket(&record, 1, frame, length)) return true;
    if (!reassemble || record.ip_hdr == nullptr || !IPReassembler::isFragmented(record)) return false;
    Receiver& r = m_receivers[receiver];
    if (portIndex >= r.reassemblers.size()) return false;
    r.fragment_hash = IPReassembler::getFragmentHashCode(record);
    const int link_length = static_cast<int>(record.ip_hdr - record.frame);
    if (r.reassemblers[portIndex]->reassembleDatagram(record, link_length) == nullptr) record.frame = nullptr;
    return false;
}

// ---------------------------------------------------------------- ports

void DpdkNetworkCaptureStrategy::initTrafficMeter(unsigned port) {
    for (TrafficMeter& meter : m_port_info->meter[port]) {
        meter.window_bytes = 0;
        meter.rate_bytes = 0;
        meter.window_start_sec = 0;
        meter.window_start_usec = 0;
        meter.window_us = 1000000 * TRAFFIC_METER_SAMPLE_DURATION;
        meter.valid_seconds = 2 * TRAFFIC_METER_SAMPLE_DURATION;
        meter.updated_at = std::time(nullptr);
    }
}

bool DpdkNetworkCaptureStrategy::set_pci_address(unsigned short port) {
    rte_eth_dev_info info{};
    if (rte_eth_dev_info_get(port, &info) != 0 || info.device == nullptr) return false;
    const rte_bus* bus = rte_dev_bus(info.device);
    if (bus == nullptr || std::strcmp(rte_bus_name(bus), "pci") != 0) return false;
    std::snprintf(m_port_info->port_name[port], sizeof m_port_info->port_name[port], "%s",
                  rte_dev_name(info.device));
    return true;
}

int DpdkNetworkCaptureStrategy::init_ports() {
    LOG4CPLUS_DEBUG(m_logger, "Entering DpdkNetworkCaptureStrategy::init_ports");
    rte_eth_conf conf{};
    conf.rxmode.mq_mode = RTE_ETH_MQ_RX_RSS;
    conf.rx_adv_conf.rss_conf.rss_key = dpdkrx::s_rss_key;
    conf.rx_adv_conf.rss_conf.rss_key_len = sizeof dpdkrx::s_rss_key;
    conf.rx_adv_conf.rss_conf.rss_hf = RTE_ETH_RSS_IP;

    const std::uint16_t ports =
        static_cast<std::uint16_t>(std::min<unsigned>(rte_eth_dev_count_avail(), MAX_PORTS));
    m_port_info->num_ports = ports;
    // One loop per queue index; each has its own reassemblers, as a datagram's
    // fragments come through one queue.
    const unsigned receivers = std::max<unsigned>(1, s_dpdk_rx_threads);
    m_receivers.resize(receivers);
    for (unsigned t = 0; t < receivers; ++t) {
        Receiver& r = m_receivers[t];
        r.strategy = this;
        r.index = t;
        r.queues.clear();
        while (r.reassemblers.size() < ports) r.reassemblers.push_back(std::make_unique<IPReassembler>());
        r.reassemblers.resize(ports);
    }
    // Capture files (configured, or pcap ports given to the EAL) are read
    // instead of the cards.
    m_replay = pcapOnly();
    for (std::uint16_t d = 0; d < ports; ++d) m_replay = m_replay || m_port_info->is_pcap[d];

    int result = 0;
    for (std::uint16_t d = 0; d < ports; ++d) {
        m_port_info->port_id[d] = d;
        m_port_info->rx_queues[d] = 0;
        bool enabled = false;
        if (m_replay) {
            enabled = m_port_info->is_pcap[d];
        } else if (!m_port_info->is_pcap[d] && set_pci_address(d)) {
            enabled =
                m_capture_interfaces.empty() || m_capture_interfaces.count(m_port_info->port_name[d]) != 0;
            if (enabled && !m_capture_interfaces.empty())
                LOG4CPLUS_INFO(m_logger, "Found device with PCI address: " << m_port_info->port_name[d]);
        }
        if (!enabled) {
            m_port_info->enabled[d] = false;
            continue;
        }
        const std::string label = m_port_info->is_pcap[d] ? std::string(m_port_info->pcap_file[d])
                                                          : std::string(m_port_info->port_name[d]);
        auto fail = [&](int code) {
            m_last_error_code = code;
            throw std::runtime_error("DPDK: Cannot initialize port " + std::to_string(d) + " " + label);
        };
        rte_eth_dev_info info{};
        if (rte_eth_dev_info_get(d, &info) != 0) {
            m_sources[d * MAX_RX_QUEUES]->open(label);
            m_port_info->enabled[d] = true;
            fail(-1);
        }
        rte_eth_conf port_conf = conf;
        conf.rx_adv_conf.rss_conf.rss_hf &= info.flow_type_rss_offloads;
        port_conf.rx_adv_conf.rss_conf.rss_hf = conf.rx_adv_conf.rss_conf.rss_hf;
        if (port_conf.rx_adv_conf.rss_conf.rss_hf == 0) port_conf.rxmode.mq_mode = RTE_ETH_MQ_RX_NONE;
        // A card spreads flows over as many queues as there are loops, when it
        // has the queues and hashes; a pcap port's queues are its files, each
        // read whatever the number of loops.
        const unsigned available = std::clamp<unsigned>(info.max_rx_queues, 1, MAX_RX_QUEUES);
        unsigned queues = available;
        if (!m_port_info->is_pcap[d]) {
            queues = port_conf.rxmode.mq_mode == RTE_ETH_MQ_RX_RSS ? std::min(receivers, available) : 1u;
            if (queues < m_capture_threads)
                LOG4CPLUS_INFO(m_logger, "Port " << d << " (" << label << ") is read through " << queues
                                                 << " receive queue(s): it has " << info.max_rx_queues
                                                 << (port_conf.rxmode.mq_mode == RTE_ETH_MQ_RX_RSS
                                                         ? ""
                                                         : " and no receive-side scaling")
                                                 << ", " << m_capture_threads << " capture threads asked");
        }
        m_port_info->rx_queues[d] = static_cast<std::uint16_t>(queues);
        // Open before enabled: whoever sees the port enabled reads its counters through it.
        for (unsigned q = 0; q < queues; ++q) m_sources[d * MAX_RX_QUEUES + q]->open(label);
        m_port_info->enabled[d] = true;
        // The pcap driver stamps each frame with its record's time only when asked.
        if (m_port_info->is_pcap[d] && (info.rx_offload_capa & RTE_ETH_RX_OFFLOAD_TIMESTAMP) != 0)
            port_conf.rxmode.offloads |= RTE_ETH_RX_OFFLOAD_TIMESTAMP;
        if (rte_eth_dev_configure(d, static_cast<std::uint16_t>(queues), 1, &port_conf) < 0) fail(-1);
        initTrafficMeter(d);
        const int socket = rte_eth_dev_socket_id(d);
        for (unsigned q = 0; q < queues; ++q)
            if (rte_eth_rx_queue_setup(d, static_cast<std::uint16_t>(q), dpdkrx::RX_RING_DESCRIPTORS,
                                       static_cast<unsigned>(socket), nullptr, m_mbuf_pool) < 0)
                fail(-2);
        if (rte_eth_tx_queue_setup(d, 0, dpdkrx::TX_RING_DESCRIPTORS, static_cast<unsigned>(socket),
                                   nullptr) < 0)
            fail(-3);
        rte_eth_promiscuous_enable(d);
        for (unsigned q = 0; q < queues; ++q) {
            if (!m_port_info->is_pcap[d])
                m_port_info->rx_callback[d][q] = rte_eth_add_rx_callback(
                    d, static_cast<std::uint16_t>(q), dpdkrx::stamp_tsc_rx_callback, nullptr);
            m_receivers[q % receivers].queues.emplace_back(d, static_cast<std::uint16_t>(q));
        }
        result = rte_eth_dev_start(d);
        if (result < 0) fail(-4);
    }
    LOG4CPLUS_DEBUG(m_logger, "leaving DpdkNetworkCaptureStrategy::init_ports, retval = " << result);
    return result;
}

void DpdkNetworkCaptureStrategy::check_all_ports_link_status(std::uint32_t portMask) {
    for (int pass = 0; pass < 91; ++pass) {
        for (unsigned d = 0; d < portCount(); ++d) {
            if ((portMask & (1u << (d % 32))) == 0 || !m_port_info->enabled[d]) continue;
            rte_eth_link link{};
            if (rte_eth_link_get_nowait(static_cast<std::uint16_t>(d), &link) != 0 ||
                link.link_status == RTE_ETH_LINK_DOWN) {
                rte_delay_us_block(100000);
                break;
            }
        }
    }
}

void DpdkNetworkCaptureStrategy::shutdown_ports() {
    LOG4CPLUS_DEBUG(m_logger, "Entering DpdkNetworkCaptureStrategy::shutdown_ports");
    for (unsigned d = 0; d < portCount(); ++d) {
        if (!m_port_info->enabled[d]) continue;
        const auto port = static_cast<std::uint16_t>(d);
        rte_eth_dev_stop(port);
        m_port_info->enabled[d] = false;
        for (unsigned q = 0; q < MAX_RX_QUEUES; ++q) {
            m_sources[d * MAX_RX_QUEUES + q]->close();
            if (m_port_info->rx_callback[d][q] == nullptr) continue;
            const int rc = rte_eth_remove_rx_callback(
                port, static_cast<std::uint16_t>(q),
                static_cast<const rte_eth_rxtx_callback*>(m_port_info->rx_callback[d][q]));
            m_port_info->rx_callback[d][q] = nullptr;
            if (rc < 0) {
                m_last_error_code = -10;
                throw std::runtime_error("DPDK: Cannot deinitialize port " + std::to_string(d) + " " +
                                         m_port_info->port_name[d]);
            }
        }
        rte_eth_promiscuous_disable(port);
    }
    LOG4CPLUS_DEBUG(m_logger, "Leaving DpdkNetworkCaptureStrategy::shutdown_ports");
}

void DpdkNetworkCaptureStrategy::clear_stats() {
    for (unsigned c = 0; c < s_dpdk_num_clients; ++c) {
        m_clients[c].rx = 0;
        m_clients[c].rx_drop = 0;
    }
}

void DpdkNetworkCaptureStrategy::startCaptures() {
    LOG4CPLUS_DEBUG(m_logger, "Entering DpdkNetworkCaptureStrategy::startCaptures");
    m_reactor.setCaptureFinishedFlag(false);
    m_stop_requested = false;
    try {
        if (m_port_info == nullptr) throw std::runtime_error("DPDK is not initialized");
        // Without a client ring there is nowhere to put frames.
        if (s_dpdk_num_clients == 0) throw std::runtime_error("no processing client to hand frames to");
        // Loops that ended by themselves (files read) left their ports started.
        for (unsigned t = 0; t < m_receivers.size(); ++t) {
            rte_eal_wait_lcore(dpdkrx::FIRST_RECEIVE_LCORE + t);
            m_receivers[t].launched = false;
        }
        m_loop_launched = false;
        shutdown_ports();
        init_ports();
        check_all_ports_link_status(0xFFFFFFFF);
        clear_stats();
        // The first loop runs even without a queue: it sees the files read
        // or the stop. The others run where they have queues.
        unsigned launching = 0;
        for (const Receiver& r : m_receivers) launching += r.index == 0 || !r.queues.empty() ? 1 : 0;
        m_active_receivers = launching;
        m_running = true;  // the last loop to end clears it
        for (Receiver& r : m_receivers) {
            if (r.index != 0 && r.queues.empty()) continue;
            const unsigned lcore = dpdkrx::FIRST_RECEIVE_LCORE + r.index;
            if (rte_eal_remote_launch(&DpdkNetworkCaptureStrategy::receive_loop_entry, &r, lcore) != 0) {
                // Frames of its queues would stay unread: end the others.
                m_stop_requested = true;
                for (Receiver& other : m_receivers)
                    if (other.launched) rte_eal_wait_lcore(dpdkrx::FIRST_RECEIVE_LCORE + other.index);
                m_running = false;
                throw std::runtime_error("could not launch the receive loop on lcore " +
                                         std::to_string(lcore));
            }
            r.launched = true;
            m_loop_launched = true;
        }
    } catch (const std::runtime_error& e) {
        LOG4CPLUS_ERROR(m_logger, "Failed to start capturing due to runtime error: " << e.what());
    } catch (const std::exception& e) {
        LOG4CPLUS_ERROR(m_logger, "Failed to start capturing due to exception: " << e.what());
    } catch (...) {
        LOG4CPLUS_ERROR(m_logger, "Failed to start capturing due to unknown exception");
    }
    LOG4CPLUS_DEBUG(m_logger, "Leaving DpdkNetworkCaptureStrategy::startCaptures");
}

void DpdkNetworkCaptureStrategy::stopCaptures() {
    m_reactor.setCaptureFinishedFlag(true);
    m_stop_requested = true;
    if (m_loop_launched.exchange(false))
        for (Receiver& r : m_receivers)
            if (r.launched) {
                rte_eal_wait_lcore(dpdkrx::FIRST_RECEIVE_LCORE + r.index);
                r.launched = false;
            }
    if (m_port_info != nullptr) shutdown_ports();
}

// ---------------------------------------------------------------- receive loop

int DpdkNetworkCaptureStrategy::receive_loop_entry(void* launch) {
    auto* r = static_cast<Receiver*>(launch);
    DpdkNetworkCaptureStrategy* self = r->strategy;
    try {
        return self->read_packets_and_distribute(r->index);
    } catch (const std::exception& e) {
        LOG4CPLUS_ERROR(self->m_logger, "The receive loop ended: " << e.what());
    } catch (...) {
        LOG4CPLUS_ERROR(self->m_logger, "The receive loop ended on an unknown exception");
    }
    // Capture ends as a whole, as it did with one loop.
    self->m_stop_requested = true;
    self->receiver_ended(false);
    return -1;
}

void DpdkNetworkCaptureStrategy::receiver_ended(bool filesRead) {
    if (m_active_receivers.fetch_sub(1) != 1) return;
    if (filesRead) LOG4CPLUS_INFO(m_logger, "Finished reading pcap file");
    m_running = false;
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (s_sniffer_reactor != nullptr) s_sniffer_reactor->captureFinished();
}

int DpdkNetworkCaptureStrategy::read_packets_and_distribute(unsigned receiver) {
    m_running = true;
    std::atomic_thread_fence(std::memory_order_seq_cst);
    rte_mbuf* burst[RX_BURST];
    const auto& queues = m_receivers[receiver].queues;
    for (;;) {
        bool any = false;
        if (m_stop_requested.load(std::memory_order_acquire)) {
            receiver_ended(false);
            return 0;
        }
        for (const auto& [d, q] : queues) {
            if (m_stop_requested.load(std::memory_order_acquire)) {
                receiver_ended(false);
                return 0;
            }
            if (!m_port_info->enabled[d].load(std::memory_order_relaxed)) continue;
            // A file is read only while the pool has mbufs for a burst of
            // each loop: the processors hold the others and give them back.
            // (The pcap driver, short of mbufs, gives an empty burst, which
            // would read as the file's end.)
            if (m_port_info->is_pcap[d] && dpdkrx::mbufsForThisLcore(m_mbuf_pool) <
                                               dpdkrx::replayMbufReserve(m_mbuf_pool) * m_receivers.size())
                continue;
            // The mbufs go to the client rings as they are: bursts, not next().
            const std::uint16_t n = m_sources[d * MAX_RX_QUEUES + q]->receiveBurst(burst, RX_BURST);
            if (n > 0) {
                any = true;
                process_packets(d, burst, n, q, receiver);
            }
        }
        if (any) continue;
        if (m_replay && all_pcap_read_done()) {
            receiver_ended(true);
            return 0;
        }
        dpdkrx::sleepMicros(m_capture_sleep_interval);
    }
}

bool DpdkNetworkCaptureStrategy::all_pcap_read_done() const {
    for (unsigned d = 0; d < portCount(); ++d)
        if (m_port_info->enabled[d] && m_port_info->is_pcap[d] && m_port_info->pcap_state[d].load() != 2)
            return false;
    return true;
}

void DpdkNetworkCaptureStrategy::enqueue_rx_packet(std::uint8_t client, rte_mbuf* mbuf, unsigned receiver) {
    ClientRxBuffer& b = m_client_rx_buffers[receiver * s_dpdk_num_clients + client];
    if (b.count == RX_BURST) flush_rx_queue(client, receiver);
    b.buffer[b.count++] = mbuf;
}

std::uint16_t DpdkNetworkCaptureStrategy::flush_rx_queue(std::uint16_t client, unsigned receiver) {
    ClientRxBuffer& b = m_client_rx_buffers[receiver * s_dpdk_num_clients + client];
    if (b.count == 0) return 0;
    const std::uint16_t count = b.count;
    b.count = 0;
    DpdkClient& c = m_clients[client];
    void* const* mbufs = reinterpret_cast<void* const*>(b.buffer);
    std::uint16_t done = 0;
    if (!m_receivers[receiver].wait_for_room) {
        // A card's frames cannot wait: all or nothing.
        if (rte_ring_enqueue_bulk(c.rx_ring, mbufs, count, nullptr) == count) done = count;
    } else {
        // A file waits for the processors, as the libpcap reader does, in
        // parts (a ring may hold fewer than a burst), until told to stop.
        for (;;) {
            done = static_cast<std::uint16_t>(
                done + rte_ring_enqueue_burst(c.rx_ring, mbufs + done, count - done, nullptr));
            if (done == count || m_stop_requested.load(std::memory_order_acquire)) break;
            dpdkrx::sleepMicros(dpdkrx::RING_FULL_PAUSE_US);
        }
    }
    c.rx.fetch_add(done, std::memory_order_relaxed);
    if (done == count) return 0;
    for (std::uint16_t i = done; i < count; ++i) rte_pktmbuf_free(b.buffer[i]);
    c.rx_drop.fetch_add(count - done, std::memory_order_relaxed);
    return static_cast<std::uint16_t>(count - done);
}

void DpdkNetworkCaptureStrategy::process_packets(std::uint32_t portIndex, rte_mbuf** mbufs,
                                                 std::uint16_t count, std::uint16_t queue,
                                                 unsigned receiver) {
    LOG4CPLUS_DEBUG(m_logger, "process_packets " << count);
    const unsigned clients = s_dpdk_num_clients;
    const PacketProcessorStrategy* processors = s_sniffer_reactor->getProcessorStrategy();
    m_receivers[receiver].wait_for_room = m_port_info->is_pcap[portIndex];
    for (std::uint16_t k = 0; k < count; ++k) {
        rte_mbuf* mbuf = mbufs[k];
        DSSL_Pkt record{};
        set_mbuf_ip_frag_count(mbuf, 0);
        set_mbuf_rx_queue(mbuf, queue);
        if (decode_mbuf(mbuf, record, receiver)) {
            updateStats(portIndex, mbuf->pkt_len, record, queue);
            enqueue_rx_packet(static_cast<std::uint8_t>(processors->getPacketHashCode(&record) % clients),
                              mbuf, receiver);
            continue;
        }
        if (m_reassemble_ip) {
            if (record.frame != nullptr && m_packet_builder.isIPV4(&record) && record.fragment_count != 0)
                process_reassembled_datagram(portIndex, record, mbuf, queue, receiver);
        } else {
            LOG4CPLUS_DEBUG(m_logger, "Captured non-IP packet");
        }
        rte_pktmbuf_free(mbuf);
    }
    std::uint16_t captured = count;
    for (unsigned c = 0; c < clients; ++c) {
        const std::uint16_t dropped = flush_rx_queue(static_cast<std::uint16_t>(c), receiver);
        m_port_info->dropped_packets[portIndex].fetch_add(dropped, std::memory_order_relaxed);
        captured = static_cast<std::uint16_t>(captured - dropped);
    }
    m_port_info->captured_packets[portIndex].fetch_add(captured, std::memory_order_relaxed);
}

void DpdkNetworkCaptureStrategy::process_reassembled_datagram(std::uint32_t portIndex, DSSL_Pkt& packet,
                                                              const rte_mbuf* fragment, std::uint16_t queue,
                                                              unsigned receiver) {
    Receiver& r = m_receivers[receiver];
    rte_mbuf* head = rte_pktmbuf_alloc(m_mbuf_pool);
    if (head == nullptr) return;  // the datagram stays with the reassembler
    const std::uint64_t hash = r.fragment_hash;
    set_mbuf_ip_frag_count(head, packet.fragment_count);
    set_mbuf_rx_queue(head, queue);
    // The datagram takes the time of the fragment that completed it.
    *RTE_MBUF_DYNFIELD(head, DpdkMbufFields::tsc_offset, std::uint64_t*) =
        *RTE_MBUF_DYNFIELD(fragment, DpdkMbufFields::tsc_offset, const std::uint64_t*);
    if (DpdkMbufFields::rx_timestamp_offset >= 0) {
        *RTE_MBUF_DYNFIELD(head, DpdkMbufFields::rx_timestamp_offset, std::uint64_t*) =
            *RTE_MBUF_DYNFIELD(fragment, DpdkMbufFields::rx_timestamp_offset, const std::uint64_t*);
        head->ol_flags |= fragment->ol_flags & DpdkMbufFields::rx_timestamp_flag;
    }
    head->port = static_cast<std::uint16_t>(portIndex);
    const std::uint8_t* source = packet.frame;
    std::uint32_t remaining = std::min<std::uint32_t>(packet.captured_length, dpdkrx::MAX_LINEAR_FRAME);
    rte_mbuf* segment = head;
    bool complete = true;
    while (remaining > 0) {
        const std::uint32_t n = std::min<std::uint32_t>(remaining, rte_pktmbuf_tailroom(segment));
        std::memcpy(rte_pktmbuf_mtod_offset(segment, std::uint8_t*, segment->data_len), source, n);
        segment->data_len = static_cast<std::uint16_t>(segment->data_len + n);
        head->pkt_len += n;
        source += n;
        remaining -= n;
        if (remaining == 0) break;
        rte_mbuf* next = rte_pktmbuf_alloc(m_mbuf_pool);
        if (next == nullptr) {
            complete = false;
            break;
        }
        segment->next = next;
        ++head->nb_segs;
        segment = next;
    }
    if (!complete) {
        rte_pktmbuf_free(head);
    } else {
        DSSL_Pkt record{};
        std::uint8_t* frame = nullptr;
        if (dpdkFrameBytes(head, r.linear.data(), frame) &&
            (set_pkt_timestamp(head, record),
             decode_buffer(portIndex, frame, head->pkt_len, record, false, queue, receiver))) {
            record.fragment_count = packet.fragment_count;
            const PacketProcessorStrategy* processors = s_sniffer_reactor->getProcessorStrategy();
            enqueue_rx_packet(
                static_cast<std::uint8_t>(processors->getPacketHashCode(&record) % s_dpdk_num_clients), head,
                receiver);
            updateStats(portIndex, head->pkt_len, record, queue);
        } else {
            LOG4CPLUS_ERROR(m_logger, "Failed to decode after ip fragment reassembly ");
            rte_pktmbuf_free(head);
        }
    }
    r.reassemblers[portIndex]->eraseBuffer(hash);
}

}  // namespace ferrowind
