#include <sniffer/PacketBlockPool.hpp>

#include <sys/mman.h>

#include <algorithm>

namespace ferrowind {

namespace {
// The pool whose owner this thread is: only it frees into the owner's cache.
thread_local const PacketBlockPool* t_owner = nullptr;
constexpr std::size_t LARGE_PAGE = 2u << 20;
}  // namespace

static_assert([] {
    for (std::size_t k = 0; k < PacketBlockPool::CLASSES; ++k)
        if (PacketBlockPool::RETURN_BATCH[k] > PacketBlockPool::MAX_RETURN_BATCH ||
            sizeof(PacketBlockPool::Batch) + (PacketBlockPool::RETURN_BATCH[k] - 1) * sizeof(void*) >
                PacketBlockPool::SIZES[k])
            return false;
    return true;
}());  // a batch's record fits in its first block

PacketBlockPool::~PacketBlockPool() {
    for (std::size_t k = 0; k < CLASSES; ++k) {
        freeMallocBlocks(m_owner_blocks[k].data(), m_owner_count[k], k);
        m_owner_count[k] = 0;
        for (Batch* batch = takeBatches(k); batch != nullptr;) {
            Batch* next = batch->next;
            freeMallocBlocks(batch->others(), batch->count - 1, k);
            void* first = batch;
            freeMallocBlocks(&first, 1, k);
            batch = next;
        }
    }
    if (t_owner == this) t_owner = nullptr;
    if (m_slab != nullptr) ::munmap(m_slab, m_slab_size);
}

void PacketBlockPool::enable() {
    m_enabled = true;
    if (m_slab != nullptr) return;
    // Mapped before the capture and owner threads run, and kept until the
    // pool goes (blocks may be anywhere until then).
    std::size_t size = LARGE_PAGE;  // room to align the frame blocks
    for (std::size_t k = 0; k < CLASSES; ++k) size += std::size_t{MAX_FREE[k]} * SIZES[k];
    void* slab =
        ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (slab == MAP_FAILED) return;  // blocks come from malloc alone
    m_slab = static_cast<unsigned char*>(slab);
    m_slab_size = size;
    const auto address = reinterpret_cast<std::uintptr_t>(m_slab);
    unsigned char* at = m_slab + ((LARGE_PAGE - address % LARGE_PAGE) % LARGE_PAGE);
    for (std::size_t k = 0; k < CLASSES; ++k) {
        m_slab_class[k] = at;
        m_carved[k].store(0, std::memory_order_relaxed);
        at += std::size_t{MAX_FREE[k]} * SIZES[k];
    }
    // Frames on large pages where the system allows them: the capture
    // thread writes each page first, and its faults (a sixth of its time,
    // one per two blocks) become one per 2 MiB. The rarer larger classes
    // stay on small pages, which take less memory. Each frame class takes a
    // whole number of large pages, so the next one starts on one.
    static_assert((std::size_t{MAX_FREE[0]} * SIZES[0]) % LARGE_PAGE == 0);
    (void)::madvise(m_slab_class[0], static_cast<std::size_t>(m_slab_class[FRAME_CLASSES] - m_slab_class[0]),
                    MADV_HUGEPAGE);
}

void PacketBlockPool::bindOwnerThread() {
    t_owner = this;
    // The first frame blocks the capture thread will write, made present
    // here while this thread has nothing to do: taking fresh pages (zeroing
    // them) on the capture thread set its pace at the start of a file. They
    // are carved, written and handed back as free blocks, which the capture
    // thread takes as it takes recycled ones: written in place they could be
    // the blocks it writes meanwhile, and one madvise(MADV_POPULATE_WRITE)
    // call held the address-space lock for milliseconds, during which the
    // next processor's start, which maps memory, waited.
    if (!m_enabled || m_slab_class[0] == nullptr || m_carved[0].load(std::memory_order_relaxed) != 0) return;
    // Both classes in turn: the capture thread needs either from the start.
    // Up to a number of blocks carved, whoever carved them: the capture
    // thread carves too meanwhile, and counting only this thread's own made
    // the next large page present for a few blocks.
    for (bool more = true; more;) {
        more = false;
        for (std::size_t k = 0; k < FRAME_CLASSES; ++k) {
            if (m_carved[k].load(std::memory_order_relaxed) >= PREFAULTED_FRAME_BYTES / SIZES[k]) continue;
            void* block = carve(k);
            if (block == nullptr) continue;
            *static_cast<unsigned char*>(block) = 0;  // every small page holds a block's start
            free(block, k);
            more = true;
        }
    }
    for (std::size_t k = 0; k < FRAME_CLASSES; ++k) returnOwnerBlocks(k);
}

void PacketBlockPool::releaseOwnerBlocks() {
    for (std::size_t k = 0; k < CLASSES; ++k) returnOwnerBlocks(k);
}

std::size_t PacketBlockPool::slabClassOf(const void* block) const {
    const auto* b = static_cast<const unsigned char*>(block);
    if (m_slab == nullptr || b < m_slab_class[0]) return CLASSES;
    for (std::size_t k = 0; k < CLASSES; ++k)
        if (b < m_slab_class[k] + std::size_t{MAX_FREE[k]} * SIZES[k]) return k;
    return CLASSES;
}

void* PacketBlockPool::carve(std::size_t k) {
    if (m_slab_class[k] == nullptr) return nullptr;
    std::uint32_t i = m_carved[k].load(std::memory_order_relaxed);
    do {
        if (i >= MAX_FREE[k]) return nullptr;
    } while (!m_carved[k].compare_exchange_weak(i, i + 1, std::memory_order_relaxed));
    return m_slab_class[k] + std::size_t{i} * SIZES[k];
}

void* PacketBlockPool::allocate(std::size_t k) {
    if (!m_enabled || k >= CLASSES) return nullptr;
    if (t_owner == this && m_owner_count[k] != 0) return m_owner_blocks[k][--m_owner_count[k]];
    if (void* block = carve(k)) return block;
    return std::malloc(SIZES[k]);
}

void PacketBlockPool::free(void* block, std::size_t k) {
    // A slab block is always kept; others go back to malloc when freed
    // elsewhere (only the owner thread has a cache) or past the limit.
    const std::size_t slab = slabClassOf(block);
    if (slab != CLASSES) {
        k = slab;
    } else if (t_owner != this ||
               m_owner_count[k] + m_returned_count[k].load(std::memory_order_relaxed) >= MAX_FREE[k]) {
        std::free(block);
        return;
    }
    if (t_owner != this) {
        auto* batch = static_cast<Batch*>(block);
        batch->count = 1;
        pushBatch(batch, k);
        return;
    }
    m_owner_blocks[k][m_owner_count[k]] = block;
    if (++m_owner_count[k] >= RETURN_BATCH[k]) returnOwnerBlocks(k);
}

void PacketBlockPool::pushBatch(Batch* batch, std::size_t k) {
    const std::size_t count = batch->count;
    m_returned[k].push(batch);
    m_returned_count[k].fetch_add(static_cast<std::uint32_t>(count), std::memory_order_relaxed);
}

void PacketBlockPool::returnOwnerBlocks(std::size_t k) {
    const std::uint32_t count = m_owner_count[k];
    if (count == 0) return;
    auto* batch = static_cast<Batch*>(m_owner_blocks[k][0]);
    batch->count = count;
    std::copy(m_owner_blocks[k].begin() + 1, m_owner_blocks[k].begin() + count, batch->others());
    m_owner_count[k] = 0;
    pushBatch(batch, k);
}

PacketBlockPool::Batch* PacketBlockPool::takeBatches(std::size_t k) {
    if (m_returned[k].empty(std::memory_order_relaxed)) return nullptr;
    m_returned_count[k].store(0, std::memory_order_relaxed);
    return m_returned[k].takeAll();
}

void PacketBlockPool::giveBack(Batch* batches, std::size_t k) {
    // Whole batches, as they were taken: a capture thread that ends may hold
    // all of a processor's free blocks, and pushing them back one by one took
    // milliseconds of the program's end.
    while (batches != nullptr) {
        Batch* next = batches->next;
        pushBatch(batches, k);
        batches = next;
    }
}

void PacketBlockPool::freeMallocBlocks(void** blocks, std::size_t count, std::size_t k) {
    for (std::size_t i = 0; i < count; ++i)
        if (slabClassOf(blocks[i]) != k) std::free(blocks[i]);
}

std::size_t PacketBlockPool::Taker::held(std::size_t k) const {
    std::size_t blocks = 0;
    std::size_t skip = m_taken[k];
    for (Batch* batch = m_batches[k]; batch != nullptr; batch = batch->next) {
        blocks += batch->count - skip;
        skip = 0;
    }
    return blocks;
}

void PacketBlockPool::Taker::giveBack() {
    if (m_pool == nullptr) return;
    for (std::size_t k = 0; k < CLASSES; ++k) {
        Batch* batch = m_batches[k];
        if (batch == nullptr) continue;
        // The record of the first batch is this thread's: the taken blocks leave it.
        void** list = batch->others();
        const std::size_t left = batch->count - 1 - m_taken[k];
        std::copy(list + m_taken[k], list + m_taken[k] + left, list);
        batch->count = left + 1;
        m_pool->giveBack(batch, k);
        m_batches[k] = nullptr;
        m_taken[k] = 0;
    }
}

}  // namespace ferrowind
