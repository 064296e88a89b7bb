#include <ferrowind/DummyEventAllocator.hpp>

#include <array>
#include <cstdint>

namespace ferrowind::event_memory {

namespace {

// Blocks up to 1,344 bytes (an event's largest block of value nodes) come in
// 84 classes of 16 bytes. Each block starts with a 16-byte header holding its
// class (0: not cached), so what follows keeps malloc's 16-byte alignment.
constexpr std::size_t HEADER = 16;
constexpr std::size_t CLASSES = 84;
constexpr std::size_t GRANULE = 16;
// Enough for the events of a burst (4,096 blocks, at most 2 MiB a class);
// beyond it blocks go back to the heap, so a thread that only frees cannot
// hoard memory. A table, as a division per free is its slowest step.
constexpr std::array<std::uint32_t, CLASSES + 1> KEEP_PER_CLASS = [] {
    std::array<std::uint32_t, CLASSES + 1> keep{};
    for (std::size_t cls = 0; cls <= CLASSES; ++cls) {
        const std::size_t by_size = (std::size_t{2} << 20) / (HEADER + cls * GRANULE);
        keep[cls] = static_cast<std::uint32_t>(by_size < 4096 ? by_size : 4096);
    }
    return keep;
}();

struct Block {
    Block* next;
};

// Trivial, so still readable while the thread's other thread-locals are
// destroyed: frees after the cache went go to the heap.
thread_local bool t_cache_gone = false;

struct ThreadCache {
    Block* heads[CLASSES + 1] = {};
    std::uint32_t count[CLASSES + 1] = {};
    ~ThreadCache() {
        t_cache_gone = true;
        for (Block*& head : heads) {
            while (head) {
                Block* next = head->next;
                std::free(head);
                head = next;
            }
        }
    }
};

ThreadCache* cache() {
    if (t_cache_gone) return nullptr;
    thread_local ThreadCache c;
    return &c;
}

}  // namespace

void* cachedAllocate(std::size_t bytes) {
    const std::size_t cls = bytes <= CLASSES * GRANULE ? (bytes + GRANULE - 1) / GRANULE : 0;
    unsigned char* block = nullptr;
    if (cls != 0) {
        if (ThreadCache* c = cache(); c && c->heads[cls]) {
            Block* b = c->heads[cls];
            c->heads[cls] = b->next;
            --c->count[cls];
            block = reinterpret_cast<unsigned char*>(b);
        }
    }
    if (!block) {
        block = static_cast<unsigned char*>(std::malloc(HEADER + (cls != 0 ? cls * GRANULE : bytes)));
        if (!block) return nullptr;
    }
    *reinterpret_cast<std::size_t*>(block) = cls;
    return block + HEADER;
}

void cachedDeallocate(void* ptr) {
    if (!ptr) return;
    unsigned char* block = static_cast<unsigned char*>(ptr) - HEADER;
    const std::size_t cls = *reinterpret_cast<std::size_t*>(block);
    if (cls != 0) {
        if (ThreadCache* c = cache(); c && c->count[cls] < KEEP_PER_CLASS[cls]) {
            auto* b = reinterpret_cast<Block*>(block);
            b->next = c->heads[cls];
            c->heads[cls] = b;
            ++c->count[cls];
            return;
        }
    }
    std::free(block);
}

#if FERROWIND_EVENT_BLOCK_CACHE
void* allocate(std::size_t bytes) { return cachedAllocate(bytes); }
void deallocate(void* ptr) { cachedDeallocate(ptr); }
#else
// Under the sanitizers every block is its own heap block, so they see each use.
void* allocate(std::size_t bytes) { return std::malloc(bytes); }
void deallocate(void* ptr) { std::free(ptr); }
#endif

}  // namespace ferrowind::event_memory
