// A chunk of a capture file whose records are handed to the processors
// without their frame bytes (DSSL_Pkt::frame_owner points here): a processor
// processes the packet on the chunk's bytes and copies them only when
// something keeps the packet, so the copy is made on a thread that has time
// for it, not on the capture thread, and most packets need none.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace ferrowind {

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
