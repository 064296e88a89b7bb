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

// A free block keeps its class in its header's first word; the link to the
// next free block of its class goes in the second, so that a block taken
// from the cache is handed out as it is.
struct Block {
    std::size_t cls;
    Block* next;
};
static_assert(sizeof(Block) <= HEADER);

struct ThreadCache {
    Block* heads[CLASSES + 1] = {};
    std::uint32_t count[CLASSES + 1] = {};
};

// The thread's cache while it lives: one load finds it. Trivial, so still
// readable while the thread's other thread-locals are destroyed; frees after
// the cache went go to the heap.
constinit thread_local ThreadCache* t_cache = nullptr;
constinit thread_local bool t_cache_gone = false;

struct CacheOwner {
    ThreadCache cache;
    CacheOwner() { t_cache = &cache; }
    ~CacheOwner() {
        t_cache = nullptr;
        t_cache_gone = true;
        for (Block*& head : cache.heads) {
            while (head) {
                Block* next = head->next;
                std::free(head);
                head = next;
            }
        }
    }
};

[[gnu::noinline]] ThreadCache* makeCache() {
    if (t_cache_gone) return nullptr;
    thread_local CacheOwner owner;
    return &owner.cache;
}

ThreadCache* cache() {
    ThreadCache* c = t_cache;
    return c ? c : makeCache();
}

}  // namespace

void* cachedAllocate(std::size_t bytes) {
    const std::size_t cls = bytes <= CLASSES * GRANULE ? (bytes + GRANULE - 1) / GRANULE : 0;
    if (cls != 0) {
        if (ThreadCache* c = cache(); c && c->heads[cls]) {
            Block* b = c->heads[cls];
            c->heads[cls] = b->next;
            --c->count[cls];
            return reinterpret_cast<unsigned char*>(b) + HEADER;  // its header holds its class
        }
    }
    auto* block = static_cast<unsigned char*>(std::malloc(HEADER + (cls != 0 ? cls * GRANULE : bytes)));
    if (!block) return nullptr;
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
