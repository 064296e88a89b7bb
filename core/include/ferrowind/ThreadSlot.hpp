// A small number for the calling thread, unique among the threads alive:
// the index of per-thread state kept in an array of cache lines (a reader
// count, a pending batch), so that the processing threads write lines of
// their own. A thread that ends gives its number to the next new one.
#pragma once

#include <cstdint>

namespace ferrowind {

namespace thread_slot_detail {
inline constexpr std::uint32_t NONE = ~std::uint32_t{0};
inline thread_local std::uint32_t t_slot = NONE;
std::uint32_t assign();
}  // namespace thread_slot_detail

inline std::uint32_t threadSlot() {
    const std::uint32_t slot = thread_slot_detail::t_slot;
    if (slot != thread_slot_detail::NONE) [[likely]]
        return slot;
    return thread_slot_detail::assign();
}

}  // namespace ferrowind
