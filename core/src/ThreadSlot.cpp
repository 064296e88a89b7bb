#include <ferrowind/ThreadSlot.hpp>

#include <mutex>
#include <vector>

namespace ferrowind::thread_slot_detail {

namespace {

// Numbers of threads that ended go to new ones, so that a process that
// starts many short threads keeps its numbers small.
struct Numbers {
    std::mutex mutex;
    std::vector<std::uint32_t> free;
    std::uint32_t next = 0;
};

Numbers& numbers() {
    // Never destroyed: threads end after static destruction has begun.
    static Numbers* all = new Numbers;
    return *all;
}

struct Owned {
    std::uint32_t number;
    Owned() {
        Numbers& all = numbers();
        std::lock_guard lock(all.mutex);
        if (all.free.empty()) {
            number = all.next++;
        } else {
            number = all.free.back();
            all.free.pop_back();
        }
    }
    // The number stays in t_slot: what a later exit handler of the thread
    // does still finds its slot, shared with the number's next owner (every
    // user of the slots allows two threads on one).
    ~Owned() {
        Numbers& all = numbers();
        std::lock_guard lock(all.mutex);
        all.free.push_back(number);
    }
};

}  // namespace

std::uint32_t assign() {
    thread_local Owned owned;
    t_slot = owned.number;
    return owned.number;
}

}  // namespace ferrowind::thread_slot_detail
