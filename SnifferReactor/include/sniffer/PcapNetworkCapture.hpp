// libpcap capture: one PcapNetworkDevice per live interface, capture file or
// watched directory, each with its own capture thread that decodes frames,
// reassembles IPv4 fragments, drops duplicates and hands the packets in
// batches to the processor their session hash selects.
//
// Programs make these strategies the mode-1 ones with
// registerPcapCaptureStrategies() (both capture and processor strategy).
#pragma once

#include <sniffer/NetworkCaptureStrategy.hpp>
#include <sniffer/PacketDispatcher.hpp>
#include <sniffer/PcapCaptureSource.hpp>
#include <sniffer/PcapDirectorySource.hpp>
#include <sniffer/PcapFileReader.hpp>
#include <sniffer/PcapPacketProcessor.hpp>
#include <sniffer/ReadingCrew.hpp>

#include <ferrowind/Exception.hpp>

#include <log4cplus/logger.h>
#include <pcap/pcap.h>
#include <boost/filesystem.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace ferrowind {

class IPReassembler;

class PcapNetworkCaptureStrategy;

// Registers the libpcap capture and processor strategies for capture mode 1.
void registerPcapCaptureStrategies();

class PcapNetworkDevice {
public:
    class CaptureFileNotFoundException : public Exception {
    public:
        explicit CaptureFileNotFoundException(const std::string& path)
            : Exception("SnifferReactor capture file or directory not found: ", path) {}
    };
    using PcapOpenException = ferrowind::PcapOpenException;
    using PcapCompileException = ferrowind::PcapCompileException;
    using LinkLayerException = ferrowind::LinkLayerException;
    using PcapDirectoryException = ferrowind::PcapDirectoryException;

    // Recent packets' MD5 digests: a ring for the order, a counted index so a
    // lookup does not walk the ring.
    class PacketWindow {
    public:
        using Digest = std::array<unsigned char, 16>;
        explicit PacketWindow(std::uint16_t slots) : m_slots(slots) {}
        std::uint16_t size() const { return static_cast<std::uint16_t>(m_slots.size()); }
        // True when the packet's digest is in the window; else it is stored.
        bool seenOrAdd(const DSSL_Pkt& packet);
        // Lower-case hexadecimal MD5 of the packet's captured bytes (32 characters).
        static void hash(char* out, const DSSL_Pkt& packet);

    private:
        struct DigestHash {
            std::size_t operator()(const Digest& d) const {
                std::size_t h;
                std::memcpy(&h, d.data(), sizeof h);
                return h;
            }
        };
        std::vector<Digest> m_slots;
        std::uint16_t m_next = 0;
        std::uint16_t m_filled = 0;
        std::unordered_map<Digest, std::uint16_t, DigestHash> m_index;
    };

    static constexpr std::uint64_t DEFAULT_BITS_PER_SECOND = 104857600;
    static constexpr std::uint64_t DEFAULT_REPEAT_BITS_PER_SECOND = 10485760;
    static constexpr std::uint32_t DEFAULT_MAX_QUEUE_SLEEP_US = 250;

    PcapNetworkDevice(PcapNetworkCaptureStrategy& strategy, SnifferReactor& reactor);
    ~PcapNetworkDevice();
    PcapNetworkDevice(const PcapNetworkDevice&) = delete;
    PcapNetworkDevice& operator=(const PcapNetworkDevice&) = delete;

    void setConfig(const std::string& name, const std::string& filter, bool offline, bool repeat,
                   bool systime, std::uint64_t bitsPerSecond, bool reassembleIp,
                   const std::string& afterIngest);
    // A live device's kernel fan-out group (-1: none), joined at each
    // opening; it takes packets once `whole` is set.
    void setFanoutGroup(int group, std::shared_ptr<const std::atomic<bool>> whole = nullptr) {
        m_fanout_group = group;
        m_group_whole = std::move(whole);
    }
    int getFanoutGroup() const { return m_fanout_group; }
    void create();
    void destroy();
    // Why a capture file cannot be read (a directory, empty, neither pcap nor
    // pcapng, a partial header: libpcap's own words); empty when it can.
    static std::string unreadableReason(const std::string& path) {
        return PcapFileSource::unreadableReason(path);
    }
    // Starts the capture thread, which hands its packets on as `dispatch` says.
    void start(std::shared_ptr<const DispatchSettings> dispatch);
    void stop();

    // Statistics (snapshots; safe while the capture thread runs).
    bool isRunning() const { return m_running.load(std::memory_order_acquire); }
    std::string getName() const;
    std::uint64_t getCapturedPackets() const { return m_captured.load(std::memory_order_relaxed); }
    std::uint64_t getBitsPerSecond() const;
    // libpcap's counters of a live open handle; zeros otherwise.
    void getPcapStats(std::uint64_t& total, std::uint64_t& dropped, std::uint64_t& ifDropped) const;
    // Packets a live capture dropped because a processor's queue stayed full.
    std::uint64_t getQueueDrops() const { return m_queue_drops.load(std::memory_order_relaxed); }
    // Capture files that ended in the middle of a record (read up to there).
    std::uint64_t getTruncatedFiles() const { return m_truncated_files.load(std::memory_order_relaxed); }

    bool isOffline() const { return m_offline; }
    bool isDirectoryMode() const { return m_directory_mode; }
    std::uint64_t getBitsPerSecondLimit() const { return m_bits_per_second; }
    const std::string& getAfterIngest() const {
        return m_directory != nullptr ? m_directory->afterIngest() : m_after_ingest;
    }
    const boost::filesystem::path& getFinishedDirectory() const {
        return m_directory != nullptr ? m_directory->finishedDirectory() : m_no_directory;
    }

    static bool isPcapFile(const boost::filesystem::path& path) {
        return PcapDirectorySource::isCaptureFileName(path);
    }

    // The device's own reader of classic pcap files (PcapFileReader).
    using RecordReader = PcapFileReader;

    // How many threads read one classic pcap file, for this many processors.
    static unsigned readersFor(std::size_t processors);
    // The threads that read such a file ahead when they prepare its records
    // (copy, cut and prepare its chunks). Measured on the capture benchmark
    // at eight processors: one such thread took 210-250 ms of CPU, two
    // 120-140 ms each, the capture thread then setting the pace; three
    // gained nothing more. With a crew, two or three took 1.04-1.07 of one's
    // time at twelve processors: it keeps one.
    static constexpr unsigned PREPARING_READERS = 2;
    // Reading at this rate or faster, a file may be read by several threads
    // (pacing then looks at the rate once per chunk).
    static constexpr std::uint64_t CREW_BITS_PER_SECOND = 10'000'000'000;

private:
    class CrewMember;
    void process();
    void captureLoop(PacketDispatcher& dispatcher);
    int getPacket(pcap_pkthdr*& header, const unsigned char*& data);
    // 0 nothing to hand over, 1 a decoded packet, 2 a reassembled datagram.
    int pcapHandler(DSSL_Pkt* packet, pcap_pkthdr* header, const unsigned char* data);
    // The decoding steps of pcapHandler: 0, 1 or FRAGMENT, an IPv4 fragment
    // for the reassembler (reassemble(): 0 or 2).
    static constexpr int FRAGMENT = 3;
    int decodeFrame(DSSL_Pkt* packet, const pcap_pkthdr* header, const unsigned char* data);
    int reassemble(DSSL_Pkt* packet);
    // pcapHandler's counting and metering of a record read.
    void countRecord(pcap_pkthdr* header);
    // Reading a file with one thread for many processors, its read-ahead
    // thread decodes and hashes each record while the record is in its
    // cache, and reassembles the fragments; the capture thread then reads
    // only the prepared forms. Not with SysTime, a duplicate window or munged
    // addresses, which need the capture thread's own decode.
    void choosePreparer(const PacketDispatcher& dispatcher);
    void prepareRecord(const pcap_pkthdr& header, const unsigned char* data, PreparedRecord& out,
                       std::vector<unsigned char>& frames);
    // A fragment's turn in the reassembler, on the read-ahead thread: the
    // datagram it completes goes into the chunk's frames, after a
    // PreparedDatagram, as the record's own frame.
    void prepareFragment(DSSL_Pkt& packet, PreparedRecord& out, std::vector<unsigned char>& frames);
    void handOverPrepared(PacketDispatcher& dispatcher, const PreparedRecord& record,
                          const unsigned char* data);
    // A prepared record's own verdicts besides decodeFrame's 0 and 1: the
    // filter refused it; the capture thread decodes it itself (fragments,
    // headers beyond the offsets' reach).
    static constexpr std::uint8_t PREPARED_FILTERED = 4;
    static constexpr std::uint8_t PREPARED_DECODE = 5;
    // A reassembled datagram in place of the fragment that completed it.
    static constexpr std::uint8_t PREPARED_DATAGRAM = 6;
    // What a prepared datagram's record has no room for.
    struct PreparedDatagram {
        std::uint32_t vxlan_id;
        std::uint16_t fragment_count;
        std::uint16_t unused;
    };
    // Adds `bytes` read at `clock` to the rate meter.
    void meter(std::uint64_t bytes, const timeval& clock);
    // The rate meter's clock reading a file, without SysTime.
    const timeval& coarseClock();
    void handOver(PacketDispatcher& dispatcher, DSSL_Pkt* packet, int result, ChunkCursor* records);
    // Reading a file: sleeps while the rate is above BitsPerSecond, after
    // handing on the batches.
    void pace(PacketDispatcher& dispatcher);
    // The threads to read the open file with: 1 unless it is a classic pcap
    // file read fast enough, without a duplicate window.
    unsigned crewWidth(const PacketDispatcher& dispatcher) const;
    // Reads the whole open file with several threads: -2 its end (or a
    // stop), -1 its records end in damage (`reason` says why).
    int readWithCrew(PacketDispatcher& dispatcher, unsigned width, std::string& reason);
    void setRealTimePriority();
    void resetRateMeter();
    void setName(const std::string& name);

    // A file of the watched directory could not be read.
    void handlePcapFileError();

    log4cplus::Logger m_logger;
    PcapNetworkCaptureStrategy& m_strategy;
    bool m_offline = false;
    bool m_repeat = false;
    bool m_systime = false;
    std::uint64_t m_bits_per_second = 0;
    SnifferReactor& m_reactor;
    std::shared_ptr<const DispatchSettings> m_dispatch;  // the run's, from start()
    mutable std::mutex m_name_mutex;
    std::string m_name;
    std::set<std::string> m_source_names;
    const char* m_source_name = "";
    bool m_directory_mode = false;
    std::string m_after_ingest = "move";         // what a device that reads no directory says
    boost::filesystem::path m_no_directory;      // the same
    PcapDirectorySource* m_directory = nullptr;  // m_source when a directory is watched
    std::string m_filter;
    // The live interface or the file being read, made by setConfig(); the
    // capture thread opens and closes it.
    std::unique_ptr<CaptureSource> m_source;
    PcapLiveSource* m_live_source = nullptr;  // m_source when live
    int m_fanout_group = -1;
    std::shared_ptr<const std::atomic<bool>> m_group_whole;
    // The file's reader while its records may be handed on in place.
    PcapFileReader* m_in_place = nullptr;
    // The open file's chunks come with prepared records (choosePreparer).
    bool m_preparing = false;
    int m_link_type = 0;
    std::uint16_t m_link_header_length = 0;
    // What the capture thread writes per packet lies on lines of its own,
    // apart from what a read-ahead thread's decode reads per packet.
    alignas(64) std::atomic<std::uint64_t> m_captured{0};
    pcap_pkthdr m_record_header{};  // a prepared record's, to decode it again
    std::atomic<std::uint64_t> m_queue_drops{0};
    std::atomic<std::uint64_t> m_truncated_files{0};
    // Packets skipped for a time outside the years 1400 to 9999, which no
    // event time can hold (a pcapng stamp may name any year).
    std::atomic<std::uint64_t> m_bad_time_packets{0};
    // The file just opened has not been read yet.
    bool m_fresh_file = false;
    std::atomic<bool> m_running{false};
    std::atomic<bool> m_stop_requested{false};
    std::mutex m_mutex;
    std::condition_variable m_cond;
    bool m_created = false;
    bool m_thread_started = false;  // under m_mutex
    std::thread m_thread;
    // Rate meter (written by the capture thread, or the holder of a reading
    // crew's turn, only).
    std::atomic<std::uint64_t> m_window_bytes{0};
    std::atomic<std::uint64_t> m_bytes_per_second{0};
    std::uint32_t m_window_length_us = 1000000;
    long m_window_start_sec = 0;
    long m_window_start_usec = 0;
    std::uint32_t m_validity_sec = 2;
    std::atomic<std::int64_t> m_last_measurement{0};
    // Reading a file the meter's clock is the coarse one, which moves every
    // few milliseconds: it is read once per CLOCK_PACKETS packets, not per packet.
    static constexpr std::uint32_t CLOCK_PACKETS = 64;
    std::uint32_t m_clock_countdown = 0;
    timeval m_coarse_clock{};
    alignas(64) PacketWindow m_window;
    bool m_reassemble_ip = true;
    std::unique_ptr<IPReassembler> m_reassembler;
};

class PcapNetworkCaptureStrategy : public NetworkCaptureStrategy {
public:
    explicit PcapNetworkCaptureStrategy(SnifferReactor& reactor) : NetworkCaptureStrategy(reactor) {}
    ~PcapNetworkCaptureStrategy() override;

    void setConfig(const Vocabulary& vocabulary, xmlNode* first) override;
    void startCaptures() override;
    void stopCaptures() override;
    bool isCaptureFinished() const override;
    void emitStats(YajlGen& gen) const override;
    void query(std::ostream& out) override;

    // -2 listing failed (error text set), -1 empty list, 0 otherwise.
    int getAllCaptureDevices(pcap_if*& devices, std::string& error);
    // -2 when nothing is selected, else 0.
    int getRegexMatchingDevices(const pcap_if* devices, const std::string& expression,
                                std::vector<pcap_if>& selected);

    // Every capture thread's device: a configured source's threads follow
    // one another (CaptureThreads on a live interface).
    const std::vector<std::shared_ptr<PcapNetworkDevice>>& getDevices() const { return m_devices; }
    // Capture threads of each configured source, in the order of the devices.
    const std::vector<std::size_t>& getThreadCounts() const { return m_thread_counts; }

private:
    // A source's counters, summed over its threads.
    struct SourceStats {
        bool running = false;
        std::string name;
        std::uint64_t captured = 0, total = 0, dropped = 0, if_dropped = 0, bits_per_second = 0,
                      queue_dropped = 0, truncated_files = 0;
    };
    std::vector<SourceStats> sourceStats() const;
    // One configured source: `threads` devices configured alike (more than
    // one share a live interface's packets through the kernel's fan-out).
    void addSource(std::uint32_t threads, const std::function<void(PcapNetworkDevice&)>& configure);

    std::vector<std::shared_ptr<PcapNetworkDevice>> m_devices;
    std::vector<std::size_t> m_thread_counts;
    // Per source: set once all its threads have joined their group (null
    // for one thread).
    std::vector<std::shared_ptr<std::atomic<bool>>> m_groups_whole;
};

}  // namespace ferrowind
