#include <ferrowind/SharedMutex.hpp>

namespace ferrowind {

void SharedMutex::lockSharedWaiting() {
    std::unique_lock lock(m_mutex);
    for (;;) {
        std::uint32_t state = m_state.load(std::memory_order_relaxed);
        if ((state & EXCLUSIVE) != 0) {
            // Cleared under m_mutex: the wake-up is not missed.
            m_changed.wait(lock);
            continue;
        }
        if (m_state.compare_exchange_weak(state, state + 1, std::memory_order_acquire,
                                          std::memory_order_relaxed))
            return;
    }
}

void SharedMutex::takeOwnership(std::unique_lock<std::mutex>& lock) {
    m_changed.wait(lock, [this] { return !m_owned; });
    m_owned = true;
}

void SharedMutex::waitForReaders(std::unique_lock<std::mutex>& lock) {
    m_readers_gone.wait(lock, [this] { return m_state.load(std::memory_order_acquire) == EXCLUSIVE; });
}

void SharedMutex::lock() {
    std::unique_lock lock(m_mutex);
    takeOwnership(lock);
    m_state.fetch_or(EXCLUSIVE, std::memory_order_relaxed);
    waitForReaders(lock);
}

void SharedMutex::unlock() {
    {
        std::lock_guard lock(m_mutex);
        m_state.store(0, std::memory_order_release);
        m_owned = false;
    }
    m_changed.notify_all();
}

void SharedMutex::lock_upgrade() {
    {
        std::unique_lock lock(m_mutex);
        takeOwnership(lock);
    }
    // No exclusive owner can be in now: this is one reader more.
    m_state.fetch_add(1, std::memory_order_acquire);
}

void SharedMutex::unlock_upgrade() {
    m_state.fetch_sub(1, std::memory_order_release);
    {
        std::lock_guard lock(m_mutex);
        m_owned = false;
    }
    m_changed.notify_all();
}

void SharedMutex::unlock_upgrade_and_lock() {
    std::unique_lock lock(m_mutex);
    // This owner's read becomes the exclusive bit in one step.
    m_state.fetch_add(EXCLUSIVE - 1, std::memory_order_relaxed);
    waitForReaders(lock);
}

void SharedMutex::unlock_and_lock_upgrade() {
    {
        std::lock_guard lock(m_mutex);
        m_state.store(1, std::memory_order_release);
    }
    m_changed.notify_all();
}

}  // namespace ferrowind
