// Reads the records of a classic pcap file and hands them out in place, for
// the capture thread of a file source (or several reading threads).
#pragma once

#include <sniffer/FrameChunk.hpp>

#include <pcap/pcap.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace ferrowind {

class PcapFileReader;

// What the thread that consumes a record needs of it first, worked out by
// the read-ahead thread while the record is still in its cache (a
// preparer's output): the consumer reads these one after another instead
// of each record's first lines. Offsets are from the record's data (the
// frame's start, its whole length captured); NONE is a header not there.
struct alignas(64) PreparedRecord {
    static constexpr std::uint16_t NONE = 0xFFFF;
    std::int64_t sec = 0;
    std::int64_t usec = 0;
    std::uint32_t caplen = 0;  // as the cursor gives it (cut to the snapshot)
    std::uint32_t len = 0;
    std::uint32_t next = 0;  // bytes from this record's header to the next one's
    std::uint32_t route = 0;
    std::uint32_t session_hash = 0;
    std::uint16_t eth = NONE, arp = NONE, ip = NONE, tcp = NONE, udp = NONE;
    std::uint16_t vlan_ids[5] = {};
    std::uint16_t payload_length = 0;
    std::uint8_t link_type = 0;
    std::uint8_t result = 0;  // the preparer's own verdict
    // Non-zero: the preparer wrote this many bytes for the record into the
    // chunk's frames, after those of the records before it; the cursor then
    // gives them instead of the record's own, valid until the chunk is given
    // back (they are not held in place).
    std::uint32_t frame_length = 0;
};
static_assert(sizeof(PreparedRecord) == 64);

// The header of the record at `at` as libpcap gives it; returns the
// record's own captured length (its bytes in the file after the header).
inline std::uint32_t readRecordHeader(const unsigned char* at, bool swapped, bool nanoseconds,
                                      std::uint32_t snapshot, pcap_pkthdr& header) {
    std::uint32_t field[4];
    __builtin_memcpy(field, at, sizeof field);
    if (swapped)
        for (auto& f : field) f = __builtin_bswap32(f);
    // As libpcap reads them: signed in the machine's byte order (a time
    // before 1970 stays one), unsigned in the other (one after 2038 does).
    if (swapped) {
        header.ts.tv_sec = static_cast<time_t>(field[0]);
        header.ts.tv_usec = static_cast<suseconds_t>(nanoseconds ? field[1] / 1000 : field[1]);
    } else {
        header.ts.tv_sec = static_cast<time_t>(static_cast<std::int32_t>(field[0]));
        const std::int32_t fraction = static_cast<std::int32_t>(field[1]);
        header.ts.tv_usec = static_cast<suseconds_t>(nanoseconds ? fraction / 1000 : fraction);
    }
    const std::uint32_t caplen = field[2];
    // A record longer than the file's snapshot length is cut to it, as libpcap does.
    header.caplen = caplen < snapshot ? caplen : snapshot;
    header.len = field[3];
    return caplen;
}

// Walks the records of one chunk taken from a PcapFileReader (take()), on
// the thread that took it: one cursor per reading thread, one chunk at a
// time. Records it gives stay where they are while the chunk is held.
class ChunkCursor {
public:
    // 1 a record (valid while the chunk is held), 0 the chunk's records are
    // all given: error() then says whether the file's records end in damage
    // here (empty: they go on in the next chunk, or the file ends cleanly).
    int next(pcap_pkthdr*& header, const unsigned char*& data) {
        if (m_next == m_end) return 0;
        if (m_prepared != m_prepared_end) m_frames += (m_prepared++)->frame_length;  // kept in step
        const std::uint32_t caplen = readRecordHeader(m_next, m_swapped, m_nanoseconds, m_snapshot, m_header);
        header = &m_header;
        data = m_next + 16;
        m_next += 16 + static_cast<std::size_t>(caplen);
        // The next record's header and the frame headers decoded after it were
        // written by the read-ahead thread's core: asked for now, they arrive
        // while this record is decoded and handed on.
        __builtin_prefetch(m_next);
        __builtin_prefetch(m_next + 64);
        return 1;
    }
    // The next record was prepared (a chunk cut with a preparer): then
    // nextPrepared() gives it as next() would, with its prepared form and
    // without reading the record itself.
    bool hasPrepared() const { return m_prepared != m_prepared_end; }
    int nextPrepared(const PreparedRecord*& prepared, const unsigned char*& data) {
        if (m_next == m_end || m_prepared == m_prepared_end) return 0;
        prepared = m_prepared++;
        if (prepared->frame_length != 0) {
            data = m_frames;
            m_frames += prepared->frame_length;
        } else {
            data = m_next + 16;
        }
        m_next += prepared->next;
        return 1;
    }
    // Keeps the last record's bytes where they are until the returned chunk
    // is released once (FrameChunk::release).
    FrameChunk* holdRecord() {
        ++m_held;
        return m_chunk;
    }
    bool holding() const { return m_chunk != nullptr; }
    // The chunk's place in the file: 0, 1, 2, ...
    std::uint64_t sequence() const { return m_sequence; }
    // The bytes of the chunk's whole records.
    std::size_t bytes() const { return static_cast<std::size_t>(m_end - m_begin); }
    const std::string& error() const { return *m_error; }

private:
    friend class PcapFileReader;
    FrameChunk* m_chunk = nullptr;
    std::size_t m_slot = 0;
    std::uint64_t m_sequence = 0;
    const unsigned char* m_begin = nullptr;
    const unsigned char* m_next = nullptr;
    const unsigned char* m_end = nullptr;
    const std::string* m_error = nullptr;
    const PreparedRecord* m_prepared = nullptr;  // the next record's, when prepared
    const PreparedRecord* m_prepared_end = nullptr;
    const unsigned char* m_frames = nullptr;  // the next prepared record's own frame bytes
    std::int64_t m_held = 0;                  // records of the chunk held in place since it was taken
    bool m_swapped = false;
    bool m_nanoseconds = false;
    std::uint32_t m_snapshot = UINT32_MAX;
    pcap_pkthdr m_header{};
};

// Reads the records of a classic pcap file and hands them out in place:
// libpcap copies each record a second time, in two locked stdio calls.
// A thread of its own reads the file ahead in 1 MiB chunks, so the copy
// from the kernel is not on the capture thread, and cuts each chunk after
// its last whole record while its bytes are still in its cache (the rest
// goes in front of the next chunk). Other files go through libpcap.
//
// Several reading threads (setReadingThreads) each take the next chunk
// number and copy, cut and prepare that chunk on one core: the copies run
// side by side, the cuts (and the prepares with them) one after another in
// file order, each once the chunk before has said where its last whole
// record ends.
//
// Cut chunks are taken whole, in file order, by one thread (next()) or by
// several (take()/giveBack()), each numbered so that their packets can be
// handed on in file order.
//
// A record can be handed on in place (holdRecord()): its chunk is then
// read into again only once the packet has left it.
class PcapFileReader {
public:
    // False, and nothing open, unless `name` is a classic pcap file
    // (version 2.4, either byte order, micro- or nanosecond times).
    bool open(const std::string& name);
    // The snapshot length libpcap took from the file's header: longer
    // records are cut to it. Before start().
    void setSnapshot(std::uint32_t snapshot) { m_snapshot = snapshot; }
    // Called on the read-ahead thread for every whole record of a chunk, in
    // file order, as the cursor would give it; it may append bytes to
    // `frames` that stand for the record (PreparedRecord::frame_length),
    // which are read until the chunk is given back, not held in place.
    // A chunk whose records were not all prepared is given back before the
    // next one's are, so that the preparer and the thread that takes the
    // records between them see each record once, in file order. With
    // several reading threads it is called on each in turn, still one
    // record at a time and in file order. Before start(); kept over files
    // until changed.
    using Preparer = std::function<void(const pcap_pkthdr& header, const unsigned char* data,
                                        PreparedRecord& out, std::vector<unsigned char>& frames)>;
    void setPreparer(Preparer preparer) { m_preparer = std::move(preparer); }
    // How many threads read the file (one unless it is a regular file).
    // After open(), which sets one, and before start().
    void setReadingThreads(unsigned threads) { m_reading_threads = threads < 1 ? 1 : threads; }
    // The read-ahead thread begins: open() leaves it waiting for this (or
    // the first take()), so that the snapshot and preparer are set first.
    void start();
    // Every chunk taken has been given back.
    void close();
    bool isOpen() const { return m_fd >= 0; }
    // As pcap_next_ex on a file: 1 a record (valid until the next call),
    // -2 the end, -1 a truncated or impossible record or a read error;
    // 0 the next chunk is not read yet: the caller hands its packets on
    // (their chunks may be all that the reader waits for) and asks again.
    // Not mixed with take().
    int next(pcap_pkthdr*& header, const unsigned char*& data) { return next(header, data, nullptr); }
    // As next(); a record of a chunk cut with the preparer comes as its
    // prepared form (`*prepared`, the header left as it is), others with
    // `*prepared` null.
    int next(pcap_pkthdr*& header, const unsigned char*& data, const PreparedRecord** prepared);
    // Why the last next() gave -1, in libpcap's words.
    const std::string& error() const { return m_error; }
    // Keeps the last record's bytes where they are until the returned
    // chunk is released once (FrameChunk::release).
    FrameChunk* holdRecord() { return m_cursor.holdRecord(); }
    // The cursor of next()'s records.
    ChunkCursor& cursor() { return m_cursor; }

    // Any thread: the next chunk of the file into `cursor` (which holds
    // none). 1 taken, 0 none was read within `wait`, -2 every chunk has
    // been taken.
    int take(ChunkCursor& cursor, std::chrono::microseconds wait);
    // The thread is done with the cursor's chunk (its held records stay).
    void giveBack(ChunkCursor& cursor);

    PcapFileReader() = default;
    ~PcapFileReader();
    PcapFileReader(const PcapFileReader&) = delete;
    PcapFileReader& operator=(const PcapFileReader&) = delete;

    // The file is read in chunks of this size.
    static constexpr std::size_t CHUNK_BYTES = std::size_t{1} << 20;
    // libpcap's limit for the link types read here: a larger record is damage.
    static constexpr std::uint32_t MAX_RECORD = 262144;
    // Packets held in place keep chunks from being read into: enough
    // for every processor's packets in flight and every reading thread's chunk.
    static constexpr std::size_t SLOTS = 16;
    // Chunks read and cut ahead of the threads that take them. The reader
    // reads faster than the capture consumes, so without a bound it filled
    // every slot, each a MiB of fresh pages; a free slot is filled lowest
    // first, so the slots beyond those the packets in flight need are never
    // touched.
    static constexpr std::size_t AHEAD = 4;
    // Records prepared per chunk: the rest of a chunk of more (tiny ones)
    // go without, as their forms would take more memory than the chunk.
    static constexpr std::size_t MAX_PREPARED = CHUNK_BYTES / 64;

private:
    static constexpr std::size_t CHUNK = CHUNK_BYTES;
    // Room before each chunk for the start of a record cut by the chunk's
    // beginning: a record header and the largest record.
    static constexpr std::size_t PREFIX = 16 + MAX_RECORD;
    // How long the capture thread waits for the next chunk before it
    // hands its packets on.
    static constexpr auto FILL_WAIT = std::chrono::milliseconds(1);
    struct Slot {
        FrameChunk* chunk = nullptr;  // PREFIX, then up to CHUNK bytes of the file
        bool filling = false;         // a reading thread has it, not yet cut
        std::size_t begin = 0;        // the first record (within the prefix when carried over)
        std::size_t end = 0;          // after the last whole record
        std::uint64_t sequence = 0;
        bool full = false;                     // cut, not yet given back
        bool taken = false;                    // a thread reads it
        bool last = false;                     // the file's records end with this chunk
        std::string error;                     // why they end here, when not cleanly
        std::vector<PreparedRecord> prepared;  // of its first records, with a preparer
        bool unprepared = false;               // records past those (MAX_PREPARED)
        // Frames the preparer made for the records (PreparedRecord::frame_length),
        // read until the chunk is given back.
        std::vector<unsigned char> frames;
    };

    void readAhead();
    // One of several reading threads (`index` from 0).
    void readInTurn(unsigned index);
    // Under m_slot_mutex: the lowest free slot whose packets have all left
    // it, claimed for chunk `sequence`; null when none is.
    Slot* claimSlot(std::uint64_t sequence);
    // The slot of the next chunk no reading thread has taken up (its number
    // into `sequence`), once the lead allows and such a slot is free: the
    // lowest one, whose pages were read into last time round or are the next
    // never touched. Null on a stop, or once a cut has ended the file's records.
    Slot* claimNext(std::uint64_t& sequence);
    // Waits until chunk `sequence` (or a later one) may be cut, or the file's
    // records have ended before it; false on a stop.
    bool awaitTurn(std::uint64_t sequence);
    void passTurn(std::uint64_t next);
    // Fills `bytes` with up to CHUNK bytes of the file: by read() with one
    // reading thread, at the chunk's place with several.
    std::size_t readChunk(unsigned char* bytes, std::uint64_t sequence, bool& at_end, bool& failed);
    // Cuts the chunk just read (`got` bytes after its carried-over start)
    // after its last whole record; notes damage and the file's end.
    void cut(Slot& slot, std::size_t got, bool at_end, bool failed);
    // Under m_slot_mutex: the records the chunk `sequence` left unprepared
    // have been taken (its slot given back, or read into again).
    bool takenBack(std::uint64_t sequence) const {
        const Slot& slot = m_slots[m_slot_of[sequence % SLOTS]];
        return slot.sequence != sequence || !slot.full;
    }
    void publish(Slot& slot);

    // On the read-ahead thread, under m_slot_mutex, for the slot it fills
    // next: the frames' room of the slots given back goes to the spare
    // ones, and `next` takes one of them when it has none.
    void shareFrames(Slot& next);

    int m_fd = -1;
    bool m_swapped = false;
    bool m_nanoseconds = false;
    std::uint32_t m_snapshot = 0;
    // The cursor is written per record by the thread that reads the records,
    // the settings above are read per record by the read-ahead thread: on
    // lines of their own, or each write takes the line back from the other core.
    alignas(64) ChunkCursor m_cursor;
    int m_ended = 0;  // next() gave its last answer (-1 or -2)
    std::string m_error;
    alignas(64) std::array<Slot, SLOTS> m_slots;
    std::mutex m_slot_mutex;
    std::condition_variable m_slot_filled;
    std::condition_variable m_slot_freed;
    std::uint64_t m_next_take = 0;  // under m_slot_mutex
    // Under m_slot_mutex: the slot of each chunk cut and not yet taken, by
    // its sequence modulo SLOTS.
    std::array<std::uint8_t, SLOTS> m_slot_of{};
    std::uint64_t m_next_claim = 0;  // under m_slot_mutex: the next chunk a reading thread takes up
    bool m_all_taken = false;        // under m_slot_mutex
    bool m_stop_reading = false;     // under m_slot_mutex
    bool m_started = false;          // under m_slot_mutex
    Preparer m_preparer;
    unsigned m_reading_threads = 1;
    unsigned m_readers = 1;  // this file's, from start()
    bool m_regular = false;  // the file can be read at any place
    std::thread m_reading;
    std::vector<std::thread> m_more_reading;
    // Several reading threads: the chunk whose cut goes next, and whether a
    // cut chunk has ended the file's records (then no later one is
    // published). Each set under m_slot_mutex.
    alignas(64) std::atomic<std::uint64_t> m_cut_turn{0};
    std::atomic<bool> m_cut_ended{false};
    std::condition_variable m_turn_passed;
    // A chunk given back, for the reading thread that waits for the
    // unprepared records of one to be taken.
    std::condition_variable m_taken_back;
    // Passed with the cut's turn: the start of the record the last cut chunk's
    // end cut, copied out of the chunk (whose slot may be read into again
    // before the next chunk is cut), one buffer per reading thread.
    const unsigned char* m_carry = nullptr;
    std::size_t m_carry_length = 0;
    std::vector<std::unique_ptr<unsigned char[]>> m_carries;
    // Passed with the cut's turn: the last chunk with records left
    // unprepared, which the taker may still be decoding.
    std::uint64_t m_unprepared_sequence = 0;
    bool m_unprepared_pending = false;
    // The read-ahead thread's: room for frames that no chunk cut and not
    // yet given back needs.
    std::vector<std::vector<unsigned char>> m_spare_frames;
};

}  // namespace ferrowind
