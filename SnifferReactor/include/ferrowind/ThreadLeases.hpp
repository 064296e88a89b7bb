// References to one shared, read-only object (a prototype's configuration)
// that every processing thread takes for each flow it starts. A plain copy of
// the shared_ptr adds to one count that all threads write, once as the flow
// starts and once as it ends; a lease is a reference of the calling thread's
// own: a control block that the thread made, holding one reference to the
// object. Its copies count there, on a line no other thread writes, and the
// object lives as long as any lease's copy does, wherever that ends.
#pragma once

#include <ferrowind/ThreadSlot.hpp>

#include <atomic>
#include <cstdint>
#include <memory>

namespace ferrowind {

template <class T>
class ThreadLeases {
public:
    // For the one object `shared` (a prototype makes new leases when it
    // replaces what it shares).
    explicit ThreadLeases(std::shared_ptr<const T> shared) : m_shared(std::move(shared)) {}
    ThreadLeases(const ThreadLeases&) = delete;
    ThreadLeases& operator=(const ThreadLeases&) = delete;

    const std::shared_ptr<const T>& shared() const { return m_shared; }

    // A reference to the object counted on the calling thread's lease, made
    // at the thread's first take. A slot's lease is written once and then only
    // read; a thread beyond the slots, or one that meets another making its
    // slot's lease (a slot's number passes to a new thread while the old
    // one's exit handlers may still run), gets a plain copy.
    std::shared_ptr<const T> take() const {
        if (!m_shared) return m_shared;
        const std::uint32_t index = threadSlot();
        if (index >= SLOTS) return m_shared;
        Slot& slot = m_slots[index];
        int state = slot.state.load(std::memory_order_acquire);
        if (state == EMPTY && slot.state.compare_exchange_strong(state, MAKING, std::memory_order_acquire)) {
            // The holder keeps the object; the lease shares the holder's block.
            auto holder = std::make_shared<std::shared_ptr<const T>>(m_shared);
            slot.lease = std::shared_ptr<const T>(holder, holder->get());
            slot.state.store(READY, std::memory_order_release);
            state = READY;
        }
        return state == READY ? slot.lease : m_shared;
    }

private:
    static constexpr std::uint32_t SLOTS = 64;
    enum : int { EMPTY, MAKING, READY };
    struct alignas(64) Slot {
        std::atomic<int> state{EMPTY};
        std::shared_ptr<const T> lease;
    };
    std::shared_ptr<const T> m_shared;
    mutable Slot m_slots[SLOTS];
};

// A lease of `leases`' object when there are leases, else a plain copy of `shared`.
template <class T>
std::shared_ptr<const T> takeLease(const std::unique_ptr<ThreadLeases<T>>& leases,
                                   const std::shared_ptr<const T>& shared) {
    return leases && leases->shared() == shared ? leases->take() : shared;
}

}  // namespace ferrowind
