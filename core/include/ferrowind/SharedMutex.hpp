// A readers-writer lock with upgrade ownership, for the boost lock types
// (shared_lock, upgrade_lock, upgrade_to_unique_lock, unique_lock), made for
// locks that every event takes on every processing thread. A reader counts
// itself in a slot of its own thread (one cache line each) and then looks
// whether an exclusive owner is in or waits: while none is, a shared lock
// writes no line that another thread writes (one shared count, taken per
// event batch by every processor, moved its line from core to core).
//
// One thread at a time holds upgrade or exclusive ownership; upgrade ownership
// reads beside the shared owners and may become exclusive and back without
// letting another owner in between. An exclusive owner waits for the readers in
// to leave, and new readers wait while it waits, so a change is never starved.
// Upgrade ownership may be released by another thread than the one that took
// it (a reactor takes it for its lifetime); shared ownership is released by
// the thread that took it. A shared lock is not recursive.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include <ferrowind/ThreadSlot.hpp>

namespace ferrowind {

class SharedMutex {
public:
    // Threads beyond this many share slots (still correct, only slower).
    static constexpr std::uint32_t READER_SLOTS = 64;

    SharedMutex() = default;
    SharedMutex(const SharedMutex&) = delete;
    SharedMutex& operator=(const SharedMutex&) = delete;

    // False while an exclusive owner is in or waits.
    bool try_lock_shared() {
        std::atomic<std::uint32_t>& readers = slot();
        readers.fetch_add(1, std::memory_order_seq_cst);
        if (!m_exclusive.load(std::memory_order_seq_cst)) return true;
        leave(readers);
        return false;
    }
    void lock_shared() {
        if (!try_lock_shared()) lockSharedWaiting();
    }
    void unlock_shared() { leave(slot()); }

    void lock();
    void unlock();

    void lock_upgrade();
    void unlock_upgrade();
    void unlock_upgrade_and_lock();
    void unlock_and_lock_upgrade();

private:
    struct alignas(64) Slot {
        std::atomic<std::uint32_t> readers{0};
    };

    std::atomic<std::uint32_t>& slot() { return m_slots[threadSlot() % READER_SLOTS].readers; }
    // A reader out; an exclusive owner that waits is told. The count and
    // the flag are read in the opposite order by the owner (both sequentially
    // consistent): one of the two sees the other.
    void leave(std::atomic<std::uint32_t>& readers) {
        readers.fetch_sub(1, std::memory_order_seq_cst);
        if (m_exclusive.load(std::memory_order_seq_cst)) [[unlikely]]
            readerLeftWhileExclusive();
    }

    void readerLeftWhileExclusive();
    void lockSharedWaiting();
    void takeOwnership(std::unique_lock<std::mutex>& lock);
    void waitForReaders(std::unique_lock<std::mutex>& lock);
    bool readersGone() const;

    Slot m_slots[READER_SLOTS];
    // Set while an exclusive owner is in or waits for the readers to leave
    // (changed under m_mutex); read by every reader, written on changes only.
    alignas(64) std::atomic<bool> m_exclusive{false};
    std::mutex m_mutex;
    std::condition_variable m_readers_gone;  // for an exclusive owner
    std::condition_variable m_changed;       // m_exclusive cleared or ownership released
    bool m_owned = false;                    // upgrade or exclusive ownership held (m_mutex)
};

}  // namespace ferrowind
