// Dedicated capture through DPDK (marrowfin-rhel6 only, library sniffer_dpdk):
// the one-time start-up (huge pages, card binding, EAL, shared data area),
// the receive loops on lcores 1 and up (one per receive queue index) that
// spread frames over one ring per client, and the processing threads on the
// lcores after them that consume the rings.
//
// This header names no DPDK type, so users of the sniffer library need no
// DPDK headers; the data area itself is private to the implementation.
#pragma once

#include <sniffer/DpdkCaptureSource.hpp>
#include <sniffer/NetworkCaptureStrategy.hpp>
#include <sniffer/PacketProcessor.hpp>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

struct rte_mbuf;
struct rte_ring;
struct rte_mempool;
struct rte_memzone;

namespace ferrowind {

class IPReassembler;
struct DpdkPortInfo;
struct DpdkClient;
struct ClientRxBuffer;

// Where the start-up reads and writes the system. The program always uses the
// real roots; tests point them at a fake tree.
struct DpdkSystemPaths {
    std::string sysfs = "/sys";
    std::string procfs = "/proc";
    std::string modules = "/lib/modules";
    std::string hugeMount = "/mnt/huge";
};

// One Ethernet card of the machine.
struct pci_info {
    std::string vendor;  // four hex digits, as sysfs writes them without "0x"
    std::string device;
    std::string driver;  // empty when no driver holds the card
    bool compatible = false;
    bool active = false;  // carries the default or a link-local route: never taken
    std::string ifname;
};
using PciInfoMap = std::map<std::string, pci_info>;

class DpdkNetworkCaptureStrategy : public NetworkCaptureStrategy {
public:
    class DpdkInitializationException : public Exception {
    public:
        DpdkInitializationException() : Exception("DPDK failed to initialize") {}
    };

    enum HugePageSize : int { HUGE_PAGE_UNSET = 0, HUGE_PAGE_2M = 2048, HUGE_PAGE_1G = 1048576 };

    static const std::string UIO_DRIVER_MODULE_ELEMENT_NAME;
    static const char* const PORT_INFO_NAME;
    static const char* const MBUF_POOL_NAME;
    static const char* const CLIENT_RING_NAME_FORMAT;
    static constexpr unsigned MAX_PORTS = 32;
    static constexpr unsigned RX_BURST = 32;
    static constexpr unsigned MAX_RX_QUEUES = 16;  // receive queues of a port, receive loops

    // Process-wide start-up results; read by the receive loop and the workers.
    static SnifferReactor* s_sniffer_reactor;
    static std::atomic<std::uint8_t> s_dpdk_num_clients;
    // Receive loops, on lcores 1 up to this number; the clients follow them.
    static std::atomic<std::uint8_t> s_dpdk_rx_threads;
    static unsigned firstClientLcore() { return 1u + s_dpdk_rx_threads.load(); }

    explicit DpdkNetworkCaptureStrategy(SnifferReactor& reactor);
    ~DpdkNetworkCaptureStrategy() override;

    void init(xmlNode* parent) override;
    void startCaptures() override;
    void stopCaptures() override;
    bool isCaptureFinished() const override { return !m_running.load(std::memory_order_acquire); }
    void emitStats(YajlGen& gen) const override;
    void query(std::ostream& out) override;

    // Start-up pieces (the arithmetic is pure, for the tests).
    void init_dpdk(unsigned threads, SnifferReactor* reactor, xmlNode* node);
    static std::string coreMask(long processors);
    static unsigned clientLimit(long processors, unsigned receivers = 1);
    static std::uint32_t adjustedRingSize(std::uint32_t maxPacketQueueSize);
    void setCaptureInterface(xmlNode* first);
    void init_huge_page();
    bool set_nr_huge_pages(unsigned count);

    // Card binding (no DPDK involved).
    static bool isValidDriverName(const std::string& name);
    static void pci_build_meta(log4cplus::Logger& logger, PciInfoMap& map,
                               const DpdkSystemPaths& paths = DpdkSystemPaths());
    static void getInterfaceList(log4cplus::Logger& logger, std::ostream& out,
                                 const DpdkSystemPaths& paths = DpdkSystemPaths());
    void init_uio_driver();
    void load_uio_module(const std::string& kernelVersion, const std::string& module);
    void bind_dpdk_nics();
    bool set_driver_for_device(const std::string& pciAddress, const std::string& driver,
                               const std::string& vendor, const std::string& device);
    // Gives the cards this start-up took back to their former drivers.
    void unbind_dpdk_nics();

    // Frame decoding, shared with the processing threads. `receiver` is the
    // receive loop whose buffers and reassemblers are used.
    bool decode_mbuf(rte_mbuf* mbuf, DSSL_Pkt& record, unsigned receiver = 0);
    // Only a receive loop reassembles (its reassemblers are its own).
    bool decode_buffer(std::uint32_t portIndex, std::uint8_t* frame, std::uint32_t length, DSSL_Pkt& record,
                       bool reassemble = false, std::uint16_t queue = 0, unsigned receiver = 0);
    void set_pkt_timestamp(const rte_mbuf* mbuf, DSSL_Pkt& record) const;
    static void set_mbuf_ip_frag_count(rte_mbuf* mbuf, std::uint16_t count);
    static std::uint16_t get_mbuf_ip_frag_count(const rte_mbuf* mbuf);
    // The receive queue a frame came from (a replay port names each queue's file).
    static void set_mbuf_rx_queue(rte_mbuf* mbuf, std::uint16_t queue);
    static std::uint16_t get_mbuf_rx_queue(const rte_mbuf* mbuf);

    // Receive side.
    int init_ports();
    void shutdown_ports();
    void check_all_ports_link_status(std::uint32_t portMask);
    int read_packets_and_distribute(unsigned receiver = 0);
    void process_packets(std::uint32_t portIndex, rte_mbuf** mbufs, std::uint16_t count,
                         std::uint16_t queue = 0, unsigned receiver = 0);
    void process_reassembled_datagram(std::uint32_t portIndex, DSSL_Pkt& packet, const rte_mbuf* fragment,
                                      std::uint16_t queue = 0, unsigned receiver = 0);
    std::uint16_t flush_rx_queue(std::uint16_t client, unsigned receiver = 0);
    void enqueue_rx_packet(std::uint8_t client, rte_mbuf* mbuf, unsigned receiver = 0);
    bool all_pcap_read_done() const;
    void clear_stats();
    void updateStats(std::uint32_t portIndex, std::uint32_t length, const DSSL_Pkt& record,
                     std::uint16_t queue = 0);
    void initTrafficMeter(unsigned port);

    // Test-only hooks, honoured by tests and by the test runs of the program
    // (environment MARROWFIN_TEST_EAL_ARGS, blank-separated, and
    // MARROWFIN_TEST_MBUF_COUNT): extra EAL arguments and a smaller mbuf pool.
    static void setTestEalArguments(const std::vector<std::string>& arguments, unsigned mbufCount);
    static void setSystemPaths(const DpdkSystemPaths& paths);
    static const DpdkSystemPaths& systemPaths();

    // Readers (tests and statistics).
    const std::set<std::string>& captureInterfaces() const { return m_capture_interfaces; }
    const std::set<std::string>& pcapFiles() const { return m_pcap_files; }
    std::uint64_t bitsPerSecondLimit() const { return m_bits_per_second; }
    const std::string& uioDriverModuleName() const { return m_uio_driver_module_name; }
    void setUioDriverModuleName(const std::string& name) { m_uio_driver_module_name = name; }
    bool reassembleIp() const { return m_reassemble_ip; }
    HugePageSize hugePageSize() const { return m_huge_page_size; }
    const std::vector<std::string>& boundCards() const { return m_bound_cards; }
    // The largest CaptureThreads of the Capture elements (1 when none asks).
    unsigned captureThreads() const { return m_capture_threads; }
    // Receive queues port i is read through (0 before its set-up).
    unsigned queueCount(unsigned port) const;
    // Frames of port i: total, captured, dropped (0 without a port table).
    std::uint64_t totalPackets(unsigned port) const;
    std::uint64_t capturedPackets(unsigned port) const;
    std::uint64_t droppedPackets(unsigned port) const;
    std::uint64_t reportedBitsPerSecond(unsigned port, std::time_t now) const;
    unsigned portCount() const;
    // Port i's receive queue q as a receive loop reads it (open while the
    // port is enabled).
    const DpdkCaptureSource& captureSource(unsigned port, unsigned queue = 0) const {
        return *m_sources.at(port * MAX_RX_QUEUES + queue);
    }

private:
    friend class DpdkCaptureSource;

    static void do_init_dpdk(DpdkNetworkCaptureStrategy* self, unsigned threads, SnifferReactor* reactor,
                             const std::string& driver, xmlNode* node);
    void run_start_up(unsigned threads, xmlNode* node);
    void undo_start_up();
    void add_pcap_devices();
    void init_dpdk_data_with(unsigned mbufCount);
    int init_mbuf_pools(unsigned mbufCount);
    int init_shm_rings();
    bool set_pci_address(unsigned short port);
    bool pcapOnly() const { return !m_pcap_files.empty(); }
    static int receive_loop_entry(void* launch);
    void receiver_ended(bool filesRead);
    unsigned reserve_receivers(long processors);

    // What one receive loop owns: its staging buffers are in the shared area.
    struct Receiver {
        DpdkNetworkCaptureStrategy* strategy = nullptr;
        unsigned index = 0;
        std::vector<std::pair<std::uint16_t, std::uint16_t>> queues;  // (port, queue) it polls
        std::vector<std::unique_ptr<IPReassembler>> reassemblers;     // by port
        std::vector<std::uint8_t> linear = std::vector<std::uint8_t>(65536);
        std::uint64_t fragment_hash = 0;
        bool wait_for_room = false;  // the burst is a file's: a full ring is waited for
        bool launched = false;
    };

    std::atomic<bool> m_running{false};
    std::atomic<bool> m_stop_requested{false};
    std::atomic<bool> m_loop_launched{false};
    rte_mempool* m_mbuf_pool = nullptr;
    DpdkClient* m_clients = nullptr;
    ClientRxBuffer* m_client_rx_buffers = nullptr;
    DpdkPortInfo* m_port_info = nullptr;
    std::set<std::string> m_capture_interfaces;
    std::set<std::string> m_pcap_files;
    std::uint64_t m_bits_per_second = 0;
    std::string m_uio_driver_module_name;
    bool m_reassemble_ip = true;
    unsigned m_capture_threads = 1;
    bool m_replay = false;  // the ports are capture files: the loops end once they are read
    std::vector<Receiver> m_receivers;
    std::atomic<unsigned> m_active_receivers{0};
    HugePageSize m_huge_page_size = HUGE_PAGE_UNSET;
    std::map<std::uint16_t, std::string> m_pcap_ports;  // port -> file, added at start-up
    // One per port and queue (port * MAX_RX_QUEUES + queue), for the ports' lifetime.
    std::vector<std::unique_ptr<DpdkCaptureSource>> m_sources;

    // What the start-up changed, so that a failed one can undo it.
    int m_huge_pages_before = -1;
    bool m_mounted_huge = false;
    bool m_created_huge_mount = false;
    std::vector<std::string> m_bound_cards;
    std::map<std::string, std::string> m_former_drivers;
};

class DpdkPacketProcessorStrategy;

// A processing thread on its own lcore, fed by its client ring.
class DpdkPacketProcessor : public PacketProcessorBase {
public:
    DpdkPacketProcessor(unsigned id, int lcore, DpdkPacketProcessorStrategy& strategy,
                        SnifferReactor& reactor);
    ~DpdkPacketProcessor() override;

    void setConfig(const Vocabulary& vocabulary, xmlNode* first) override;
    void create() override;
    void start() override;
    void stop(bool discard) override;
    void join() override;
    void flush() override {}
    void emitProcessorSpecificStats(YajlGen&) const override {}
    void emitProcessorSpecificQuery(std::ostream&) const override {}

    static int packetprocessor_rte_start(void* processor);
    int lcore() const { return m_lcore; }
    std::string ringName() const;
    bool isRunning() const { return m_running.load(std::memory_order_acquire); }
    // The packet-time clock; read it only while the worker is stopped.
    timeval packetClock() const { return m_clock; }
    // Why the worker could not start (empty when it runs or never tried).
    std::string startError() const;

private:
    void dpdk_init();
    void dpdk_process();
    void prune(long seconds);

    std::atomic<bool> m_running{false};
    std::atomic<bool> m_stopping{false};
    bool m_launched = false;
    bool m_signalled = false;
    rte_ring* m_rx_ring = nullptr;
    rte_mempool* m_mbuf_pool = nullptr;
    const rte_memzone* m_port_info = nullptr;
    int m_lcore;
    mutable std::mutex m_mutex;
    std::condition_variable m_started;
    DpdkPacketProcessorStrategy* m_dpdk_strategy;
    bool m_terms_loaded = false;
    std::string m_start_error;
    timeval m_clock{};
};

class DpdkPacketProcessorStrategy : public PacketProcessorStrategy {
public:
    explicit DpdkPacketProcessorStrategy(SnifferReactor& reactor) : PacketProcessorStrategy(reactor) {}
    ~DpdkPacketProcessorStrategy() override;

    void setConfig(const Vocabulary& vocabulary, xmlNode* first) override;
    void startProcessors() override;
    void stopProcessors(bool discard) override;
    void flushProcessors() override {}

private:
    std::atomic<std::uint32_t> m_processor_counter{0};
};

// Registers the DPDK strategies for dedicated capture mode and the
// dedicated-capture interface list (done once by the library).
void registerDpdkCapture();

}  // namespace ferrowind
