// libpcap's capture sources: a live interface, and a capture file (classic
// pcap files read by PcapFileReader, pcapng and the standard input by
// libpcap), each filtered by a BPF expression.
#pragma once

#include <sniffer/CaptureSource.hpp>
#include <sniffer/PcapFileReader.hpp>

#include <ferrowind/Exception.hpp>

#include <log4cplus/logger.h>
#include <pcap/pcap.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

namespace ferrowind {

class PcapOpenException : public Exception {
public:
    PcapOpenException(const std::string& operation, const std::string& error, const std::string& device)
        : Exception("SnifferReactor Failed in " + operation + " for device <" + device +
                    ">. Error message: " + error) {}
};
class PcapCompileException : public Exception {
public:
    PcapCompileException(const std::string& filter, const std::string& error)
        : Exception("SnifferReactor pcap filter '" + filter + "' compilation error: " + error) {}
};
class LinkLayerException : public Exception {
public:
    LinkLayerException(const std::string& device, int link)
        : Exception("SnifferReactor unrecognized link layer for device <" + device +
                    ">: " + std::to_string(link)) {}
};

// The kernel would not put a live handle in its packet fan-out group.
class PcapFanoutException : public PcapOpenException {
public:
    PcapFanoutException(const std::string& error, const std::string& device)
        : PcapOpenException("PACKET_FANOUT", error, device) {}
};

// What a libpcap source shares: the handle (guarded against statistics and
// interrupts from other threads while it closes), its link type and filter.
class PcapHandleSource : public CaptureSource {
public:
    PcapHandleSource(std::string filter, log4cplus::Logger logger);
    ~PcapHandleSource() override;
    PcapHandleSource(const PcapHandleSource&) = delete;
    PcapHandleSource& operator=(const PcapHandleSource&) = delete;

    Statistics statistics() const override { return {}; }
    void close() override;
    bool isOpen() const override { return m_handle != nullptr; }
    void interrupt() override;
    std::string error() const override;
    int linkType() const override { return m_link_type; }
    bool accepts(const pcap_pkthdr* header, const unsigned char* data) const override {
        return passes(header, data);
    }

protected:
    // Takes the handle `open` made: the link type must be one read here and
    // the filter must compile; otherwise the handle is closed and this throws.
    // Without `set_filter` the filter is compiled only: applyFilter() sets it.
    void adopt(pcap_t* handle, const std::string& name, bool set_filter = true);
    // Sets the compiled filter (every packet passes without one); throws
    // PcapCompileException when libpcap refuses it.
    void applyFilter();
    // Whether a frame read by other means than the handle passes the filter.
    bool passes(const pcap_pkthdr* header, const unsigned char* data) const {
        return !m_compiled || pcap_offline_filter(&m_program, header, data) != 0;
    }

    log4cplus::Logger m_logger;
    mutable std::mutex m_handle_mutex;
    pcap_t* m_handle = nullptr;

private:
    std::string m_filter;
    bpf_program m_program{};
    bool m_compiled = false;
    int m_link_type = 0;
};

class PcapLiveSource : public PcapHandleSource {
public:
    PcapLiveSource(std::string filter, log4cplus::Logger logger)
        : PcapHandleSource(std::move(filter), std::move(logger)) {}
    // For the next open(): how long next() waits for a frame, and the kernel
    // buffer asked for.
    void setOptions(int read_timeout_ms, std::uint32_t buffer_bytes) {
        m_read_timeout_ms = read_timeout_ms;
        m_buffer_bytes = buffer_bytes;
    }
    // For the next open(): the kernel's fan-out group (by flow hash) the
    // handle joins once active, or -1 for none. open() throws
    // PcapFanoutException when the kernel refuses: a handle outside its
    // group would see every packet the group shares out. The handle takes
    // no packet until `whole` is set: once every member has joined.
    void setFanoutGroup(int group, std::shared_ptr<const std::atomic<bool>> whole) {
        m_fanout_group = group;
        m_group_whole = std::move(whole);
    }

    void open(const std::string& name) override;
    int next(pcap_pkthdr*& header, const unsigned char*& data) override;
    Statistics statistics() const override;
    void close() override;

private:
    // Joins the fan-out group; with a group to wait for, after dropping what
    // the handle took before.
    void joinGroup(pcap_t* handle, const std::string& name);

    int m_read_timeout_ms = 1;
    std::uint32_t m_buffer_bytes = 33554432;
    int m_fanout_group = -1;
    std::shared_ptr<const std::atomic<bool>> m_group_whole;
    bool m_waiting_for_group = false;  // reads wait until m_group_whole is set
    int m_poll_fd = -1;                // the handle's descriptor to wait on
};

class PcapFileSource : public PcapHandleSource {
public:
    PcapFileSource(std::string filter, log4cplus::Logger logger)
        : PcapHandleSource(std::move(filter), std::move(logger)) {}
    // The handle's stdio buffer outlives the handle.
    ~PcapFileSource() override { close(); }

    void open(const std::string& name) override;
    int next(pcap_pkthdr*& header, const unsigned char*& data) override {
        if (!m_reader.isOpen()) return pcap_next_ex(m_handle, &header, &data);
        return nextRecord(header, data);
    }
    void close() override;
    std::string error() const override;
    PcapFileReader* inPlaceReader() override { return m_reader.isOpen() ? &m_reader : nullptr; }

    // Why a capture file cannot be read (a directory, empty, neither pcap nor
    // pcapng, a partial header: libpcap's own words); empty when it can.
    static std::string unreadableReason(const std::string& path);

    static constexpr std::size_t FILE_BUFFER_SIZE = 1 << 20;

private:
    int nextRecord(pcap_pkthdr*& header, const unsigned char*& data);
    // Opens a capture file for libpcap, with a large read buffer or the own reader.
    pcap_t* openFile(const std::string& name, char* error);

    // Reads a classic pcap file in libpcap's place (the handle stays open for
    // its link type and filter).
    PcapFileReader m_reader;
    // The stdio buffer of an open file: large, so reading takes few system calls.
    std::unique_ptr<char[]> m_file_buffer;
};

}  // namespace ferrowind
