// The data area the receive loop and the processing threads share, found by
// name in DPDK memory, and the helpers both sides use.
#pragma once

#include <sniffer/DpdkNetworkCapture.hpp>

#include <rte_mbuf.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <ctime>

namespace ferrowind {

// Rate meter of one port; written by the receive loop, read by statistics.
struct TrafficMeter {
    std::atomic<std::uint64_t> window_bytes{0};
    std::atomic<std::uint64_t> rate_bytes{0};
    std::atomic<std::uint32_t> window_us{0};
    std::atomic<std::int64_t> window_start_sec{0};
    std::atomic<std::int64_t> window_start_usec{0};
    std::atomic<std::uint32_t> valid_seconds{0};
    std::atomic<std::int64_t> updated_at{0};
};

// Per port; the counters of a port are summed over its receive queues, whose
// loops add to them. A replay port's state is the lowest of its queues'.
struct DpdkPortInfo {
    static constexpr unsigned N = DpdkNetworkCaptureStrategy::MAX_PORTS;
    static constexpr unsigned Q = DpdkNetworkCaptureStrategy::MAX_RX_QUEUES;
    std::atomic<std::uint16_t> num_ports{0};
    std::uint16_t port_id[N];
    std::atomic<std::uint64_t> total_packets[N];
    std::atomic<std::uint64_t> dropped_packets[N];
    std::atomic<std::uint64_t> captured_packets[N];
    std::atomic<bool> enabled[N];
    bool is_pcap[N];
    std::atomic<std::int32_t> pcap_state[N];
    std::atomic<std::int32_t> queue_state[N][Q];  // 0 nothing read, 1 reading, 2 read
    std::atomic<std::uint16_t> rx_queues[N];      // queues the port is read through
    const char* pcap_file[N];
    const char* queue_file[N][Q];  // a replay port's file of each queue
    char port_name[N][16];
    TrafficMeter meter[N][Q];  // one per queue: each has one writer
    const void* rx_callback[N][Q];
};

struct DpdkClient {
    rte_ring* rx_ring;
    std::atomic<std::uint64_t> rx;
    std::atomic<std::uint64_t> rx_drop;
};

struct ClientRxBuffer {
    rte_mbuf* buffer[DpdkNetworkCaptureStrategy::RX_BURST];
    std::uint16_t count;
};

// Wall-clock time of time-stamp counter values, fixed once per process.
class CaptureEpoch {
public:
    CaptureEpoch();
    static void do_init();
    static void set_dssl_timestamp(DSSL_Pkt& record, std::uint64_t tsc);
    static CaptureEpoch* s_instance;

    std::uint64_t m_tsc_hz;
    std::uint64_t m_tsc_at_epoch;
    timespec m_epoch;
};

// Dynamic mbuf fields (registered after EAL start): the time-stamp counter
// of a card frame at reception, the fragment count of a reassembled datagram,
// the receive queue, and the pcap driver's receive time stamp (microseconds
// since the epoch).
struct DpdkMbufFields {
    static int tsc_offset;
    static int frag_count_offset;
    static int rx_queue_offset;
    static int rx_timestamp_offset;
    static std::uint64_t rx_timestamp_flag;
    // Registers ours and looks up the driver's; false when registration fails.
    static bool registerFields();
};

// The frame bytes of an mbuf: in place for one segment, else copied into
// `linear` (65,536 bytes); false when the chain is longer than 65,534 bytes.
inline bool dpdkFrameBytes(rte_mbuf* mbuf, std::uint8_t* linear, std::uint8_t*& frame) {
    constexpr std::uint32_t MAX_LINEAR_FRAME = 65534;
    if (mbuf->nb_segs <= 1) {
        frame = rte_pktmbuf_mtod(mbuf, std::uint8_t*);
        return mbuf->pkt_len <= mbuf->data_len;
    }
    if (mbuf->pkt_len > MAX_LINEAR_FRAME) return false;
    std::uint32_t at = 0;
    for (rte_mbuf* seg = mbuf; seg != nullptr; seg = seg->next) {
        if (at + seg->data_len > MAX_LINEAR_FRAME) return false;
        std::memcpy(linear + at, rte_pktmbuf_mtod(seg, std::uint8_t*), seg->data_len);
        at += seg->data_len;
    }
    frame = linear;
    return at == mbuf->pkt_len;
}

}  // namespace ferrowind
