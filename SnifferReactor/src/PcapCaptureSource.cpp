#include <sniffer/PcapCaptureSource.hpp>

#include <dozi/admin_rights.hpp>

#include <log4cplus/loggingmacros.h>
#include <boost/filesystem.hpp>

#include <linux/if_packet.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <system_error>
#include <thread>

namespace ferrowind {

namespace pcapcapturesource {
void sleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }
}  // namespace pcapcapturesource

// ---------------------------------------------------------------- handle

PcapHandleSource::PcapHandleSource(std::string filter, log4cplus::Logger logger)
    : m_logger(std::move(logger)), m_filter(std::move(filter)) {}

PcapHandleSource::~PcapHandleSource() { PcapHandleSource::close(); }

void PcapHandleSource::adopt(pcap_t* handle, const std::string& name, bool set_filter) {
    {
        std::lock_guard lock(m_handle_mutex);
        m_handle = handle;
    }
    try {
        m_link_type = pcap_datalink(handle);
        if (m_link_type != DLT_EN10MB && m_link_type != DLT_LINUX_SLL && m_link_type != DLT_NULL)
            throw LinkLayerException(name, m_link_type);
        if (!m_filter.empty()) {
            // Always a netmask of 0: broadcast tests in a filter are not supported.
            if (pcap_compile(handle, &m_program, m_filter.c_str(), 1, 0) == -1)
                throw PcapCompileException(m_filter, pcap_geterr(handle));
            m_compiled = true;
            if (set_filter && pcap_setfilter(handle, &m_program) == -1)
                throw PcapCompileException(m_filter, pcap_geterr(handle));
        }
    } catch (...) {
        close();
        throw;
    }
}

void PcapHandleSource::applyFilter() {
    static bpf_insn every_insn = BPF_STMT(BPF_RET | BPF_K, 0x40000);
    static bpf_program every{1, &every_insn};
    std::lock_guard lock(m_handle_mutex);
    if (m_handle == nullptr) return;
    if (pcap_setfilter(m_handle, m_compiled ? &m_program : &every) == -1)
        throw PcapCompileException(m_filter, pcap_geterr(m_handle));
}

void PcapHandleSource::close() {
    std::lock_guard lock(m_handle_mutex);
    if (m_compiled) pcap_freecode(&m_program);
    m_program = bpf_program{};
    m_compiled = false;
    if (m_handle != nullptr) pcap_close(m_handle);
    m_handle = nullptr;
}

void PcapHandleSource::interrupt() {
    std::lock_guard lock(m_handle_mutex);
    if (m_handle != nullptr) pcap_breakloop(m_handle);
}

std::string PcapHandleSource::error() const {
    std::lock_guard lock(m_handle_mutex);
    return m_handle != nullptr ? std::string(pcap_geterr(m_handle)) : std::string();
}

// ---------------------------------------------------------------- live

void PcapLiveSource::open(const std::string& name) {
    close();
    char error[PCAP_ERRBUF_SIZE] = {};
    dozi::admin_rights rights(false);
    pcap_t* handle = pcap_create(name.c_str(), error);
    if (handle == nullptr) throw PcapOpenException("pcap_create", error, name);
    if (pcap_set_snaplen(handle, 65535) != 0)
        LOG4CPLUS_ERROR(m_logger, "Failed to set snapshot length for interface: " << name);
    if (pcap_set_timeout(handle, m_read_timeout_ms) != 0)
        LOG4CPLUS_ERROR(m_logger,
                        "Failed to set capture timeout " << m_read_timeout_ms << " for interface: " << name);
    if (pcap_set_buffer_size(handle, static_cast<int>(m_buffer_bytes)) != 0)
        LOG4CPLUS_ERROR(m_logger, "Failed to set buffer size for interface: " << name);
    if (pcap_set_promisc(handle, 1) != 0)
        LOG4CPLUS_ERROR(m_logger, "Failed to set promiscuous mode for interface: " << name);
    const int status = pcap_activate(handle);
    if (status != 0)
        LOG4CPLUS_INFO(m_logger,
                       "Failed pcap_activate on intf: " << name << ", with return code : " << status);
    // With the kernel's block ring a read waits until the next packet, not
    // for the time-out: on a quiet link the packets already read would
    // wait with this thread for more. Reads do not block, and the wait
    // for a packet is bounded here (next()).
    if (pcap_setnonblock(handle, 1, error) == 0)
        m_poll_fd = pcap_get_selectable_fd(handle);
    else
        LOG4CPLUS_ERROR(m_logger,
                        "Failed to set non-blocking reads for interface: " << name << ": " << error);
    m_waiting_for_group = false;
    if (m_fanout_group >= 0 && status >= 0) joinGroup(handle, name);
    adopt(handle, name, !m_waiting_for_group);
}

void PcapLiveSource::joinGroup(pcap_t* handle, const std::string& name) {
    // The kernel shares the packets out by the number of members: a flow
    // taken before the group is whole would move to another thread midway,
    // and what a handle took before it joined reaches the group too. So a
    // handle takes nothing until every member has joined.
    static bpf_insn none_insn = BPF_STMT(BPF_RET | BPF_K, 0);
    static bpf_program none{1, &none_insn};
    if (m_group_whole != nullptr && pcap_setfilter(handle, &none) == -1) {
        const std::string reason = pcap_geterr(handle);
        pcap_close(handle);
        throw PcapOpenException("pcap_setfilter", reason, name);
    }
    // Flow hash: both directions of a flow reach one member. Defragmented
    // first, so that a datagram's fragments stay together (each member has
    // its own reassembler).
    const int fanout = (m_fanout_group & 0xFFFF) | ((PACKET_FANOUT_HASH | PACKET_FANOUT_FLAG_DEFRAG) << 16);
    if (::setsockopt(pcap_fileno(handle), SOL_PACKET, PACKET_FANOUT, &fanout, sizeof fanout) != 0) {
        const std::string reason = std::system_category().message(errno);
        pcap_close(handle);
        throw PcapFanoutException(reason, name);
    }
    if (m_group_whole == nullptr) return;
    // What the ring took before the filter above is dropped here: a block
    // of the ring reaches the reader when it is full or after the read
    // time-out, so the reading goes on for twice that.
    const auto until =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(2 * m_read_timeout_ms + 1);
    pcap_pkthdr* header = nullptr;
    const unsigned char* data = nullptr;
    while (std::chrono::steady_clock::now() < until) {
        if (pcap_next_ex(handle, &header, &data) == 1) continue;
        pollfd waiting{m_poll_fd, POLLIN, 0};
        if (m_poll_fd >= 0) ::poll(&waiting, 1, 1);
    }
    m_waiting_for_group = true;
}

int PcapLiveSource::next(pcap_pkthdr*& header, const unsigned char*& data) {
    if (m_waiting_for_group) {
        if (!m_group_whole->load(std::memory_order_acquire)) {
            pcapcapturesource::sleepMs(m_read_timeout_ms);
            return 0;
        }
        m_waiting_for_group = false;
        applyFilter();
    }
    int status = pcap_next_ex(m_handle, &header, &data);
    if (status == 0 && m_poll_fd >= 0) {
        pollfd waiting{m_poll_fd, POLLIN, 0};
        if (::poll(&waiting, 1, m_read_timeout_ms) > 0) status = pcap_next_ex(m_handle, &header, &data);
    }
    return status;
}

CaptureSource::Statistics PcapLiveSource::statistics() const {
    std::lock_guard lock(m_handle_mutex);
    if (m_handle == nullptr) return {};
    pcap_stat stats{};
    if (pcap_stats(m_handle, &stats) != 0) return {};
    return {stats.ps_recv, stats.ps_drop, stats.ps_ifdrop};
}

void PcapLiveSource::close() {
    PcapHandleSource::close();
    m_poll_fd = -1;
}

// ---------------------------------------------------------------- file

void PcapFileSource::open(const std::string& name) {
    close();
    char error[PCAP_ERRBUF_SIZE] = {};
    pcap_t* handle = openFile(name, error);
    if (handle == nullptr) {
        LOG4CPLUS_ERROR(m_logger, "Error opening pcap file: " << name);
        throw PcapOpenException("pcap_open", error, name);
    }
    adopt(handle, name);
}

int PcapFileSource::nextRecord(pcap_pkthdr*& header, const unsigned char*& data) {
    for (;;) {
        const int status = m_reader.next(header, data);
        if (status != 1 || passes(header, data)) return status;
    }
}

void PcapFileSource::close() {
    PcapHandleSource::close();
    m_reader.close();
    m_file_buffer.reset();  // after the file that used it is closed
}

std::string PcapFileSource::error() const {
    return m_reader.isOpen() ? m_reader.error() : PcapHandleSource::error();
}

pcap_t* PcapFileSource::openFile(const std::string& name, char* error) {
    // "-" is the standard input, which libpcap opens itself.
    if (name == "-") return pcap_open_offline(name.c_str(), error);
    FILE* file = std::fopen(name.c_str(), "rb");
    if (file == nullptr) return pcap_open_offline(name.c_str(), error);  // for its message
    if (m_reader.open(name)) {
        // libpcap reads the file header (its checks, link type, snapshot
        // length); the records come from the reader.
        pcap_t* handle = pcap_fopen_offline(file, error);
        if (handle == nullptr) {
            std::fclose(file);
            m_reader.close();
            return nullptr;
        }
        m_reader.setSnapshot(static_cast<std::uint32_t>(pcap_snapshot(handle)));
        return handle;
    }
    auto buffer = std::make_unique<char[]>(FILE_BUFFER_SIZE);
    std::setvbuf(file, buffer.get(), _IOFBF, FILE_BUFFER_SIZE);
    pcap_t* handle = pcap_fopen_offline(file, error);
    if (handle == nullptr) {
        std::fclose(file);
        return nullptr;
    }
    m_file_buffer = std::move(buffer);
    return handle;
}

std::string PcapFileSource::unreadableReason(const std::string& path) {
    boost::system::error_code ec;
    const auto status = boost::filesystem::status(path, ec);
    if (ec || !boost::filesystem::exists(status)) return "no such file";
    if (boost::filesystem::is_directory(status)) return "it is a directory";
    char error[PCAP_ERRBUF_SIZE] = {};
    pcap_t* handle = pcap_open_offline(path.c_str(), error);
    if (handle == nullptr) {
        const std::string text = error[0] != '\0' ? std::string(error) : std::string("unknown file format");
        return text == "unknown file format" ? text + " (neither pcap nor pcapng)" : text;
    }
    pcap_close(handle);
    return {};
}

}  // namespace ferrowind
