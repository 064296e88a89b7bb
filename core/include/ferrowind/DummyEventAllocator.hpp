// The stateless allocator of events, value nodes and blob buffers: the C heap.
#pragma once

#include <cstddef>
#include <cstdlib>

namespace ferrowind {

class DummyEventAllocator {
public:
    // Null when the heap is exhausted.
    void* allocate(std::size_t bytes) { return std::malloc(bytes); }
    void deallocate(void* ptr) { std::free(ptr); }
};

}  // namespace ferrowind
