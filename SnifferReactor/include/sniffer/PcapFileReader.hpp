// Reads the records of a classic pcap file and hands them out in place, for
// the capture thread of a file source.
#pragma once

#include <sniffer/FrameChunk.hpp>

#include <pcap/pcap.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

namespace ferrowind {

// Reads the records of a classic pcap file and hands them out in place:
// libpcap copies each record a second time, in two locked stdio calls.
// A thread of its own reads the file ahead in 1 MiB chunks, so the copy
// from the kernel is not on the capture thread. Other files go through
// libpcap.
//
// A record can be handed on in place (holdRecord()): its chunk is then
// read into again only once the packet has left it.
class PcapFileReader {
public:
    // False, and nothing open, unless `name` is a classic pcap file
    // (version 2.4, either byte order, micro- or nanosecond times).
    bool open(const std::string& name);
    // The snapshot length libpcap took from the file's header: longer
    // records are cut to it.
    void setSnapshot(std::uint32_t snapshot) { m_snapshot = snapshot; }
    void close();
    bool isOpen() const { return m_fd >= 0; }
    // As pcap_next_ex on a file: 1 a record (valid until the next call),
    // -2 the end, -1 a truncated or impossible record or a read error;
    // 0 the next chunk is not read yet: the caller hands its packets on
    // (their chunks may be all that the reader waits for) and asks again.
    int next(pcap_pkthdr*& header, const unsigned char*& data);
    // Why the last next() gave -1, in libpcap's words.
    const std::string& error() const { return m_error; }
    // Keeps the last record's bytes where they are until the returned
    // chunk is released once (FrameChunk::release).
    FrameChunk* holdRecord() {
        ++m_held;
        return m_slots[m_current].chunk;
    }
    PcapFileReader() = default;
    ~PcapFileReader();
    PcapFileReader(const PcapFileReader&) = delete;
    PcapFileReader& operator=(const PcapFileReader&) = delete;

    // The file is read in chunks of this size.
    static constexpr std::size_t CHUNK_BYTES = std::size_t{1} << 20;
    // libpcap's limit for the link types read here: a larger record is damage.
    static constexpr std::uint32_t MAX_RECORD = 262144;

private:
    static constexpr std::size_t CHUNK = CHUNK_BYTES;
    // Room before each chunk for the start of a record cut by the chunk's
    // beginning: a record header and the largest record.
    static constexpr std::size_t PREFIX = 16 + MAX_RECORD;
    // Packets held in place keep chunks from being read into: enough
    // for every processor's packets in flight.
    static constexpr std::size_t SLOTS = 16;
    // How long the capture thread waits for the next chunk before it
    // hands its packets on.
    static constexpr auto FILL_WAIT = std::chrono::milliseconds(1);
    struct Slot {
        FrameChunk* chunk = nullptr;  // PREFIX, then up to CHUNK bytes of the file
        std::size_t length = 0;
        bool full = false;    // read, not yet given back by the capture thread
        bool last = false;    // the file (or reading it) ended with this chunk
        bool failed = false;  // reading it ended with an error
    };

    // 1 at least `need` bytes from m_begin, 0 the file ended first,
    // NOT_READY (nothing changed) the next chunk is still being read.
    static constexpr int NOT_READY = -1;
    int fill(std::size_t need);
    // Moves to the next chunk, the unread bytes of this one before it.
    int advance();
    // The capture thread is done with the current chunk.
    void leaveCurrent();
    void readAhead();

    int m_fd = -1;
    bool m_swapped = false;
    bool m_nanoseconds = false;
    std::uint32_t m_snapshot = 0;
    const unsigned char* m_data = nullptr;  // the current chunk's bytes
    std::size_t m_begin = 0;
    std::size_t m_end = 0;
    std::size_t m_current = 0;
    bool m_has_current = false;
    std::int64_t m_held = 0;  // records of the current chunk held in place since startReading()
    bool m_last = false;
    bool m_failed = false;  // the last chunk ended with a read error
    pcap_pkthdr m_header{};
    std::string m_error;
    std::array<Slot, SLOTS> m_slots;
    std::mutex m_slot_mutex;
    std::condition_variable m_slot_filled;
    std::condition_variable m_slot_freed;
    bool m_stop_reading = false;  // under m_slot_mutex
    std::thread m_reading;
};

}  // namespace ferrowind
