// Emptied text buffers given back by whoever finished with them (a sender,
// once a request body went out) for the next batch of the stream that made
// them. A batch made on a processing thread and freed on the sender's would
// otherwise be written into fresh pages batch after batch.
#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace ferrowind {

class TextPool {
public:
    // At most this many buffers are kept; those past it, and any larger
    // than MAX_CAPACITY, are freed.
    static constexpr std::size_t MAX_TEXTS = 4;
    static constexpr std::size_t MAX_CAPACITY = std::size_t{64} << 20;

    TextPool() { m_texts.reserve(MAX_TEXTS); }
    TextPool(const TextPool&) = delete;
    TextPool& operator=(const TextPool&) = delete;

    // The buffer given back last (its pages the most likely in cache),
    // emptied; an empty string when none is kept.
    std::string take() {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_texts.empty()) return {};
        std::string text = std::move(m_texts.back());
        m_texts.pop_back();
        return text;
    }

    // Never throws: called from request destructors.
    void give(std::string text) noexcept {
        // A string's own small room is no allocation worth keeping.
        if (text.capacity() > MAX_CAPACITY || text.capacity() <= std::string().capacity()) return;
        text.clear();
        try {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (m_texts.size() < MAX_TEXTS) m_texts.push_back(std::move(text));  // within the room reserved
        } catch (...) {
            // A lock that cannot be taken only costs the reuse.
        }
    }

    std::size_t size() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_texts.size();
    }

private:
    mutable std::mutex m_mutex;
    std::vector<std::string> m_texts;
};

}  // namespace ferrowind
