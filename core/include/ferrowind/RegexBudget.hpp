// A time budget that the regular expressions run within a scope share, on this thread: a
// stream's filters and content extractions for one event, the events of one posted batch.
// Each match is bounded by itself too; the budget bounds their sum, so many values, many
// rules or many events of crafted text cannot hold a thread for seconds.
#pragma once

#include <chrono>
#include <cstdint>

namespace ferrowind {

class RegexBudget {
public:
    // Opens a budget for this thread; a scope inside another gets at most what the outer one has
    // left, and what it spends is the outer one's spending too.
    class Scope {
    public:
        explicit Scope(std::chrono::microseconds budget);
        ~Scope();
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;

    private:
        bool m_outer_active;
        std::int64_t m_outer_left_ns;
        std::int64_t m_start_left_ns;
    };

    // True while a scope is open and its budget is used up.
    static bool spent();
    // Time a match took, charged to the open scope (if any).
    static void charge(std::chrono::nanoseconds taken);

    // What a stream grants one event, and a posted batch all its events.
    static constexpr std::chrono::microseconds PER_EVENT{50'000};
    static constexpr std::chrono::microseconds PER_BATCH{500'000};
};

}  // namespace ferrowind
