// A chunk of a capture file whose records are handed to the processors
// without their frame bytes: each processor copies a frame out of the chunk
// when it comes to the packet (DSSL_Pkt::frame_owner points here), so the
// copy is made on a thread that has time for it, not on the capture thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace ferrowind {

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
    // gives them instead of the record's own, held with the chunk as a
    // record is.
    std::uint32_t frame_length = 0;
};
static_assert(sizeof(PreparedRecord) == 64);

struct FrameChunk {
    explicit FrameChunk(std::size_t size) : data(std::make_unique_for_overwrite<unsigned char[]>(size)) {}

    // One for the reader that owns the chunk, one per packet whose frame is
    // still in it. The reader refills the chunk once only its own is left;
    // a reader that closes drops its own, and whoever drops the last one
    // deletes the chunk.
    //
    // While the reader reads the chunk a large bias stands for the packets
    // it hands on meanwhile, so that each costs no atomic add: the reader
    // counts them and, leaving the chunk, takes back the bias less that
    // count. Packets may release theirs before it leaves: the bias keeps the
    // count from reaching the reader's own reference meanwhile.
    static constexpr std::int64_t READING_BIAS = std::int64_t{1} << 40;
    std::atomic<std::int64_t> refs{1};
    std::unique_ptr<unsigned char[]> data;
    // What the reader's preparer made of the chunk's records: as long-lived
    // as the chunk, so that a packet holding the chunk may point into them
    // too, and refilled with it (their room kept).
    std::vector<PreparedRecord> prepared;
    std::vector<unsigned char> frames;

    void startReading() { refs.fetch_add(READING_BIAS, std::memory_order_relaxed); }
    // `held`: the packets handed on in the chunk since startReading(). Never
    // drops the last reference: the reader's own stays.
    void stopReading(std::int64_t held) { refs.fetch_sub(READING_BIAS - held, std::memory_order_acq_rel); }
    // Only the reader's own reference is left: no packet's frame is in it.
    bool unused() const { return refs.load(std::memory_order_acquire) == 1; }

    // Drops `count` references; false once the chunk is gone.
    static bool release(FrameChunk* chunk, std::int64_t count) {
        if (chunk->refs.fetch_sub(count, std::memory_order_acq_rel) != count) return true;
        delete chunk;
        return false;
    }
};

}  // namespace ferrowind
