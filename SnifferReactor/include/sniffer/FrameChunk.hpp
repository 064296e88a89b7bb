// A chunk of a capture file whose records are handed to the processors
// without their frame bytes: each processor copies a frame out of the chunk
// when it comes to the packet (DSSL_Pkt::frame_owner points here), so the
// copy is made on a thread that has time for it, not on the capture thread.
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
    std::atomic<std::int64_t> refs{1};
    std::unique_ptr<unsigned char[]> data;

    // Drops `count` references; false once the chunk is gone.
    static bool release(FrameChunk* chunk, std::int64_t count) {
        if (chunk->refs.fetch_sub(count, std::memory_order_acq_rel) != count) return true;
        delete chunk;
        return false;
    }
};

}  // namespace ferrowind
