#include <sniffer/PcapFileReader.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace ferrowind {

bool PcapFileReader::open(const std::string& name) {
    close();
    const int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    unsigned char header[24];
    std::size_t got = 0;
    while (got < sizeof header) {
        const ssize_t n = ::read(fd, header + got, sizeof header - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    std::uint32_t magic = 0;
    std::uint16_t major = 0, minor = 0;
    std::memcpy(&magic, header, 4);
    std::memcpy(&major, header + 4, 2);
    std::memcpy(&minor, header + 6, 2);
    const bool swapped = magic == 0xd4c3b2a1 || magic == 0x4d3cb2a1;
    if (swapped) {
        magic = __builtin_bswap32(magic);
        major = __builtin_bswap16(major);
        minor = __builtin_bswap16(minor);
    }
    if (got != sizeof header || (magic != 0xa1b2c3d4 && magic != 0xa1b23c4d) || major != 2 || minor != 4) {
        ::close(fd);
        return false;
    }
    (void)posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    m_fd = fd;
    m_swapped = swapped;
    m_nanoseconds = magic == 0xa1b23c4d;
    m_snapshot = UINT32_MAX;
    for (auto& slot : m_slots) {
        // Not cleared: each page is first written by the read into it, on
        // the reading thread rather than here before the capture starts.
        if (slot.chunk == nullptr) slot.chunk = new FrameChunk(PREFIX + CHUNK);
        slot.length = 0;
        slot.full = slot.last = slot.failed = false;
    }
    m_data = nullptr;
    m_begin = m_end = 0;
    m_has_current = m_last = m_failed = false;
    m_held = 0;
    m_stop_reading = false;
    m_reading = std::thread([this] { readAhead(); });
    return true;
}

void PcapFileReader::close() {
    if (m_reading.joinable()) {
        {
            std::lock_guard lock(m_slot_mutex);
            m_stop_reading = true;
        }
        m_slot_freed.notify_all();
        m_reading.join();
    }
    if (m_fd >= 0) ::close(m_fd);
    m_fd = -1;
    leaveCurrent();
    // A chunk with packets still in it goes to them.
    for (auto& slot : m_slots) {
        if (slot.chunk == nullptr || slot.chunk->unused()) continue;
        FrameChunk::release(slot.chunk, 1);
        slot.chunk = nullptr;
    }
}

PcapFileReader::~PcapFileReader() {
    close();
    for (auto& slot : m_slots)
        if (slot.chunk != nullptr) FrameChunk::release(slot.chunk, 1);
}

void PcapFileReader::leaveCurrent() {
    if (!m_has_current) return;
    m_slots[m_current].chunk->stopReading(m_held);
    m_held = 0;
    m_has_current = false;
}

void PcapFileReader::readAhead() {
    for (std::size_t i = 0;; i = (i + 1) % SLOTS) {
        Slot& slot = m_slots[i];
        {
            std::unique_lock lock(m_slot_mutex);
            m_slot_freed.wait(lock, [&] { return m_stop_reading || !slot.full; });
            if (m_stop_reading) return;
        }
        // Packets copy their frames out of the chunk one after another:
        // looking every so often costs them nothing.
        for (std::uint32_t pause_us = 20; !slot.chunk->unused();
             pause_us = std::min<std::uint32_t>(pause_us * 2, 5000)) {
            {
                std::lock_guard lock(m_slot_mutex);
                if (m_stop_reading) return;
            }
            std::this_thread::sleep_for(std::chrono::microseconds(pause_us));
        }
        std::size_t got = 0;
        bool last = false, failed = false;
        while (got < CHUNK) {
            const ssize_t n = ::read(m_fd, slot.chunk->data.get() + PREFIX + got, CHUNK - got);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                last = true;
                failed = n < 0;
                break;
            }
            got += static_cast<std::size_t>(n);
        }
        {
            std::lock_guard lock(m_slot_mutex);
            slot.length = got;
            slot.last = last;
            slot.failed = failed;
            slot.full = true;
        }
        m_slot_filled.notify_one();
        if (last) return;
    }
}

int PcapFileReader::advance() {
    if (m_last) return 0;
    const std::size_t next = m_has_current ? (m_current + 1) % SLOTS : 0;
    Slot& slot = m_slots[next];
    {
        std::unique_lock lock(m_slot_mutex);
        if (!m_slot_filled.wait_for(lock, FILL_WAIT, [&] { return slot.full; })) return NOT_READY;
    }
    slot.chunk->startReading();
    const std::size_t left = m_end - m_begin;
    unsigned char* base = slot.chunk->data.get() + PREFIX - left;
    if (left != 0) std::memcpy(base, m_data + m_begin, left);
    if (m_has_current) {
        const std::size_t previous = m_current;
        leaveCurrent();
        {
            std::lock_guard lock(m_slot_mutex);
            m_slots[previous].full = false;
        }
        m_slot_freed.notify_one();
    }
    m_current = next;
    m_has_current = true;
    m_data = base;
    m_begin = 0;
    m_end = left + slot.length;
    m_last = slot.last;
    m_failed = slot.failed;
    return 1;
}

int PcapFileReader::fill(std::size_t need) {
    while (m_end - m_begin < need)
        if (const int moved = advance(); moved != 1) return moved;
    return 1;
}

int PcapFileReader::next(pcap_pkthdr*& header, const unsigned char*& data) {
    if (m_fd < 0) return -1;
    // In tcpdump's words, for a file that ends in the middle of a record.
    const auto cut = [this](const char* what, std::size_t wanted, std::size_t got) {
        m_error = m_failed ? std::string("error reading dump file")
                           : "truncated dump file; tried to read " + std::to_string(wanted) + " " + what +
                                 " bytes, only got " + std::to_string(got);
        return -1;
    };
    // The end of the file between records is its end; a read error is not.
    const int head = fill(16);
    if (head == NOT_READY) return 0;
    if (head == 0) return m_end == m_begin && !m_failed ? -2 : cut("header", 16, m_end - m_begin);
    std::uint32_t field[4];
    std::memcpy(field, m_data + m_begin, sizeof field);
    if (m_swapped)
        for (auto& f : field) f = __builtin_bswap32(f);
    const std::uint32_t caplen = field[2];
    if (caplen > MAX_RECORD) {
        m_error = "invalid packet capture length " + std::to_string(caplen) + ", bigger than maximum of " +
                  std::to_string(MAX_RECORD);
        return -1;
    }
    const int whole = fill(16 + static_cast<std::size_t>(caplen));
    if (whole == NOT_READY) return 0;
    if (whole == 0) return cut("captured", caplen, m_end - m_begin - 16);
    // As libpcap reads them: signed in the machine's byte order (a time
    // before 1970 stays one), unsigned in the other (one after 2038 does).
    if (m_swapped) {
        m_header.ts.tv_sec = static_cast<time_t>(field[0]);
        m_header.ts.tv_usec = static_cast<suseconds_t>(m_nanoseconds ? field[1] / 1000 : field[1]);
    } else {
        m_header.ts.tv_sec = static_cast<time_t>(static_cast<std::int32_t>(field[0]));
        const std::int32_t fraction = static_cast<std::int32_t>(field[1]);
        m_header.ts.tv_usec = static_cast<suseconds_t>(m_nanoseconds ? fraction / 1000 : fraction);
    }
    // A record longer than the file's snapshot length is cut to it, as libpcap does.
    m_header.caplen = std::min(caplen, m_snapshot);
    m_header.len = field[3];
    header = &m_header;
    data = m_data + m_begin + 16;
    m_begin += 16 + static_cast<std::size_t>(caplen);
    // The next record's header and the frame headers decoded after it were
    // written by the read-ahead thread's core: asked for now, they arrive
    // while this record is decoded and handed on.
    __builtin_prefetch(m_data + m_begin);
    __builtin_prefetch(m_data + m_begin + 64);
    return 1;
}

}  // namespace ferrowind
