#include <sniffer/PcapFileReader.hpp>

#include <fcntl.h>
#include <sys/stat.h>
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
    struct stat status {};
    m_regular = ::fstat(fd, &status) == 0 && S_ISREG(status.st_mode);
    m_fd = fd;
    m_swapped = swapped;
    m_nanoseconds = magic == 0xa1b23c4d;
    m_snapshot = UINT32_MAX;
    m_reading_threads = 1;
    for (auto& slot : m_slots) {
        // Not cleared: each page is first written by the read into it, on
        // the reading thread rather than here before the capture starts.
        if (slot.chunk == nullptr) slot.chunk = new FrameChunk(PREFIX + CHUNK);
        slot.begin = slot.end = 0;
        slot.sequence = 0;
        slot.full = slot.taken = slot.last = slot.filling = false;
        slot.error.clear();
        slot.prepared.clear();
        slot.unprepared = false;
    }
    m_cursor = ChunkCursor{};
    m_ended = 0;
    m_error.clear();
    m_next_take = 0;
    m_slot_of.fill(0);
    m_next_claim = 0;
    m_all_taken = false;
    m_stop_reading = false;
    m_started = false;
    m_cut_turn.store(0, std::memory_order_relaxed);
    m_cut_ended.store(false, std::memory_order_relaxed);
    m_carry = nullptr;
    m_carry_length = 0;
    m_unprepared_pending = false;
    m_reading = std::thread([this] { readAhead(); });
    return true;
}

void PcapFileReader::start() {
    unsigned readers = 1;
    {
        std::lock_guard lock(m_slot_mutex);
        if (m_started) return;
        m_started = true;
        if (m_regular) readers = m_reading_threads;
        m_readers = readers;
        while (m_carries.size() < readers)
            m_carries.emplace_back(new unsigned char[PREFIX]);  // pages made present as written
        for (unsigned i = 1; i < readers; ++i) m_more_reading.emplace_back([this, i] { readInTurn(i); });
    }
    m_slot_freed.notify_all();
}

void PcapFileReader::close() {
    if (m_reading.joinable()) {
        {
            std::lock_guard lock(m_slot_mutex);
            m_stop_reading = true;
        }
        m_slot_freed.notify_all();
        m_turn_passed.notify_all();
        m_taken_back.notify_all();
        m_reading.join();
        for (auto& thread : m_more_reading) thread.join();
        m_more_reading.clear();
    }
    if (m_fd >= 0) ::close(m_fd);
    m_fd = -1;
    if (m_cursor.holding()) giveBack(m_cursor);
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

PcapFileReader::Slot* PcapFileReader::claimSlot(std::uint64_t sequence) {
    for (Slot& candidate : m_slots)
        if (!candidate.full && !candidate.filling && candidate.chunk->unused()) {
            candidate.filling = true;
            candidate.sequence = sequence;
            shareFrames(candidate);
            return &candidate;
        }
    return nullptr;
}

PcapFileReader::Slot* PcapFileReader::claimNext(std::uint64_t& sequence) {
    for (std::uint32_t pause_us = 20;; pause_us = std::min<std::uint32_t>(pause_us * 2, 5000)) {
        {
            std::unique_lock lock(m_slot_mutex);
            // As one thread's lead of AHEAD chunks, with one more for each other thread.
            m_slot_freed.wait(lock, [&] {
                if (m_stop_reading || m_cut_ended.load(std::memory_order_relaxed)) return true;
                if (m_next_claim - m_next_take >= AHEAD + m_readers - 1) return false;
                return std::any_of(m_slots.begin(), m_slots.end(),
                                   [](const Slot& s) { return !s.full && !s.filling; });
            });
            if (m_stop_reading || m_cut_ended.load(std::memory_order_relaxed)) return nullptr;
            if (Slot* slot = claimSlot(m_next_claim)) {
                sequence = m_next_claim++;
                return slot;
            }
        }
        // Packets copy their frames out of the chunks one after another:
        // looking every so often costs them nothing.
        std::this_thread::sleep_for(std::chrono::microseconds(pause_us));
    }
}

std::size_t PcapFileReader::readChunk(unsigned char* bytes, std::uint64_t sequence, bool& at_end,
                                      bool& failed) {
    std::size_t got = 0;
    at_end = failed = false;
    const off_t place = static_cast<off_t>(24 + sequence * CHUNK);
    while (got < CHUNK) {
        const ssize_t n = m_readers == 1
                              ? ::read(m_fd, bytes + got, CHUNK - got)
                              : ::pread(m_fd, bytes + got, CHUNK - got, place + static_cast<off_t>(got));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            at_end = true;
            failed = n < 0;
            break;
        }
        got += static_cast<std::size_t>(n);
    }
    return got;
}

void PcapFileReader::publish(Slot& slot) {
    {
        std::lock_guard lock(m_slot_mutex);
        slot.full = true;
        slot.filling = false;
        m_slot_of[slot.sequence % SLOTS] = static_cast<std::uint8_t>(&slot - m_slots.data());
    }
    m_slot_filled.notify_all();
}

void PcapFileReader::readAhead() {
    {
        std::unique_lock lock(m_slot_mutex);
        m_slot_freed.wait(lock, [&] { return m_stop_reading || m_started; });
        if (m_stop_reading) return;
    }
    if (m_readers > 1) return readInTurn(0);
    // The start of the record the last chunk's end cut: it goes in front of the next.
    const unsigned char* carry = nullptr;
    std::size_t carry_length = 0;
    const Slot* unprepared = nullptr;
    for (;;) {
        std::uint64_t sequence = 0;
        Slot* free_slot = claimNext(sequence);
        if (free_slot == nullptr) return;
        Slot& slot = *free_slot;
        unsigned char* bytes = slot.chunk->data.get();
        // The chunk it comes from is not read into before this one is; it
        // may be this very slot, given back meanwhile.
        if (carry_length != 0) std::memmove(bytes + PREFIX - carry_length, carry, carry_length);
        slot.begin = PREFIX - carry_length;
        bool at_end = false, failed = false;
        const std::size_t got = readChunk(bytes + PREFIX, sequence, at_end, failed);
        // The records the last chunk left unprepared are taken by the
        // consumer, in order with the preparer's: this chunk's wait for them.
        if (unprepared != nullptr) {
            std::unique_lock lock(m_slot_mutex);
            m_slot_freed.wait(lock, [&] { return m_stop_reading || !unprepared->full; });
            if (m_stop_reading) return;
        }
        cut(slot, got, at_end, failed);
        unprepared = slot.unprepared ? &slot : nullptr;
        carry = bytes + slot.end;
        carry_length = PREFIX + got - slot.end;
        const bool last = slot.last;
        publish(slot);
        if (last) return;
    }
}

bool PcapFileReader::awaitTurn(std::uint64_t sequence) {
    const auto come = [&] {
        return m_cut_turn.load(std::memory_order_acquire) >= sequence ||
               m_cut_ended.load(std::memory_order_acquire);
    };
    if (come()) return true;
    std::unique_lock lock(m_slot_mutex);
    m_turn_passed.wait(lock, [&] { return m_stop_reading || come(); });
    return !m_stop_reading;
}

void PcapFileReader::passTurn(std::uint64_t next) {
    {
        std::lock_guard lock(m_slot_mutex);
        m_cut_turn.store(next, std::memory_order_release);
    }
    m_turn_passed.notify_all();
}

void PcapFileReader::readInTurn(unsigned index) {
    unsigned char* const own_carry = m_carries[index].get();
    for (;;) {
        std::uint64_t sequence = 0;
        Slot* free_slot = claimNext(sequence);
        if (free_slot == nullptr) return;
        Slot& slot = *free_slot;
        unsigned char* bytes = slot.chunk->data.get();
        // The copies run side by side, the cuts in turn. A copy begins once
        // the cut of the chunk it would wait for has begun, so that it ends
        // about when its own cut may begin: the thread then cuts the bytes it
        // copied at once, from its own cache, rather than sleeping in between.
        bool go_on = (sequence < m_readers - 1 || awaitTurn(sequence - (m_readers - 1))) &&
                     !m_cut_ended.load(std::memory_order_acquire);
        bool at_end = false, failed = false;
        const std::size_t got = go_on ? readChunk(bytes + PREFIX, sequence, at_end, failed) : 0;
        go_on = go_on && awaitTurn(sequence) && !m_cut_ended.load(std::memory_order_acquire);
        if (go_on && m_unprepared_pending) {
            // The taker decodes those records itself, before this chunk's are prepared.
            std::unique_lock lock(m_slot_mutex);
            m_taken_back.wait(lock, [&] { return m_stop_reading || takenBack(m_unprepared_sequence); });
            go_on = !m_stop_reading;
            m_unprepared_pending = false;
        }
        if (!go_on) {
            // A stop, or past the file's records: read for nothing.
            {
                std::lock_guard lock(m_slot_mutex);
                slot.filling = false;
            }
            m_slot_freed.notify_all();
            return;
        }
        if (m_carry_length != 0) std::memcpy(bytes + PREFIX - m_carry_length, m_carry, m_carry_length);
        slot.begin = PREFIX - m_carry_length;
        cut(slot, got, at_end, failed);
        const bool last = slot.last;
        // Damage leaves more than a record after the cut: nothing goes on then.
        m_carry_length = last ? 0 : PREFIX + got - slot.end;
        if (m_carry_length != 0) std::memcpy(own_carry, bytes + slot.end, m_carry_length);
        m_carry = own_carry;
        if (slot.unprepared) {
            m_unprepared_sequence = sequence;
            m_unprepared_pending = true;
        }
        if (last) {
            std::lock_guard lock(m_slot_mutex);
            m_cut_ended.store(true, std::memory_order_release);
        }
        // Published first: the next cut may wait for its records to be taken.
        publish(slot);
        passTurn(sequence + 1);
        if (last) {
            m_slot_freed.notify_all();  // the others stop looking for chunks
            return;
        }
    }
}

void PcapFileReader::shareFrames(Slot& next) {
    // A chunk given back has had its records handed on, and a datagram's
    // bytes are copied as it is: its frames' room goes to the chunks cut
    // next, so that the room kept is that of the chunks ahead, not of every
    // slot a packet in flight holds.
    for (Slot& slot : m_slots) {
        if (&slot == &next || slot.full || slot.filling || slot.frames.capacity() == 0) continue;
        slot.frames.clear();
        m_spare_frames.push_back(std::move(slot.frames));
        slot.frames = {};
    }
    if (next.frames.capacity() == 0 && !m_spare_frames.empty()) {
        next.frames = std::move(m_spare_frames.back());
        m_spare_frames.pop_back();
    }
}

void PcapFileReader::cut(Slot& slot, std::size_t got, bool at_end, bool failed) {
    const unsigned char* bytes = slot.chunk->data.get();
    const std::size_t end = PREFIX + got;
    std::size_t at = slot.begin;
    slot.error.clear();
    slot.last = at_end;
    slot.prepared.clear();
    slot.unprepared = false;
    slot.frames.clear();
    pcap_pkthdr header{};
    while (end - at >= 16) {
        std::uint32_t caplen;
        std::memcpy(&caplen, bytes + at + 8, sizeof caplen);
        if (m_swapped) caplen = __builtin_bswap32(caplen);
        if (caplen > MAX_RECORD) {
            slot.error = "invalid packet capture length " + std::to_string(caplen) +
                         ", bigger than maximum of " + std::to_string(MAX_RECORD);
            slot.last = true;
            break;
        }
        if (end - at < 16 + static_cast<std::size_t>(caplen)) break;
        // Each record is prepared once or not at all: a preparer may count and log.
        if (m_preparer && slot.prepared.size() < MAX_PREPARED) {
            readRecordHeader(bytes + at, m_swapped, m_nanoseconds, m_snapshot, header);
            PreparedRecord& record = slot.prepared.emplace_back();
            record.next = 16 + caplen;
            m_preparer(header, bytes + at + 16, record, slot.frames);
        } else if (m_preparer) {
            slot.unprepared = true;
        }
        at += 16 + static_cast<std::size_t>(caplen);
    }
    slot.end = at;
    // The end of the file between records is its end; a read error is not.
    if (!at_end || !slot.error.empty()) return;
    const std::size_t left = end - at;
    if (failed) {
        slot.error = "error reading dump file";
    } else if (left != 0) {
        // In tcpdump's words, for a file that ends in the middle of a record.
        std::uint32_t caplen = 0;
        if (left >= 16) {
            std::memcpy(&caplen, bytes + at + 8, sizeof caplen);
            if (m_swapped) caplen = __builtin_bswap32(caplen);
        }
        slot.error =
            left < 16 ? "truncated dump file; tried to read 16 header bytes, only got " + std::to_string(left)
                      : "truncated dump file; tried to read " + std::to_string(caplen) +
                            " captured bytes, only got " + std::to_string(left - 16);
    }
}

int PcapFileReader::take(ChunkCursor& cursor, std::chrono::microseconds wait) {
    std::size_t index = 0;
    bool ended = false;
    {
        std::unique_lock lock(m_slot_mutex);
        if (!m_started) {
            lock.unlock();
            start();
            lock.lock();
        }
        // Another thread may take the chunk waited for: the next one is waited for then.
        const auto ready = [&] {
            const Slot& slot = m_slots[m_slot_of[m_next_take % SLOTS]];
            return m_all_taken || (slot.full && !slot.taken && slot.sequence == m_next_take);
        };
        if (!m_slot_filled.wait_for(lock, wait, ready)) return 0;
        if (m_all_taken) return -2;
        index = m_slot_of[m_next_take % SLOTS];
        Slot& slot = m_slots[index];
        slot.taken = true;
        ++m_next_take;
        if (slot.last) m_all_taken = ended = true;
    }
    // Others waiting learn that there is nothing more; the reader may read
    // one more ahead.
    if (ended) m_slot_filled.notify_all();
    m_slot_freed.notify_one();
    Slot& slot = m_slots[index];
    slot.chunk->startReading();
    const unsigned char* bytes = slot.chunk->data.get();
    cursor.m_chunk = slot.chunk;
    cursor.m_slot = index;
    cursor.m_sequence = slot.sequence;
    cursor.m_begin = cursor.m_next = bytes + slot.begin;
    cursor.m_end = bytes + slot.end;
    cursor.m_error = &slot.error;
    cursor.m_prepared = slot.prepared.data();
    cursor.m_prepared_end = slot.prepared.data() + slot.prepared.size();
    cursor.m_frames = slot.frames.data();
    cursor.m_held = 0;
    cursor.m_swapped = m_swapped;
    cursor.m_nanoseconds = m_nanoseconds;
    cursor.m_snapshot = m_snapshot;
    __builtin_prefetch(cursor.m_next);
    __builtin_prefetch(cursor.m_next + 64);
    return 1;
}

void PcapFileReader::giveBack(ChunkCursor& cursor) {
    if (cursor.m_chunk == nullptr) return;
    cursor.m_chunk->stopReading(cursor.m_held);
    {
        std::lock_guard lock(m_slot_mutex);
        Slot& slot = m_slots[cursor.m_slot];
        slot.taken = false;
        slot.full = false;
    }
    m_slot_freed.notify_one();
    if (m_readers > 1) m_taken_back.notify_all();
    cursor.m_chunk = nullptr;
    cursor.m_held = 0;
    cursor.m_begin = cursor.m_next = cursor.m_end = nullptr;
    cursor.m_prepared = cursor.m_prepared_end = nullptr;
    cursor.m_frames = nullptr;
}

int PcapFileReader::next(pcap_pkthdr*& header, const unsigned char*& data, const PreparedRecord** prepared) {
    if (m_fd < 0) return -1;
    if (m_ended != 0) return m_ended;
    for (;;) {
        if (m_cursor.holding()) {
            if (prepared != nullptr && m_cursor.hasPrepared()) {
                if (m_cursor.nextPrepared(*prepared, data) == 1) return 1;
            } else {
                if (prepared != nullptr) *prepared = nullptr;
                if (m_cursor.next(header, data) == 1) return 1;
            }
            if (!m_cursor.error().empty()) {
                // The chunk stays taken: nothing after it is read.
                m_error = m_cursor.error();
                return m_ended = -1;
            }
            giveBack(m_cursor);
        }
        const int taken = take(m_cursor, FILL_WAIT);
        if (taken == 0) return 0;
        if (taken < 0) return m_ended = -2;
    }
}

}  // namespace ferrowind
