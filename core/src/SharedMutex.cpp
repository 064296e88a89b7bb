#include <ferrowind/SharedMutex.hpp>

namespace ferrowind {

bool SharedMutex::readersGone() const {
    for (const Slot& slot : m_slots)
        if (slot.readers.load(std::memory_order_seq_cst) != 0) return false;
    return true;
}

void SharedMutex::readerLeftWhileExclusive() {
    std::lock_guard lock(m_mutex);
    m_readers_gone.notify_all();
}

void SharedMutex::lockSharedWaiting() {
    std::atomic<std::uint32_t>& readers = slot();
    std::unique_lock lock(m_mutex);
    for (;;) {
        // Cleared under m_mutex: the wake-up is not missed.
        m_changed.wait(lock, [this] { return !m_exclusive.load(std::memory_order_seq_cst); });
        readers.fetch_add(1, std::memory_order_seq_cst);
        if (!m_exclusive.load(std::memory_order_seq_cst)) return;
        readers.fetch_sub(1, std::memory_order_seq_cst);
        m_readers_gone.notify_all();
    }
}

void SharedMutex::takeOwnership(std::unique_lock<std::mutex>& lock) {
    m_changed.wait(lock, [this] { return !m_owned; });
    m_owned = true;
}

void SharedMutex::waitForReaders(std::unique_lock<std::mutex>& lock) {
    m_readers_gone.wait(lock, [this] { return readersGone(); });
}

void SharedMutex::lock() {
    std::unique_lock lock(m_mutex);
    takeOwnership(lock);
    m_exclusive.store(true, std::memory_order_seq_cst);
    waitForReaders(lock);
}

void SharedMutex::unlock() {
    {
        std::lock_guard lock(m_mutex);
        m_exclusive.store(false, std::memory_order_seq_cst);
        m_owned = false;
    }
    m_changed.notify_all();
}

// An upgrade owner is not counted among the readers: no exclusive owner can
// be in while it holds the ownership.
void SharedMutex::lock_upgrade() {
    std::unique_lock lock(m_mutex);
    takeOwnership(lock);
}

void SharedMutex::unlock_upgrade() {
    {
        std::lock_guard lock(m_mutex);
        m_owned = false;
    }
    m_changed.notify_all();
}

void SharedMutex::unlock_upgrade_and_lock() {
    std::unique_lock lock(m_mutex);
    m_exclusive.store(true, std::memory_order_seq_cst);
    waitForReaders(lock);
}

void SharedMutex::unlock_and_lock_upgrade() {
    {
        std::lock_guard lock(m_mutex);
        m_exclusive.store(false, std::memory_order_seq_cst);
    }
    m_changed.notify_all();
}

}  // namespace ferrowind
