// One DPDK port's receive queue as a capture source. The receive loops stay:
// each takes whole bursts (receiveBurst) of its queues and hands the mbufs to
// the client rings without copying, where a libpcap capture thread takes
// frames one by one; next() serves callers that want frames one by one.
// Only one thread may read a source (the queue has one consumer); statistics
// may be read from any thread.
#pragma once

#include <sniffer/CaptureSource.hpp>

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

struct rte_mbuf;

namespace ferrowind {

class DpdkNetworkCaptureStrategy;

class DpdkCaptureSource : public CaptureSource {
public:
    // The strategy's start-up made the ports; it must outlive the source.
    explicit DpdkCaptureSource(DpdkNetworkCaptureStrategy& strategy, std::uint16_t queue = 0);
    ~DpdkCaptureSource() override;
    DpdkCaptureSource(const DpdkCaptureSource&) = delete;
    DpdkCaptureSource& operator=(const DpdkCaptureSource&) = delete;

    // `name` is a port of the start-up: its capture file, or its card's PCI
    // address. The strategy configures, starts and stops the port.
    void open(const std::string& name) override;
    // The frame stays valid until the next call; -2 once a file is read.
    int next(pcap_pkthdr*& header, const unsigned char*& data) override;
    // The port's counters, summed over its queues: frames taken from them,
    // frames a full client ring dropped, frames the card missed.
    Statistics statistics() const override;
    // Frees the frames next() still holds.
    void close() override;
    bool isOpen() const override { return m_port.load(std::memory_order_acquire) >= 0; }
    std::string error() const override { return m_error; }
    int linkType() const override { return DLT_EN10MB; }

    // Up to `max` frames of the queue, counted as received; the caller owns
    // them. The receive loop's call: a file port is read once it gives none.
    std::uint16_t receiveBurst(rte_mbuf** burst, std::uint16_t max);
    // The port, -1 when closed.
    int port() const { return m_port.load(std::memory_order_acquire); }
    std::uint16_t queue() const { return m_queue; }

private:
    void releaseHeld();

    DpdkNetworkCaptureStrategy& m_strategy;
    const std::uint16_t m_queue;
    std::atomic<int> m_port{-1};
    std::string m_error;
    // next()'s burst: frames m_next_at.. are still to be handed out, the one
    // before it is the caller's until the next call.
    std::vector<rte_mbuf*> m_burst;
    std::uint16_t m_burst_count = 0;
    std::uint16_t m_next_at = 0;
    std::vector<std::uint8_t> m_linear;  // a chained frame's bytes
    pcap_pkthdr m_header{};
};

}  // namespace ferrowind
