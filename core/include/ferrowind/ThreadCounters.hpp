// Counts that every processing thread adds to per event or attribute, kept on
// a cache line of the adding thread (threadSlot) and summed where they are
// read: one count that all threads wrote moved its line from core to core.
// Totals read while threads add are as exact as the single count's were (each
// slot's adds are atomic; a sum sees every add made before it began).
#pragma once

#include <ferrowind/ThreadSlot.hpp>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace ferrowind {

// N counts of type T per thread. T wraps as the single count did: unsigned
// sums are the same modulo 2^bits however they are split over the slots.
template <typename T, std::size_t N>
class ThreadCounters {
public:
    static constexpr std::uint32_t SLOTS = 64;  // threads beyond share slots (still exact)

    void add(std::size_t index, T n = 1) {
        m_lines[threadSlot() % SLOTS].counts[index].fetch_add(n, std::memory_order_relaxed);
    }
    T sum(std::size_t index) const {
        T total = 0;
        for (const Line& line : m_lines) total += line.counts[index].load(std::memory_order_relaxed);
        return total;
    }
    // The sum, with every slot set back to zero (no add lost meanwhile).
    T take(std::size_t index) {
        T total = 0;
        for (Line& line : m_lines) total += line.counts[index].exchange(0, std::memory_order_relaxed);
        return total;
    }

private:
    struct alignas(64) Line {
        std::array<std::atomic<T>, N> counts{};
    };
    Line m_lines[SLOTS];
};

// A count per index of a large table (say per event type), per thread: each
// adding thread's table is made at its first add, zeroed by the allocator, so
// only the threads that count pay for a table and only for the pages of the
// indexes they count.
template <std::size_t N>
class ThreadTableCounters {
public:
    static constexpr std::uint32_t SLOTS = 64;

    ThreadTableCounters() = default;
    ThreadTableCounters(const ThreadTableCounters&) = delete;
    ThreadTableCounters& operator=(const ThreadTableCounters&) = delete;
    ~ThreadTableCounters() {
        for (auto& table : m_tables) std::free(table.load(std::memory_order_relaxed));
    }

    void add(std::size_t index, std::uint64_t n = 1) {
        std::atomic<std::uint64_t*>& slot = m_tables[threadSlot() % SLOTS];
        std::uint64_t* table = slot.load(std::memory_order_acquire);
        if (!table) [[unlikely]]
            table = install(slot);
        std::atomic_ref<std::uint64_t>(table[index]).fetch_add(n, std::memory_order_relaxed);
    }
    std::uint64_t sum(std::size_t index) const {
        std::uint64_t total = 0;
        for (const auto& slot : m_tables)
            if (std::uint64_t* table = slot.load(std::memory_order_acquire))
                total += std::atomic_ref<std::uint64_t>(table[index]).load(std::memory_order_relaxed);
        return total;
    }

private:
    static std::uint64_t* install(std::atomic<std::uint64_t*>& slot) {
        auto* made = static_cast<std::uint64_t*>(std::calloc(N, sizeof(std::uint64_t)));
        if (!made) throw std::bad_alloc();
        std::uint64_t* expected = nullptr;
        // Two threads on one slot: the first table stays, the other is dropped.
        if (slot.compare_exchange_strong(expected, made, std::memory_order_acq_rel)) return made;
        std::free(made);
        return expected;
    }
    std::atomic<std::uint64_t*> m_tables[SLOTS] = {};
};

}  // namespace ferrowind
