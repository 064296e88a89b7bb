#include <sniffer/PcapNetworkCapture.hpp>

#include <ferrowind/ConfigManager.hpp>
#include <ferrowind/YajlGen.hpp>

#include <dozi/admin_rights.hpp>
#include <dozi/algorithm.hpp>

#include <sniffer/IPReassembler.hpp>

#include <log4cplus/loggingmacros.h>
#include <openssl/evp.h>
#include <yajl/yajl_gen.h>
#include <boost/algorithm/string/predicate.hpp>
#include <boost/lexical_cast.hpp>
#include <boost/regex.hpp>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <ostream>

namespace ferrowind {

namespace pcapcapture {

// 60 s by the wall clock, logging as the reactor.
std::unique_ptr<IPReassembler> makeReassembler() { return std::make_unique<IPReassembler>(60, false); }

void sleepUs(std::uint64_t us) { std::this_thread::sleep_for(std::chrono::microseconds(us)); }

std::uint64_t parseUnsigned64(const std::string& text) {
    // Optional "+"; "-" negates modulo 2^64; anything else must be digits.
    std::string digits = text;
    bool negative = false;
    if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
        negative = digits[0] == '-';
        digits.erase(0, 1);
    }
    const auto value = boost::lexical_cast<std::uint64_t>(digits);
    return negative ? std::uint64_t{0} - value : value;
}

// A fan-out group id of its own: the kernel's ids are shared by every
// process of the network namespace, so the process id spreads ours; the
// counter keeps them apart within the process (until 65536 of them).
int nextFanoutGroup() {
    static std::atomic<std::uint32_t> groups{0};
    const auto pid = static_cast<std::uint32_t>(::getpid());
    return static_cast<int>((pid * 40503u + groups.fetch_add(1, std::memory_order_relaxed)) & 0xFFFFu);
}

}  // namespace pcapcapture

void registerPcapCaptureStrategies() {
    NetworkCaptureStrategy::registerFactory(sniffer::CAPTURE_MODE_PCAP, [](SnifferReactor& reactor) {
        return std::unique_ptr<NetworkCaptureStrategy>(new PcapNetworkCaptureStrategy(reactor));
    });
    PacketProcessorStrategy::registerFactory(sniffer::CAPTURE_MODE_PCAP, [](SnifferReactor& reactor) {
        return std::unique_ptr<PacketProcessorStrategy>(new PcapPacketProcessorStrategy(reactor));
    });
}

// ---------------------------------------------------------------- duplicate window

void PcapNetworkDevice::PacketWindow::hash(char* out, const DSSL_Pkt& packet) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(packet.frame, packet.captured_length, digest, &length, EVP_md5(), nullptr);
    static const char digits[] = "0123456789abcdef";
    for (unsigned i = 0; i < 16; ++i) {
        out[2 * i] = digits[digest[i] >> 4];
        out[2 * i + 1] = digits[digest[i] & 0x0F];
    }
}

bool PcapNetworkDevice::PacketWindow::seenOrAdd(const DSSL_Pkt& packet) {
    if (m_slots.empty()) return false;
    Digest digest{};
    unsigned int length = 0;
    unsigned char full[EVP_MAX_MD_SIZE];
    EVP_Digest(packet.frame, packet.captured_length, full, &length, EVP_md5(), nullptr);
    std::memcpy(digest.data(), full, digest.size());
    if (m_index.count(digest) != 0) return true;
    Digest& slot = m_slots[m_next];
    if (m_filled == m_slots.size()) {
        auto it = m_index.find(slot);
        if (it != m_index.end() && --it->second == 0) m_index.erase(it);
    } else {
        ++m_filled;
    }
    slot = digest;
    ++m_index[digest];
    m_next = static_cast<std::uint16_t>((m_next + 1) % m_slots.size());
    return false;
}

// ---------------------------------------------------------------- device

PcapNetworkDevice::PcapNetworkDevice(PcapNetworkCaptureStrategy& strategy, SnifferReactor& reactor)
    : m_logger(log4cplus::Logger::getInstance("stream.NetworkCapture")),
      m_strategy(strategy),
      m_reactor(reactor),
      m_last_measurement(std::time(nullptr)),
      m_window(reactor.getDuplicatePacketWindow()),
      m_reassembler(pcapcapture::makeReassembler()) {}

PcapNetworkDevice::~PcapNetworkDevice() {
    stop();
    if (m_thread.joinable()) m_thread.join();
    destroy();
}

std::string PcapNetworkDevice::getName() const {
    std::lock_guard lock(m_name_mutex);
    return m_name;
}

void PcapNetworkDevice::setName(const std::string& name) {
    std::lock_guard lock(m_name_mutex);
    m_name = name;
}

void PcapNetworkDevice::setConfig(const std::string& name, const std::string& filter, bool offline,
                                  bool repeat, bool systime, std::uint64_t bitsPerSecond, bool reassembleIp,
                                  const std::string& afterIngest) {
    std::lock_guard lock(m_mutex);
    setName(name);
    m_filter = filter;
    m_offline = offline;
    m_repeat = repeat;
    m_systime = systime;
    m_bits_per_second = bitsPerSecond;
    m_reassemble_ip = reassembleIp;
    std::unique_ptr<PcapDirectorySource> directory;
    if (offline) {
        std::string path = name;
        if (const ConfigManager* manager = m_reactor.getConfigManager())
            path = ConfigManager::resolveRelativePath(manager->getConfigFile(), name);
        setName(path);
        boost::system::error_code ec;
        const auto status = boost::filesystem::status(path, ec);
        if (ec || !boost::filesystem::exists(status)) throw CaptureFileNotFoundException(path);
        m_directory_mode = boost::filesystem::is_directory(status);
        if (m_directory_mode) {
            directory = std::make_unique<PcapDirectorySource>(path, afterIngest, m_filter, m_logger);
            setName("");
        }
        if (m_repeat) {
            if (m_bits_per_second == 0) m_bits_per_second = DEFAULT_REPEAT_BITS_PER_SECOND;
            LOG4CPLUS_INFO(m_logger, "Repeating pcap file (bps=" << m_bits_per_second << "): " << getName());
        } else if (m_bits_per_second == 0) {
            m_bits_per_second = DEFAULT_BITS_PER_SECOND;
        }
    }
    destroy();  // the source below replaces any opened before
    m_directory = directory.get();
    m_live_source = nullptr;
    if (directory) {
        m_source = std::move(directory);
    } else if (offline) {
        m_source = std::make_unique<PcapFileSource>(m_filter, m_logger);
    } else {
        auto live = std::make_unique<PcapLiveSource>(m_filter, m_logger);
        m_live_source = live.get();
        m_source = std::move(live);
    }
}

void PcapNetworkDevice::create() {
    if (m_created) return;
    LOG4CPLUS_DEBUG(m_logger, "Initializing network capture device");
    const std::string name = getName();
    if (m_source == nullptr) throw Exception("SnifferReactor capture device not configured: " + name);
    if (m_offline && m_directory_mode && name.empty()) return;
    if (m_live_source != nullptr) {
        int timeout = static_cast<int>(m_strategy.getCaptureSleepInterval() / 1000);
        if (timeout == 0) timeout = 1;
        m_live_source->setOptions(timeout, m_dispatch != nullptr
                                               ? m_dispatch->pcap_buffer_bytes
                                               : PcapPacketProcessorStrategy::DEFAULT_PCAP_BUFFER_SIZE);
        m_live_source->setFanoutGroup(m_fanout_group, m_group_whole);
    }
    m_source->open(name);
    m_created = true;
    // Packets keep pointing at their source's name after the device moves on.
    m_source_name = m_source_names.insert(name).first->c_str();
    m_link_type = m_source->linkType();
    m_link_header_length = m_link_type == DLT_EN10MB ? 14 : m_link_type == DLT_LINUX_SLL ? 16 : 4;
    m_in_place = m_source->inPlaceReader();
    m_fresh_file = true;
}

void PcapNetworkDevice::destroy() {
    if (!m_created) return;
    m_source->close();
    m_in_place = nullptr;
    m_preparing = false;
    m_created = false;
}

void PcapNetworkDevice::start(std::shared_ptr<const DispatchSettings> dispatch) {
    std::unique_lock lock(m_mutex);
    if (m_running.load(std::memory_order_acquire)) return;
    m_dispatch = std::move(dispatch);
    create();
    m_reassembler = pcapcapture::makeReassembler();
    LOG4CPLUS_DEBUG(m_logger, "Starting network capture device");
    m_stop_requested.store(false, std::memory_order_release);
    if (m_thread.joinable()) m_thread.join();  // the earlier run has ended
    m_thread_started = false;
    m_thread = std::thread([this] { process(); });
    // A short file's thread may already have ended when this wakes up.
    m_cond.wait(lock, [this] { return m_thread_started; });
}

void PcapNetworkDevice::stop() {
    std::lock_guard lock(m_mutex);
    if (!m_running.load(std::memory_order_acquire)) return;
    LOG4CPLUS_DEBUG(m_logger, "Stopping network capture device");
    m_stop_requested.store(true, std::memory_order_release);
    if (m_source != nullptr) m_source->interrupt();
    if (m_thread.joinable()) m_thread.join();
}

void PcapNetworkDevice::setRealTimePriority() {
    dozi::admin_rights rights(false);
    (void)nice(-99);
    sched_param param{};
    param.sched_priority = sched_get_priority_max(SCHED_RR);
    if (pthread_setschedparam(pthread_self(), SCHED_RR, &param) != 0)
        LOG4CPLUS_ERROR(m_logger, "Unable to set real-time priority for " << getName());
}

std::uint64_t PcapNetworkDevice::getBitsPerSecond() const {
    const std::int64_t now = std::time(nullptr);
    if (now - m_last_measurement.load(std::memory_order_relaxed) > static_cast<std::int64_t>(m_validity_sec))
        return 0;
    return m_bytes_per_second.load(std::memory_order_relaxed) * 8;
}

void PcapNetworkDevice::getPcapStats(std::uint64_t& total, std::uint64_t& dropped,
                                     std::uint64_t& ifDropped) const {
    total = dropped = ifDropped = 0;
    if (m_offline || m_source == nullptr) return;
    const CaptureSource::Statistics stats = m_source->statistics();
    total = stats.received;
    dropped = stats.dropped;
    ifDropped = stats.if_dropped;
}

void PcapNetworkDevice::resetRateMeter() {
    m_bytes_per_second.store(0, std::memory_order_relaxed);
    m_window_bytes.store(0, std::memory_order_relaxed);
    m_window_start_sec = m_window_start_usec = 0;
    m_window_length_us = 1000000;
    m_validity_sec = 2;
    m_clock_countdown = 0;
    m_last_measurement.store(std::time(nullptr), std::memory_order_relaxed);
}

int PcapNetworkDevice::getPacket(pcap_pkthdr*& header, const unsigned char*& data) {
    if (m_directory_mode && !m_source->isOpen()) return -1;
    return m_source->next(header, data);
}

void PcapNetworkDevice::process() {
    {
        std::lock_guard lock(m_mutex);
        // Counted from this start; kept when the capture ends, so that the
        // statistics of a file read to its end still say what was read.
        m_captured.store(0, std::memory_order_relaxed);
        m_running.store(true, std::memory_order_release);
        m_thread_started = true;
    }
    m_cond.notify_all();
    if (!m_offline) setRealTimePriority();
    {
        PacketDispatcher dispatcher(m_dispatch, m_offline);
        try {
            if (dispatcher.processorCount() == 0)
                throw Exception("libpcap capture needs the libpcap packet processors");
            captureLoop(dispatcher);
        } catch (const std::exception& e) {
            LOG4CPLUS_ERROR(m_logger,
                            "Stopping capture thread due to exception: " << dozi::diagnostic_information(e));
        }
        // A file's last packets wait for room; a live capture's batches
        // get one attempt, and the refused ones go with the dispatcher.
        if (m_offline)
            dispatcher.flushWaiting(m_stop_requested);
        else
            dispatcher.flush();
    }
    m_running.store(false, std::memory_order_release);
    destroy();
    resetRateMeter();
    m_reactor.captureFinished();
}

void PcapNetworkDevice::captureLoop(PacketDispatcher& dispatcher) {
    DSSL_Pkt packet{};
    pcap_pkthdr* header = nullptr;
    const unsigned char* data = nullptr;
    bool error_logged = false;
    std::uint64_t backoff_ms = 1;
    std::time_t next_drop_report = std::time(nullptr);
    std::uint64_t drops = 0;

    while (!m_stop_requested.load(std::memory_order_acquire)) {
        int status = 0;
        bool by_crew = false;
        std::string crew_reason;
        const unsigned width = m_fresh_file ? crewWidth(dispatcher) : 1;
        if (m_fresh_file && width == 1)
            choosePreparer(dispatcher);
        else if (m_fresh_file && m_in_place != nullptr)
            m_in_place->setPreparer(nullptr);  // a crew decodes its own chunks
        m_fresh_file = false;
        if (width > 1) {
            try {
                status = readWithCrew(dispatcher, width, crew_reason);
            } catch (const std::exception&) {
                if (!m_directory_mode) throw;  // with its own text
                handlePcapFileError();
                pace(dispatcher);
                continue;
            }
            by_crew = true;
            if (m_stop_requested.load(std::memory_order_acquire)) break;
        } else if (m_preparing) {
            const PreparedRecord* prepared = nullptr;
            status = m_in_place->next(header, data, &prepared);
            if (status == 1 && prepared != nullptr) {
                if (prepared->result == PREPARED_FILTERED) continue;
                if (prepared->result != PREPARED_DECODE) {
                    try {
                        handOverPrepared(dispatcher, *prepared, data);
                    } catch (const std::exception&) {
                        if (!m_directory_mode) throw;  // with its own text
                        handlePcapFileError();
                    }
                    pace(dispatcher);
                    continue;
                }
                m_record_header.ts.tv_sec = static_cast<time_t>(prepared->sec);
                m_record_header.ts.tv_usec = static_cast<suseconds_t>(prepared->usec);
                m_record_header.caplen = prepared->caplen;
                m_record_header.len = prepared->len;
                header = &m_record_header;
            } else if (status == 1 && !m_source->accepts(header, data)) {
                continue;
            }
        } else {
            status = getPacket(header, data);
        }
        if (status == 1) {
            backoff_ms = 1;  // packets flow again
            try {
                const int result = pcapHandler(&packet, header, data);
                if (result != 0) {
                    const std::uint64_t before = m_queue_drops.load(std::memory_order_relaxed);
                    handOver(dispatcher, &packet, result,
                             m_in_place != nullptr ? &m_in_place->cursor() : nullptr);
                    if (m_queue_drops.load(std::memory_order_relaxed) != before) {
                        ++drops;
                        const std::time_t now = std::time(nullptr);
                        if (now >= next_drop_report) {
                            if (drops == 1)
                                LOG4CPLUS_ERROR(m_logger, "Max packet queue size exceeded");
                            else
                                LOG4CPLUS_ERROR(m_logger, "Max packet queue size exceeded; count=" << drops);
                            next_drop_report = now + 30;
                            drops = 0;
                        }
                    }
                }
            } catch (const std::exception&) {
                if (!m_directory_mode) throw;  // with its own text
                handlePcapFileError();
            }
            pace(dispatcher);
            continue;
        }
        // The meter's clock is read again after any wait.
        m_clock_countdown = 0;
        if (status == 0) {
            dispatcher.flush();
            // A file's 0 is a chunk still being read, every millisecond of it,
            // perhaps one whose packets wait for their processors: they get
            // frames copied for a while.
            if (m_offline)
                dispatcher.copyFrames();
            else
                LOG4CPLUS_DEBUG(m_logger, "Capture thread idle for " << m_strategy.getCaptureSleepInterval()
                                                                     << "us: " << getName());
            pace(dispatcher);
            continue;
        }
        if (!m_offline) {
            if (status == PCAP_ERROR_BREAK) break;
            if (status == PCAP_ERROR) {
                if (!error_logged) {
                    LOG4CPLUS_WARN(m_logger,
                                   "pcap_loop returned error code "
                                       << status << " " << m_source->error()
                                       << "; when the interface comes back up, packet capture will resume.");
                    error_logged = true;
                }
                dispatcher.flush();
                const std::uint64_t wait = std::min<std::uint64_t>(backoff_ms, 60000);
                // The wait ends early on a stop request.
                for (std::uint64_t slept = 0;
                     slept < wait && !m_stop_requested.load(std::memory_order_acquire); slept += 10)
                    pcapcapture::sleepUs(std::min<std::uint64_t>(10, wait - slept) * 1000);
                backoff_ms = std::min<std::uint64_t>(backoff_ms * 2, 60000);
                continue;
            }
            LOG4CPLUS_FATAL(m_logger, "pcap_loop returned error code " << status << " " << m_source->error()
                                                                       << "; network capture stopped");
            break;
        }
        // A file cut short is read up to the cut, and says so.
        if (status == PCAP_ERROR && m_source->isOpen()) {
            const std::string reason = by_crew ? crew_reason : m_source->error();
            m_truncated_files.fetch_add(1, std::memory_order_relaxed);
            LOG4CPLUS_WARN(m_logger, "pcap file " << getName() << " was read only in part: " << reason);
        }
        // End of a file, or no file open in directory mode.
        if (!m_repeat && !m_directory_mode) {
            LOG4CPLUS_INFO(m_logger, "Finished reading pcap file: " << getName());
            break;
        }
        // A file's packets are all with the processors before the next file.
        dispatcher.flushWaiting(m_stop_requested);
        dispatcher.flushProcessors();
        destroy();
        if (m_directory_mode) {
            std::string name = getName();
            // The finished file is no longer read: statistics say so before
            // it is moved or deleted.
            setName("");
            bool found = m_directory->nextFile(name);
            setName(name);
            if (!found) {
                if (m_directory->afterIngest() == "stop") {
                    m_directory_mode = false;
                    LOG4CPLUS_INFO(m_logger, "Finished reading all available pcap files");
                    break;
                }
                while (!found && !m_stop_requested.load(std::memory_order_acquire)) {
                    for (int i = 0; i < 100 && !m_stop_requested.load(std::memory_order_acquire); ++i)
                        pcapcapture::sleepUs(10000);
                    if (m_stop_requested.load(std::memory_order_acquire)) break;
                    found = m_directory->nextFile(name);
                    setName(name);
                }
                if (!found) break;
            }
            LOG4CPLUS_INFO(m_logger, "Reading pcap file (bps=" << m_bits_per_second << "): " << name);
        } else {
            LOG4CPLUS_INFO(m_logger, "Repeating pcap file (bps=" << m_bits_per_second << "): " << getName());
        }
        try {
            create();
        } catch (const std::exception&) {
            if (!m_directory_mode) throw;  // with its own text
            handlePcapFileError();
        }
        pace(dispatcher);
    }
}

const timeval& PcapNetworkDevice::coarseClock() {
    // Only the rate meter reads it: its one-second window needs no finer
    // clock than the coarse one, which costs a fifth as much, and 64
    // packets take far less than the coarse clock's step.
    if (m_clock_countdown == 0) {
        timespec coarse{};
        clock_gettime(CLOCK_REALTIME_COARSE, &coarse);
        m_coarse_clock.tv_sec = coarse.tv_sec;
        m_coarse_clock.tv_usec = static_cast<suseconds_t>(coarse.tv_nsec / 1000);
        m_clock_countdown = CLOCK_PACKETS;
    }
    --m_clock_countdown;
    return m_coarse_clock;
}

void PcapNetworkDevice::meter(std::uint64_t added, const timeval& clock) {
    if (m_window_start_sec == 0 && m_window_start_usec == 0) {
        m_window_start_sec = clock.tv_sec;
        m_window_start_usec = clock.tv_usec;
    }
    const std::uint64_t bytes = m_window_bytes.load(std::memory_order_relaxed) + added;
    m_window_bytes.store(bytes, std::memory_order_relaxed);
    std::int32_t sec = static_cast<std::int32_t>(clock.tv_sec - m_window_start_sec);
    std::int32_t usec = static_cast<std::int32_t>(clock.tv_usec - m_window_start_usec);
    if (usec < 0) {
        usec += 1000000;
        sec -= 1;
    }
    const std::uint64_t elapsed =
        static_cast<std::uint64_t>(sec < 0 ? -static_cast<std::int64_t>(sec) : sec) * 1000000 +
        static_cast<std::uint64_t>(usec);
    if (elapsed > m_window_length_us) {
        m_bytes_per_second.store(bytes * 1000000 / elapsed, std::memory_order_relaxed);
        m_window_start_sec = clock.tv_sec;
        m_window_start_usec = clock.tv_usec;
        m_window_bytes.store(0, std::memory_order_relaxed);
        m_last_measurement.store(std::time(nullptr), std::memory_order_relaxed);
    }
}

int PcapNetworkDevice::pcapHandler(DSSL_Pkt* packet, pcap_pkthdr* header, const unsigned char* data) {
    countRecord(header);
    const int result = decodeFrame(packet, header, data);
    return result == FRAGMENT ? reassemble(packet) : result;
}

void PcapNetworkDevice::countRecord(pcap_pkthdr* header) {
    // Only this thread writes the count: no locked add per packet.
    m_captured.store(m_captured.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    timeval clock{};
    if (m_offline && m_systime) {
        gettimeofday(&clock, nullptr);
    } else if (m_offline && m_clock_countdown != 0) {
        // The coarse clock has not moved since the meter last saw it, so its
        // window cannot have ended: only the bytes are counted.
        --m_clock_countdown;
        m_window_bytes.store(m_window_bytes.load(std::memory_order_relaxed) + header->caplen,
                             std::memory_order_relaxed);
        return;
    } else if (m_offline) {
        clock = coarseClock();
    } else {
        clock = header->ts;
    }
    meter(header->caplen, clock);
    if (m_offline && m_systime) header->ts = clock;
}

void PcapNetworkDevice::choosePreparer(const PacketDispatcher& dispatcher) {
    // With fewer processors they set the pace, and this thread waits on them anyway.
    m_preparing = dispatcher.processorCount() >= PacketDispatcher::STREAM_PROCESSORS && m_offline &&
                  m_in_place != nullptr && !m_systime && m_window.size() == 0 && m_dispatch &&
                  m_dispatch->router != nullptr && !m_strategy.getPacketBuilder().getMunge();
    if (m_in_place != nullptr) m_in_place->setReadingThreads(m_preparing ? PREPARING_READERS : 1);
    if (m_preparing) {
        m_in_place->setPreparer(
            [this](const pcap_pkthdr& header, const unsigned char* data, PreparedRecord& out,
                   std::vector<unsigned char>& frames) { prepareRecord(header, data, out, frames); });
        m_in_place->setFinisher(
            [this](const unsigned char* records, PreparedRecord* begin, PreparedRecord* end,
                   const unsigned char* frames) { hashPrepared(records, begin, end, frames); });
    } else if (m_in_place != nullptr) {
        m_in_place->setPreparer(nullptr);
        m_in_place->setFinisher(nullptr);
    }
    if (m_in_place != nullptr) m_in_place->start();
}

namespace {

// The decoded packet's header offsets (from its frame) into its prepared
// form; false: a header lies past the offsets' reach. Per record on the
// read-ahead thread: kept inline. Its hash and route follow in
// hashPrepared, once the chunk's cut has handed on its turn.
inline bool prepareForm(DSSL_Pkt& packet, PreparedRecord& out) {
    const std::uint8_t* const headers[5] = {packet.eth_hdr, packet.arp_hdr, packet.ip_hdr, packet.tcp_hdr,
                                            packet.udp_hdr};
    std::uint16_t* const offsets[5] = {&out.eth, &out.arp, &out.ip, &out.tcp, &out.udp};
    for (std::size_t i = 0; i < 5; ++i) {
        if (headers[i] == nullptr) continue;
        const auto at = static_cast<std::size_t>(headers[i] - packet.frame);
        if (at >= PreparedRecord::NONE) return false;
        *offsets[i] = static_cast<std::uint16_t>(at);
    }
    out.link_type = packet.link_type;
    out.payload_length = packet.payload_length;
    static_assert(sizeof out.vlan_ids == sizeof packet.vlan_ids);
    std::memcpy(out.vlan_ids, packet.vlan_ids, sizeof out.vlan_ids);
    return true;
}

// The headers and tags of a prepared form back into a packet whose frame
// starts at `data`.
inline void headersOf(const PreparedRecord& record, const unsigned char* data, DSSL_Pkt& packet) {
    auto* const frame = const_cast<std::uint8_t*>(data);
    const auto at = [frame](std::uint16_t offset) {
        return offset == PreparedRecord::NONE ? nullptr : frame + offset;
    };
    packet.eth_hdr = at(record.eth);
    packet.arp_hdr = at(record.arp);
    packet.ip_hdr = at(record.ip);
    packet.tcp_hdr = at(record.tcp);
    packet.udp_hdr = at(record.udp);
    static_assert(sizeof record.vlan_ids == sizeof packet.vlan_ids);
    std::memcpy(packet.vlan_ids, record.vlan_ids, sizeof packet.vlan_ids);
}

}  // namespace

void PcapNetworkDevice::hashPrepared(const unsigned char* records, PreparedRecord* begin, PreparedRecord* end,
                                     const unsigned char* frames) {
    // The hash and the route read only the headers and tags: a packet of
    // those alone, rebuilt from each prepared form as the capture thread does.
    const PacketProcessorStrategy& router = *m_dispatch->router;
    DSSL_Pkt packet;
    PktReset(&packet);
    for (PreparedRecord* record = begin; record != end;
         records += record->next, frames += record->frame_length, ++record) {
        if (record->result != 1 && record->result != PREPARED_DATAGRAM) continue;
        headersOf(*record, record->frame_length != 0 ? frames + sizeof(PreparedDatagram) : records + 16,
                  packet);
        packet.pkt_flags = 0;
        record->session_hash = DSSLPktKeepSessionHash(&packet);
        record->route = router.getPacketHashCode(&packet);
    }
}

void PcapNetworkDevice::prepareRecord(const pcap_pkthdr& header, const unsigned char* data,
                                      PreparedRecord& out, std::vector<unsigned char>& frames) {
    out.sec = header.ts.tv_sec;
    out.usec = header.ts.tv_usec;
    out.caplen = header.caplen;
    out.len = header.len;
    if (!m_source->accepts(&header, data)) {
        out.result = PREPARED_FILTERED;
        return;
    }
    DSSL_Pkt packet;
    // Counts and logs a time out of range itself, as on the capture thread.
    const int result = decodeFrame(&packet, &header, data);
    if (result == FRAGMENT) {
        prepareFragment(packet, out, frames);
        return;
    }
    if (result != 1) {
        out.result = result == 0 ? 0 : PREPARED_DECODE;
        return;
    }
    // A frame within the record (VXLAN's inner one) or a header past the
    // offsets' reach is left to the capture thread.
    if (packet.frame != data || packet.captured_length != header.caplen || packet.vxlan_id != 0) {
        out.result = PREPARED_DECODE;
        return;
    }
    out.result = prepareForm(packet, out) ? 1 : PREPARED_DECODE;
}

void PcapNetworkDevice::prepareFragment(DSSL_Pkt& packet, PreparedRecord& out,
                                        std::vector<unsigned char>& frames) {
    // The reassembler is this thread's while the file's records are prepared.
    if (reassemble(&packet) != 2) {
        out.result = 0;
        return;
    }
    const PreparedDatagram datagram{packet.vxlan_id, packet.fragment_count, 0};
    // Room for a chunk's worth at once: grown by doubling, each chunk's
    // frames would leave their smaller copies behind.
    if (frames.capacity() == 0) frames.reserve(PcapFileReader::CHUNK_BYTES);
    const auto* info = reinterpret_cast<const unsigned char*>(&datagram);
    frames.insert(frames.end(), info, info + sizeof datagram);
    frames.insert(frames.end(), packet.frame, packet.frame + packet.captured_length);
    // A datagram's headers lie in its first bytes, well within the offsets' reach.
    prepareForm(packet, out);
    out.frame_length = static_cast<std::uint32_t>(sizeof datagram + packet.captured_length);
    out.result = PREPARED_DATAGRAM;
    m_reassembler->eraseBuffer(IPReassembler::getFragmentHashCode(packet));
}

void PcapNetworkDevice::handOverPrepared(PacketDispatcher& dispatcher, const PreparedRecord& record,
                                         const unsigned char* data) {
    // The cursor's prepared forms lie in a row: the next one's route is read
    // now, so that its place in the dispatcher's table is fetched while this
    // packet is handed on.
    if (m_in_place->cursor().hasPrepared())
        if (const void* slot = dispatcher.routeSlot((&record + 1)->route)) __builtin_prefetch(slot);
    pcap_pkthdr header;
    header.ts.tv_sec = static_cast<time_t>(record.sec);
    header.ts.tv_usec = static_cast<suseconds_t>(record.usec);
    header.caplen = record.caplen;
    header.len = record.len;
    countRecord(&header);
    if (record.result != 1 && record.result != PREPARED_DATAGRAM) return;
    DSSL_Pkt packet;
    PktReset(&packet);
    std::uint32_t captured = record.caplen;
    if (record.result == PREPARED_DATAGRAM) {
        PreparedDatagram datagram;
        std::memcpy(&datagram, data, sizeof datagram);
        packet.vxlan_id = datagram.vxlan_id;
        packet.fragment_count = datagram.fragment_count;
        data += sizeof datagram;
        captured = record.frame_length - static_cast<std::uint32_t>(sizeof datagram);
    }
    packet.frame = const_cast<std::uint8_t*>(data);
    packet.capture_time = header.ts;
    packet.captured_length = captured;
    packet.wire_length = record.len;
    packet.link_type = record.link_type;
    headersOf(record, data, packet);
    packet.payload_length = record.payload_length;
    packet.pkt_flags = PKT_FLAG_SESSION_HASH;
    packet.session_hash = record.session_hash;
    packet.source_name = m_source_name;
    packet.source_id = this;
    // A datagram is copied out now rather than held in place: the chunk's
    // frames are then free for the chunks cut next once it is given back.
    ChunkCursor* const records = record.result == PREPARED_DATAGRAM ? nullptr : &m_in_place->cursor();
    if (!dispatcher.dispatchRouted(&packet, record.route, records, m_stop_requested))
        m_queue_drops.fetch_add(1, std::memory_order_relaxed);
}

int PcapNetworkDevice::decodeFrame(DSSL_Pkt* packet, const pcap_pkthdr* header, const unsigned char* data) {
    constexpr std::int64_t FIRST_SECOND = -17'987'443'200;  // 1400-01-01
    constexpr std::int64_t LAST_SECOND = 253'402'300'799;   // 9999-12-31T23:59:59
    if (header->ts.tv_sec < FIRST_SECOND || header->ts.tv_sec > LAST_SECOND || header->ts.tv_usec < 0 ||
        header->ts.tv_usec >= 1'000'000) {
        const std::uint64_t skipped = m_bad_time_packets.fetch_add(1, std::memory_order_relaxed);
        if (skipped % 100000 == 0)
            LOG4CPLUS_WARN(m_logger, "Skipped packets whose time lies outside the years 1400 to 9999 ("
                                         << skipped + 1 << " so far)");
        return 0;
    }

    PktReset(packet);
    packet->capture_time = header->ts;
    packet->captured_length = header->caplen;
    packet->wire_length = header->len;
    packet->source_name = m_source_name;
    // One clock for the device, whose files follow one another in time.
    packet->source_id = this;
    auto* frame = const_cast<u_char*>(data);
    const DsslPktBuilder& builder = m_strategy.getPacketBuilder();
    if (builder.decodeEthPacket(packet, static_cast<uint8_t>(m_link_type), frame, header->caplen)) return 1;
    if (m_reassemble_ip && m_reassembler && packet->ip_hdr != nullptr && IPReassembler::isFragmented(*packet))
        return FRAGMENT;
    return 0;
}

int PcapNetworkDevice::reassemble(DSSL_Pkt* packet) {
    if (m_reassembler->reassembleDatagram(*packet, m_link_header_length) == nullptr) return 0;
    packet->eth_hdr = m_link_type == DLT_EN10MB ? packet->frame : nullptr;
    const DsslPktBuilder& builder = m_strategy.getPacketBuilder();
    if (builder.decodeIPPacket(packet, packet->frame + m_link_header_length,
                               packet->captured_length - m_link_header_length))
        return 2;
    m_reassembler->eraseBuffer(IPReassembler::getFragmentHashCode(*packet));
    LOG4CPLUS_WARN(m_logger, "reassembleDatagram: Failed to decode after ip fragment reassembly");
    return 0;
}

void PcapNetworkDevice::handOver(PacketDispatcher& dispatcher, DSSL_Pkt* packet, int result,
                                 ChunkCursor* records) {
    struct EraseDatagram {
        PcapNetworkDevice& device;
        DSSL_Pkt* packet;
        int result;
        ~EraseDatagram() {
            if (result == 2 && device.m_reassembler)
                device.m_reassembler->eraseBuffer(IPReassembler::getFragmentHashCode(*packet));
        }
    } erase{*this, packet, result};

    if (m_window.size() != 0 && m_window.seenOrAdd(*packet)) return;
    // Kept in the packet: its processor looks its session up by the same hash.
    DSSLPktKeepSessionHash(packet);
    if (!dispatcher.dispatch(packet, result == 1 ? records : nullptr, m_stop_requested))
        m_queue_drops.fetch_add(1, std::memory_order_relaxed);
}

void PcapNetworkDevice::pace(PacketDispatcher& dispatcher) {
    if (!m_offline || m_bits_per_second == 0) return;
    if (m_window_bytes.load(std::memory_order_relaxed) * 8 >= m_bits_per_second) {
        dispatcher.flush();
        pcapcapture::sleepUs(100000);
        m_clock_countdown = 0;
    }
}

// ---------------------------------------------------------------- reading crew

unsigned PcapNetworkDevice::readersFor(std::size_t processors) {
    // Measured on the capture benchmark (flow, HTTP and DNS events, 15
    // cores): with 8 processors two readers took 0.92 of one's time on the
    // benchmark's capture but 1.04-1.07 on its dense variant, the
    // processors setting the pace; with 12, 0.89-0.94 and 0.94-0.97, one
    // reader then being the limit. A second reader costs 3-8 % more CPU
    // and holds more blocks in flight.
    if (processors <= 11) return 1;
    if (processors <= 24) return 2;
    return 3;
}

unsigned PcapNetworkDevice::crewWidth(const PacketDispatcher& dispatcher) const {
    // The duplicate window must see the packets in file order; a paced
    // replay slower than CREW_BITS_PER_SECOND, one reader keeps up with, and
    // it keeps the per-frame pacing.
    if (!m_offline || m_in_place == nullptr || m_window.size() != 0) return 1;
    if (m_bits_per_second != 0 && m_bits_per_second < CREW_BITS_PER_SECOND) return 1;
    return readersFor(dispatcher.processorCount());
}

// One reading thread of a crew: decodes its chunk into batches it holds,
// and at the chunk's turn hands them on and does the chunk's share of the
// device's counting, metering and pacing.
class PcapNetworkDevice::CrewMember final : public ReadingCrew::Member {
public:
    // `shared`: the capture thread's dispatcher (member 0); null for the
    // others, which have their own.
    CrewMember(PcapNetworkDevice& device, PacketDispatcher* shared)
        : m_device(device),
          m_own(shared != nullptr ? nullptr : std::make_unique<PacketDispatcher>(device.m_dispatch, true)),
          m_dispatcher(shared != nullptr ? *shared : *m_own) {
        m_dispatcher.holdBatches(true);
    }
    ~CrewMember() override { m_dispatcher.holdBatches(false); }
    CrewMember(const CrewMember&) = delete;
    CrewMember& operator=(const CrewMember&) = delete;

    void decode(ChunkCursor& cursor) override {
        PcapNetworkDevice& device = m_device;
        pcap_pkthdr* header = nullptr;
        const unsigned char* data = nullptr;
        m_fragments.clear();
        m_marks.clear();
        while (cursor.next(header, data) == 1) {
            if (!device.m_source->accepts(header, data)) continue;
            ++m_records;
            m_bytes += header->caplen;
            if (device.m_systime) gettimeofday(&header->ts, nullptr);
            const int result = device.decodeFrame(&m_packet, header, data);
            if (result == 1) {
                device.handOver(m_dispatcher, &m_packet, result, &cursor);
            } else if (result == FRAGMENT) {
                // The reassembler takes the file's fragments in file order,
                // at the chunk's turn; a datagram they complete goes where
                // its last fragment lies among the processor's packets.
                m_fragments.push_back({*header, data});
                const std::size_t at = m_marks.size();
                m_marks.resize(at + m_dispatcher.processorCount());
                m_dispatcher.heldMarks(&m_marks[at]);
            }
        }
    }

    void handOver(ChunkCursor&) override {
        PcapNetworkDevice& device = m_device;
        const std::size_t processors = m_dispatcher.processorCount();
        for (std::size_t i = 0; i < m_fragments.size(); ++i) {
            const Fragment& f = m_fragments[i];
            if (device.decodeFrame(&m_packet, &f.header, f.data) != FRAGMENT) continue;
            if (device.reassemble(&m_packet) != 2) continue;
            struct EraseDatagram {
                IPReassembler& reassembler;
                DSSL_Pkt& packet;
                ~EraseDatagram() { reassembler.eraseBuffer(IPReassembler::getFragmentHashCode(packet)); }
            } erase{*device.m_reassembler, m_packet};
            DSSLPktKeepSessionHash(&m_packet);
            if (!m_dispatcher.dispatchAmongHeld(&m_packet, &m_marks[i * processors]))
                device.m_queue_drops.fetch_add(1, std::memory_order_relaxed);
        }
        m_fragments.clear();
        m_marks.clear();
        m_dispatcher.flushWaiting(device.m_stop_requested);
        device.m_captured.store(device.m_captured.load(std::memory_order_relaxed) + m_records,
                                std::memory_order_relaxed);
        timeval clock{};
        if (device.m_systime) {
            gettimeofday(&clock, nullptr);
        } else {
            device.m_clock_countdown = 0;
            clock = device.coarseClock();
        }
        device.meter(m_bytes, clock);
        m_records = m_bytes = 0;
        device.pace(m_dispatcher);
    }

    void discard() override {
        m_dispatcher.drop();
        m_records = m_bytes = 0;
        m_fragments.clear();
        m_marks.clear();
    }

private:
    PcapNetworkDevice& m_device;
    struct Fragment {
        pcap_pkthdr header;
        const unsigned char* data;  // in the chunk, held until its turn is over
    };
    std::unique_ptr<PacketDispatcher> m_own;
    PacketDispatcher& m_dispatcher;
    DSSL_Pkt m_packet{};
    std::uint64_t m_records = 0;  // of the chunk, past the filter
    std::uint64_t m_bytes = 0;
    std::vector<Fragment> m_fragments;   // the chunk's IPv4 fragments, in order
    std::vector<std::uint32_t> m_marks;  // per fragment, the held marks of every processor
};

int PcapNetworkDevice::readWithCrew(PacketDispatcher& dispatcher, unsigned width, std::string& reason) {
    ReadingCrew crew(*m_in_place, m_stop_requested);
    const int status = crew.run(width, [&](unsigned index) {
        return std::make_unique<CrewMember>(*this, index == 0 ? &dispatcher : nullptr);
    });
    m_clock_countdown = 0;
    reason = crew.error();
    return status;
}

// ---------------------------------------------------------------- directory ingestion

void PcapNetworkDevice::handlePcapFileError() {
    const std::string name = getName();
    LOG4CPLUS_ERROR(m_logger, "Ingestion of " << name << " failed.");
    destroy();
    m_directory->fileFailed(name);
    setName("");
}

// ---------------------------------------------------------------- strategy

PcapNetworkCaptureStrategy::~PcapNetworkCaptureStrategy() { m_devices.clear(); }

void PcapNetworkCaptureStrategy::setConfig(const Vocabulary& vocabulary, xmlNode* first) {
    NetworkCaptureStrategy::setConfig(vocabulary, first);
    m_last_error_code = 0;
    m_devices.clear();
    m_thread_counts.clear();
    m_groups_whole.clear();
    for (xmlNode* capture = ConfigManager::findConfigNodeByName(CAPTURE_ELEMENT_NAME, first);
         capture != nullptr;
         capture = ConfigManager::findConfigNodeByName(CAPTURE_ELEMENT_NAME, capture->next)) {
        xmlNode* options = capture->children;
        std::string filter, text, interface;
        ConfigManager::getConfigOption("Filter", filter, options);
        const bool reassemble =
            !(ConfigManager::getConfigOption("ReassembleIP", text, options) && text == "false");
        std::uint32_t threads = 1;
        const bool threads_set = readCaptureThreads(options, threads);
        if (ConfigManager::getConfigOption("Interface", interface, options)) {
            const auto flag = [&](const char* name) {
                std::string value;
                return ConfigManager::getConfigOption(name, value, options) && value == "true";
            };
            const bool offline = flag("Offline"), repeat = flag("Repeat"), systime = flag("SysTime");
            std::uint64_t bits = 0;
            if (ConfigManager::getConfigOption(BITS_PER_SECOND_ELEMENT_NAME, text, options))
                bits = pcapcapture::parseUnsigned64(text);
            std::string after;
            ConfigManager::getConfigOption("AfterIngest", after, options);
            if (offline && threads_set)
                LOG4CPLUS_INFO(m_logger,
                               CAPTURE_THREADS_ELEMENT_NAME
                                   << " is for live interfaces only; a file or directory is read by "
                                      "one thread: "
                                   << interface);
            addSource(offline ? 1 : threads, [&](PcapNetworkDevice& device) {
                device.setConfig(interface, filter, offline, repeat, systime, bits, reassemble, after);
            });
            continue;
        }
        std::string expression;
        if (!ConfigManager::getConfigOption("InterfaceRegex", expression, options))
            LOG4CPLUS_INFO(m_logger,
                           "No InterfaceRegex specified. Marrowfin will try to capture network data "
                           "from all available interfaces ");
        pcap_if* devices = nullptr;
        std::string error;
        std::unique_ptr<pcap_if, void (*)(pcap_if*)> guard(nullptr, pcap_freealldevs);
        int code = getAllCaptureDevices(devices, error);
        guard.reset(devices);
        m_last_error_code = code;
        std::vector<pcap_if> selected;
        if (code == 0) {
            try {
                code = getRegexMatchingDevices(devices, expression, selected);
            } catch (...) {
                m_last_error_code = -2;
                throw;
            }
            m_last_error_code = code;
        }
        if (code == -2)
            LOG4CPLUS_ERROR(m_logger, "No capture devices found (" << error << "): " << expression);
        else if (code == -1)
            LOG4CPLUS_ERROR(m_logger,
                            "No capture devices found (must be root/Administrator): " << expression);
        for (const pcap_if& d : selected)
            addSource(threads, [&](PcapNetworkDevice& device) {
                device.setConfig(d.name, filter, false, false, false, 0, reassemble, "");
            });
    }
}

void PcapNetworkCaptureStrategy::addSource(std::uint32_t threads,
                                           const std::function<void(PcapNetworkDevice&)>& configure) {
    // All configured before any is kept: a failure keeps none of them.
    std::vector<std::shared_ptr<PcapNetworkDevice>> devices;
    const int group = threads > 1 ? pcapcapture::nextFanoutGroup() : -1;
    auto whole = threads > 1 ? std::make_shared<std::atomic<bool>>(false) : nullptr;
    for (std::uint32_t i = 0; i < threads; ++i) {
        auto device = std::make_shared<PcapNetworkDevice>(*this, m_reactor);
        configure(*device);
        device->setFanoutGroup(group, whole);
        devices.push_back(std::move(device));
    }
    m_devices.insert(m_devices.end(), devices.begin(), devices.end());
    m_thread_counts.push_back(threads);
    m_groups_whole.push_back(std::move(whole));
}

int PcapNetworkCaptureStrategy::getAllCaptureDevices(pcap_if*& devices, std::string& error) {
    devices = nullptr;
    dozi::admin_rights rights(false);
    char buffer[PCAP_ERRBUF_SIZE] = {};
    if (pcap_findalldevs(&devices, buffer) == -1) {
        error = buffer;
        return -2;
    }
    return devices == nullptr ? -1 : 0;
}

int PcapNetworkCaptureStrategy::getRegexMatchingDevices(const pcap_if* devices, const std::string& expression,
                                                        std::vector<pcap_if>& selected) {
    if (!expression.empty()) {
        SnifferReactor::getMatchingDevices(expression, devices, selected);
    } else {
        for (const pcap_if* d = devices; d != nullptr; d = d->next)
            if (!SnifferReactor::isExcludedInterface(*d)) selected.push_back(*d);
    }
    return selected.empty() ? -2 : 0;
}

void PcapNetworkCaptureStrategy::startCaptures() {
    if (m_devices.empty()) {
        LOG4CPLUS_INFO(m_logger, "No network interface is configured for packet capture");
        return;
    }
    m_reactor.setCaptureFinishedFlag(false);
    // One snapshot for every device of the run.
    const PacketProcessorStrategy* processors = m_reactor.getProcessorStrategy();
    auto dispatch = processors != nullptr ? processors->dispatchSettings() : nullptr;
    // One device read by one thread alone feeds the processors: its
    // dispatcher may move route groups (a file's; other dispatchers of
    // the same processors would still place them by hash).
    if (dispatch != nullptr && m_devices.size() == 1 &&
        PcapNetworkDevice::readersFor(dispatch->processors.size()) == 1) {
        auto alone = std::make_shared<DispatchSettings>(*dispatch);
        alone->movable_groups = true;
        dispatch = std::move(alone);
    }
    std::size_t failed = 0, first = 0;
    for (std::size_t source = 0; source < m_thread_counts.size(); ++source) {
        const std::size_t threads = m_thread_counts[source];
        std::atomic<bool>* whole = m_groups_whole[source].get();
        if (whole != nullptr) whole->store(false, std::memory_order_release);
        // Whatever became of its threads, those that run take packets now.
        struct Whole {
            std::atomic<bool>* flag;
            ~Whole() {
                if (flag != nullptr) flag->store(true, std::memory_order_release);
            }
        } whole_at_end{whole};
        std::size_t started = 0;
        for (std::size_t i = 0; i < threads; ++i) {
            PcapNetworkDevice& device = *m_devices[first + i];
            try {
                device.start(dispatch);
                ++started;
            } catch (const PcapFanoutException& e) {
                LOG4CPLUS_ERROR(m_logger, dozi::diagnostic_information(e));
                if (i != 0) continue;  // the group runs without this thread
                // Never several threads that each see every packet: one only.
                LOG4CPLUS_ERROR(m_logger, "The kernel refused to share the packets of "
                                              << device.getName() << " among " << threads
                                              << " capture threads: capturing on it with one thread");
                device.setFanoutGroup(-1, nullptr);
                try {
                    device.start(dispatch);
                    ++started;
                } catch (const dozi::exception& again) {
                    LOG4CPLUS_ERROR(m_logger, dozi::diagnostic_information(again));
                }
                break;
            } catch (const dozi::exception& e) {
                LOG4CPLUS_ERROR(m_logger, dozi::diagnostic_information(e));
                if (i == 0) break;  // its other threads would fail the same way
            }
        }
        if (started == 0) ++failed;
        first += threads;
    }
    if (failed == m_thread_counts.size()) {
        m_last_error_code = -1;
        throw SnifferReactor::CaptureStartException("SnifferReactor was unable to start packet capture" +
                                                    m_reactor.getId());
    }
}

void PcapNetworkCaptureStrategy::stopCaptures() {
    m_reactor.setCaptureFinishedFlag(true);
    for (auto& device : m_devices) device->stop();
}

bool PcapNetworkCaptureStrategy::isCaptureFinished() const {
    for (const auto& device : m_devices)
        if (device->isRunning()) return false;
    return true;
}

std::vector<PcapNetworkCaptureStrategy::SourceStats> PcapNetworkCaptureStrategy::sourceStats() const {
    std::vector<SourceStats> sources;
    sources.reserve(m_thread_counts.size());
    std::size_t first = 0;
    for (const std::size_t threads : m_thread_counts) {
        SourceStats source;
        source.name = m_devices[first]->getName();
        for (std::size_t i = first; i < first + threads; ++i) {
            const PcapNetworkDevice& device = *m_devices[i];
            std::uint64_t total, dropped, if_dropped;
            device.getPcapStats(total, dropped, if_dropped);
            source.running = source.running || device.isRunning();
            source.captured += device.getCapturedPackets();
            source.total += total;
            source.dropped += dropped;
            source.if_dropped += if_dropped;
            source.bits_per_second += device.getBitsPerSecond();
            source.queue_dropped += device.getQueueDrops();
            source.truncated_files += device.getTruncatedFiles();
        }
        sources.push_back(std::move(source));
        first += threads;
    }
    return sources;
}

void PcapNetworkCaptureStrategy::emitStats(YajlGen& gen) const {
    gen.jsonEmit("lastErrorCode", static_cast<long long>(getLastErrorCode()));
    gen.jsonEmit("captures");
    YajlGen::validateStatus(yajl_gen_array_open(gen.get()));
    for (const SourceStats& source : sourceStats()) {
        YajlGen::validateStatus(yajl_gen_map_open(gen.get()));
        gen.jsonEmit("running");
        YajlGen::validateStatus(yajl_gen_bool(gen.get(), source.running ? 1 : 0));
        gen.jsonEmit("interface", source.name);
        gen.jsonEmit("capturedPackets", static_cast<long long>(source.captured));
        gen.jsonEmit("totalPackets", static_cast<long long>(source.total));
        gen.jsonEmit("droppedPackets", static_cast<long long>(source.dropped));
        gen.jsonEmit("ifDroppedPackets", static_cast<long long>(source.if_dropped));
        gen.jsonEmit("bitsPerSecond", static_cast<long long>(source.bits_per_second));
        gen.jsonEmit("truncatedFiles", static_cast<long long>(source.truncated_files));
        // Read by a live capture but dropped at the hand-over: its processor's queue stayed full.
        gen.jsonEmit("queueDroppedPackets", static_cast<long long>(source.queue_dropped));
        YajlGen::validateStatus(yajl_gen_map_close(gen.get()));
    }
    YajlGen::validateStatus(yajl_gen_array_close(gen.get()));
}

void PcapNetworkCaptureStrategy::query(std::ostream& out) {
    const auto line = [&out](const std::string& element, const std::string& value) {
        out << '<' << element << '>' << value << "</" << element << ">\n";
    };
    for (const SourceStats& source : sourceStats()) {
        out << '<' << CAPTURE_ELEMENT_NAME << ">\n";
        // Names come from configuration and the file system: escaped.
        line("Interface", dozi::algorithm::xml_encode(source.name));
        line("Running", source.running ? "true" : "false");
        line(TOTAL_PACKETS_ELEMENT_NAME, std::to_string(source.total));
        line(CAPTURED_PACKETS_ELEMENT_NAME, std::to_string(source.captured));
        line(DROPPED_PACKETS_ELEMENT_NAME, std::to_string(source.dropped));
        line(IF_DROPPED_PACKETS_ELEMENT_NAME, std::to_string(source.if_dropped));
        line(BITS_PER_SECOND_ELEMENT_NAME, std::to_string(source.bits_per_second));
        line("QueueDroppedPackets", std::to_string(source.queue_dropped));
        out << "</" << CAPTURE_ELEMENT_NAME << ">\n";
    }
}

}  // namespace ferrowind
