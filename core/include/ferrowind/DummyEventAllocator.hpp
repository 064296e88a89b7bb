// The stateless allocator of events, value nodes and blob buffers: the C heap,
// with a per-thread cache of small blocks in front of it. An event of twenty
// terms makes twenty-odd small blocks and gives them back together; the C
// library's own per-thread cache holds only a handful of each size, so without
// this most of the cost of building and dropping events was malloc and free.
// Blocks may be freed on any thread: they join that thread's cache.
#pragma once

#include <cstddef>
#include <cstdlib>

namespace ferrowind {

namespace event_memory {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define FERROWIND_EVENT_BLOCK_CACHE 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define FERROWIND_EVENT_BLOCK_CACHE 0
#endif
#endif
#ifndef FERROWIND_EVENT_BLOCK_CACHE
#define FERROWIND_EVENT_BLOCK_CACHE 1
#endif

// Null when the heap is exhausted.
void* allocate(std::size_t bytes);
void deallocate(void* ptr);
// The cache itself, whatever the build uses (its tests run under sanitizers).
void* cachedAllocate(std::size_t bytes);
void cachedDeallocate(void* ptr);

}  // namespace event_memory

class DummyEventAllocator {
public:
    // Null when the heap is exhausted.
    void* allocate(std::size_t bytes) { return event_memory::allocate(bytes); }
    void deallocate(void* ptr) { event_memory::deallocate(ptr); }
};

}  // namespace ferrowind
