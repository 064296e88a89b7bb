// A readers-writer lock with upgrade ownership, for the boost lock types
// (shared_lock, upgrade_lock, upgrade_to_unique_lock, unique_lock), made for
// locks that every event takes: a shared lock is one atomic operation while no
// exclusive owner is in or waiting (boost::shared_mutex takes its internal
// mutex to lock and again to unlock, and the processing threads queued on it).
//
// One thread at a time holds upgrade or exclusive ownership; upgrade ownership
// reads beside the shared owners and may become exclusive and back without
// letting another owner in between. An exclusive owner waits for the readers in
// to leave, and new readers wait while it waits, so a change is never starved.
// Upgrade ownership may be released by another thread than the one that took
// it (a reactor takes it for its lifetime).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace ferrowind {

class SharedMutex {
public:
    SharedMutex() = default;
    SharedMutex(const SharedMutex&) = delete;
    SharedMutex& operator=(const SharedMutex&) = delete;

    // False while an exclusive owner is in or waits.
    bool try_lock_shared() {
        std::uint32_t state = m_state.load(std::memory_order_relaxed);
        while ((state & EXCLUSIVE) == 0)
            if (m_state.compare_exchange_weak(state, state + 1, std::memory_order_acquire,
                                              std::memory_order_relaxed))
                return true;
        return false;
    }
    void lock_shared() {
        if (!try_lock_shared()) lockSharedWaiting();
    }
    void unlock_shared() {
        const std::uint32_t before = m_state.fetch_sub(1, std::memory_order_release);
        // The last reader out while an exclusive owner waits for it.
        if (before == (EXCLUSIVE | 1)) {
            std::lock_guard lock(m_mutex);
            m_readers_gone.notify_all();
        }
    }

    void lock();
    void unlock();

    void lock_upgrade();
    void unlock_upgrade();
    void unlock_upgrade_and_lock();
    void unlock_and_lock_upgrade();

private:
    // Set while an exclusive owner is in or waits for the readers to leave;
    // the other bits count the readers (an upgrade owner is one of them).
    static constexpr std::uint32_t EXCLUSIVE = 1u << 31;

    void lockSharedWaiting();
    void takeOwnership(std::unique_lock<std::mutex>& lock);
    void waitForReaders(std::unique_lock<std::mutex>& lock);

    std::atomic<std::uint32_t> m_state{0};
    std::mutex m_mutex;
    std::condition_variable m_readers_gone;  // for an exclusive owner
    std::condition_variable m_changed;       // EXCLUSIVE cleared or ownership released
    bool m_owned = false;                    // upgrade or exclusive ownership held (m_mutex)
};

}  // namespace ferrowind
