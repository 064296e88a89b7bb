// The packet blocks of one processor: capture threads copy packets into them,
// the processor's thread frees them, and the blocks freed there go back to the
// capture threads in batches, so that a packet never costs a malloc on one
// thread and a free on another.
//
// Four block sizes: small frames (acknowledgements, DNS: most packets), full
// frames, reassembled datagrams of a few fragments, and any datagram; larger
// records go to malloc. Small frames in blocks of their own halve the memory
// the frames in flight take, and so the fresh pages the capture needs.
//
// Blocks come, in this order, from the owner thread's own cache (the
// processor's), from the batches handed back, from a slab mapped once and
// kept while the pool lives, and from malloc once the slab is used up.
#pragma once

#include <sniffer/TaggedStack.hpp>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace ferrowind {

class PacketBlockPool {
public:
    static constexpr std::size_t CLASSES = 4;
    // The classes frames are copied into (the others hold reassembled datagrams).
    static constexpr std::size_t FRAME_CLASSES = 2;
    static constexpr std::array<std::size_t, CLASSES> SIZES = {512, 2048, 8192, 66560};
    // Free blocks kept per class (memory: 4, 16, 4 and 2 MiB); as many of
    // each class are carved from the slab.
    static constexpr std::array<std::uint32_t, CLASSES> MAX_FREE = {8192, 8192, 512, 32};
    // Blocks the owner thread gathers before it hands them back as one batch.
    static constexpr std::array<std::uint32_t, CLASSES> RETURN_BATCH = {48, 64, 16, 4};
    static constexpr std::size_t MAX_RETURN_BATCH = 64;

    // The class of a block of `size` bytes; CLASSES when too large.
    static constexpr std::size_t classOf(std::size_t size) {
        std::size_t k = 0;
        while (k < CLASSES && size > SIZES[k]) ++k;
        return k;
    }

    // Free blocks travel in batches: the first block of a batch holds this
    // record, followed by the addresses of the batch's other blocks, so that
    // whoever takes them reads one record instead of a link in each block
    // (each last written on another core).
    struct Batch {
        Batch* next;        // the next batch in the return stack or a taker's list
        std::size_t count;  // blocks in the batch, this one included
        void** others() { return reinterpret_cast<void**>(this + 1); }
        struct Link {
            static Batch* next(const Batch* b) { return b->next; }
            static void setNext(Batch* b, Batch* n) { b->next = n; }
        };
    };

    PacketBlockPool() = default;
    // Frees the free blocks malloc gave and unmaps the slab: no block may be
    // in use by then.
    ~PacketBlockPool();
    PacketBlockPool(const PacketBlockPool&) = delete;
    PacketBlockPool& operator=(const PacketBlockPool&) = delete;

    // Maps the slab (address space only: a page is taken when a block on it
    // is first written). Before any thread uses the pool; a pool never
    // enabled gives no block (allocate() answers null).
    void enable();
    bool enabled() const { return m_enabled; }

    // Makes this thread the owner (the one that frees into its own cache)
    // and, the first time, makes the first frame blocks present here while
    // the thread has nothing else to do.
    void bindOwnerThread();
    // Hands the owner's cached blocks back as batches (the owner stops).
    void releaseOwnerBlocks();

    // A block of class k: from the owner's cache on the owner's thread, else
    // from the slab, else from malloc; null when k is not a class or the
    // pool is not enabled.
    void* allocate(std::size_t k);
    // A block of class k allocate() or a Taker gave, on any thread: kept
    // when from the slab, or on the owner thread below the limit; else freed.
    void free(void* block, std::size_t k);

    // A block of class k not used before, from the slab; null once the slab
    // is used up. Any thread.
    void* carve(std::size_t k);
    // The batches of class k handed back so far (linked by Batch::next), or
    // null. Any thread.
    Batch* takeBatches(std::size_t k);
    // Hands back batches taken with takeBatches() (linked by Batch::next).
    // Any thread.
    void giveBack(Batch* batches, std::size_t k);

    // Figures for tests and statistics (racy snapshots while threads run).
    std::uint32_t carvedCount(std::size_t k) const { return m_carved[k].load(std::memory_order_relaxed); }
    std::uint32_t returnedCount(std::size_t k) const {
        return m_returned_count[k].load(std::memory_order_relaxed);
    }
    bool fromSlab(const void* block) const { return slabClassOf(block) != CLASSES; }

    // A capture thread's view of one pool: takes blocks batch by batch and
    // hands back what it did not use when it ends (or is destroyed).
    class Taker {
    public:
        explicit Taker(PacketBlockPool* pool = nullptr) : m_pool(pool) {}
        ~Taker() { giveBack(); }
        Taker(const Taker&) = delete;
        Taker& operator=(const Taker&) = delete;
        Taker(Taker&& other) noexcept
            : m_pool(other.m_pool), m_batches(other.m_batches), m_taken(other.m_taken) {
            other.m_batches = {};
        }

        void reset(PacketBlockPool* pool) {
            giveBack();
            m_pool = pool;
        }
        PacketBlockPool* pool() const { return m_pool; }

        // A block of class k: a returned one, else a fresh one of the slab,
        // else malloc's; null only when malloc fails. `one_batch`: other
        // takers share the pool, so one returned batch is kept per class and
        // the rest handed back: a taker that kept them all left the others
        // to carve fresh blocks (a second reader of a file: 25 MiB more).
        void* take(std::size_t k, bool one_batch = false) {
            if (void* block = takeReturned(k, one_batch)) return block;
            if (void* block = m_pool->carve(k)) return block;
            return std::malloc(SIZES[k]);
        }

        // Blocks still held (taken as part of a batch, not handed out).
        std::size_t held(std::size_t k) const;

        // The blocks not taken go back to the pool.
        void giveBack();

    private:
        // The batch's other blocks first, then the block that holds the record.
        void* takeReturned(std::size_t k, bool one_batch) {
            Batch* batch = m_batches[k];
            if (batch == nullptr) {
                batch = m_batches[k] = m_pool->takeBatches(k);
                m_taken[k] = 0;
                if (batch == nullptr) return nullptr;
                if (one_batch && batch->next != nullptr) {
                    m_pool->giveBack(batch->next, k);
                    batch->next = nullptr;
                }
            }
            const std::size_t others = batch->count - 1;
            if (m_taken[k] < others) {
                void** list = batch->others();
                void* block = list[m_taken[k]++];
                prefetch(m_taken[k] < others ? list[m_taken[k]] : batch);
                return block;
            }
            m_batches[k] = batch->next;
            m_taken[k] = 0;
            if (m_batches[k] != nullptr) prefetch(m_batches[k]);
            return batch;
        }

        // The free blocks were last written on the owner's core: the next
        // one's packet header is fetched while this packet is handled, so
        // that taking it does not wait. Two lines only: more prefetches in
        // flight stalled the capture thread (its CPU time rose by a fifth
        // with eight).
        static void prefetch(const void* block) {
            const auto* bytes = static_cast<const char*>(block);
            __builtin_prefetch(bytes, 1);
            __builtin_prefetch(bytes + 64, 1);
        }

        PacketBlockPool* m_pool;
        std::array<Batch*, CLASSES> m_batches{};
        std::array<std::size_t, CLASSES> m_taken{};
    };

private:
    using ReturnStack = TaggedStack<Batch, Batch::Link>;

    void pushBatch(Batch* batch, std::size_t k);
    void returnOwnerBlocks(std::size_t k);
    // The class of a block carved from the slab; CLASSES for any other.
    std::size_t slabClassOf(const void* block) const;
    // Frees the blocks of class k in the list that are not the slab's.
    void freeMallocBlocks(void** blocks, std::size_t count, std::size_t k);

    // Bytes of each frame class made present before the capture starts: one
    // large page each.
    static constexpr std::size_t PREFAULTED_FRAME_BYTES = 2u << 20;

    bool m_enabled = false;
    unsigned char* m_slab = nullptr;
    std::size_t m_slab_size = 0;
    std::array<unsigned char*, CLASSES> m_slab_class{};
    std::array<std::atomic<std::uint32_t>, CLASSES> m_carved{};
    std::array<ReturnStack, CLASSES> m_returned;
    std::array<std::atomic<std::uint32_t>, CLASSES> m_returned_count{};
    // Owner thread only.
    std::array<std::array<void*, MAX_RETURN_BATCH>, CLASSES> m_owner_blocks{};
    std::array<std::uint32_t, CLASSES> m_owner_count{};
};

}  // namespace ferrowind
