#include <marrowfin/streams/RawEventStream.hpp>

#include <ferrowind/ThreadSlot.hpp>

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include <algorithm>
#include <bit>
#include <string_view>
#include <thread>

namespace ferrowind {

namespace {

// An append holds the lock for a fraction of a microsecond, and the
// processing threads append at once: one that finds it taken tries again a
// while before it sleeps in the kernel, which costs it far longer.
void lockSoon(std::unique_lock<std::mutex>& lock) {
    for (int attempt = 0; attempt < 200; ++attempt) {
        if (lock.try_lock()) return;
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
    }
    lock.lock();
}

}  // namespace

void RawEventStream::BatchLock::wait() {
    for (int attempt = 0; m_held.load(std::memory_order_relaxed); ++attempt) {
        if (attempt < 200) {
#if defined(__x86_64__) || defined(__i386__)
            __builtin_ia32_pause();
#endif
        } else {
            std::this_thread::yield();
        }
    }
}

RawEventStream::~RawEventStream() {
    for (auto& batch : m_thread_batches) delete batch.load(std::memory_order_relaxed);
}

void RawEventStream::parseConfig(yajl_val config, const Vocabulary& vocabulary) {
    Stream::parseConfig(config, vocabulary);
    if (getEventTermType() == Vocabulary::UNDEFINED_TERM_REF) throw EventTypeRequiredException();
}

// Every thread's batch, one short of full, fits beside the shared batch with
// room for one more to join it (64 * (n - 1) + n < max while n <= max / 128),
// so a batch handed out never exceeds the maximum and a flush takes every
// document once the threads stopped.
std::size_t RawEventStream::threadBatchMax() const {
    if (m_max == 0) return THREAD_BATCH_MAX;
    return std::min<std::uint64_t>(THREAD_BATCH_MAX, m_max / (2 * THREAD_BATCHES));
}

bool RawEventStream::pendingFull(std::size_t adding) const {
    return m_max != 0 && m_pending.size() + adding > m_max;
}

bool RawEventStream::pendingLeavesNoRoom() const {
    if (m_max == 0) return false;
    const std::size_t perThread = std::max<std::size_t>(threadBatchMax(), 1) - 1;
    return m_pending.size() + m_thread_batch_count * perThread >= m_max;
}

std::uint64_t RawEventStream::getCacheSize() const {
    std::uint64_t size = 0;
    for (const auto& slot : m_thread_batches) {
        ThreadBatch* batch = slot.load(std::memory_order_acquire);
        if (batch == nullptr) continue;
        std::lock_guard<BatchLock> lock(batch->mutex);
        size += batch->entries.size();
    }
    std::lock_guard<std::mutex> lock(m_pending_mutex);
    return size + m_pending.size();
}

RawEventStream::ThreadBatch* RawEventStream::threadBatch(SerializedEvents& out, bool& tookPending) {
    const std::uint32_t slot = threadSlot();
    if (slot >= THREAD_BATCHES) return nullptr;
    ThreadBatch* batch = m_thread_batches[slot].load(std::memory_order_acquire);
    if (batch != nullptr) return batch;
    std::unique_lock<std::mutex> lock(m_pending_mutex, std::defer_lock);
    lockSoon(lock);
    batch = m_thread_batches[slot].load(std::memory_order_relaxed);
    if (batch != nullptr) return batch;
    batch = new ThreadBatch;
    m_thread_batches[slot].store(batch, std::memory_order_release);
    ++m_thread_batch_count;
    // One batch more may no longer fit beside the shared one.
    if (pendingLeavesNoRoom()) {
        takePending(lock, out);
        tookPending = true;
    }
    return batch;
}

bool RawEventStream::addPending(std::unique_lock<std::mutex>& lock, ThreadBatch& documents,
                                SerializedEvents& out) {
    const std::string_view text(documents.text.data(), documents.text.size());
    if (pendingFull(documents.entries.size())) {
        // The shared batch goes first; these start the next one.
        detachPending(out);
        m_pending.appendWritten(text, documents.entries);
        lock.unlock();
        return true;
    }
    m_pending.appendWritten(text, documents.entries);
    if (!pendingLeavesNoRoom()) return false;
    takePending(lock, out);
    return true;
}

bool RawEventStream::addPending(std::unique_lock<std::mutex>& lock, const boost::posix_time::ptime& time,
                                std::string_view json, SerializedEvents& out) {
    if (pendingFull(1)) {
        detachPending(out);
        m_pending.emplace_back(time, json);
        lock.unlock();
        return true;
    }
    m_pending.emplace_back(time, json);
    if (!pendingLeavesNoRoom()) return false;
    takePending(lock, out);
    return true;
}

std::size_t RawEventStream::process(const EventPtr& event, SerializedEvents& out) {
    const std::size_t gather = m_max == 1 ? 0 : threadBatchMax();
    bool took = false;
    if (gather >= 2) {
        // The common case writes only this thread's lines, the document
        // straight into its own batch; the shared batch is locked once per
        // `gather` documents.
        if (ThreadBatch* own = threadBatch(out, took)) {
            std::lock_guard<BatchLock> ownLock(own->mutex);
            const std::size_t start = own->text.size();
            try {
                // Nothing of the document stays when any step of it fails.
                const boost::posix_time::ptime time = serializeAppend(*event, own->text);
                const std::size_t newline_at = own->text.size();
                own->text.newline();
                own->entries.push_back(SerializedEvents::Entry{newline_at, time});
            } catch (...) {
                own->text.truncate(start);
                // A shared batch already taken for this call still goes out.
                if (!took) throw;
                try {
                    throw;
                } catch (const std::exception& e) {
                    reportError("event processing failed", e.what());
                } catch (...) {
                    reportError("event processing failed", "unknown exception");
                }
            }
            if (own->entries.size() >= gather && !took) {
                std::unique_lock<std::mutex> lock(m_pending_mutex, std::defer_lock);
                lockSoon(lock);
                took = addPending(lock, *own, out);
                own->text.clear();
                own->entries.clear();
            }
            if (!took) return 0;
            setLastFlush(boost::posix_time::microsec_clock::universal_time());
            return out.size();
        }
    }
    JsonWriter& writer = threadWriter();
    const boost::posix_time::ptime time = serialize(*event, writer);
    const std::string_view json(writer.data(), writer.size());
    if (m_max == 1) {
        out.clear();
        out.emplace_back(time, json);
        return 1;
    }
    {
        std::unique_lock<std::mutex> lock(m_pending_mutex, std::defer_lock);
        lockSoon(lock);
        took = addPending(lock, time, json, out);
    }
    if (!took) return 0;
    setLastFlush(boost::posix_time::microsec_clock::universal_time());
    return out.size();
}

std::size_t RawEventStream::flushCache(SerializedEvents& out) {
    // The threads' batches join the shared one (each thread's documents
    // after its earlier ones); one that would not fit beside it waits for
    // the next flush, as a batch never exceeds the maximum.
    for (auto& slot : m_thread_batches) {
        ThreadBatch* batch = slot.load(std::memory_order_acquire);
        if (batch == nullptr) continue;
        std::lock_guard<BatchLock> own(batch->mutex);
        if (batch->entries.empty()) continue;
        std::unique_lock<std::mutex> lock(m_pending_mutex, std::defer_lock);
        lockSoon(lock);
        if (pendingFull(batch->entries.size())) continue;
        m_pending.appendWritten(std::string_view(batch->text.data(), batch->text.size()), batch->entries);
        batch->text.clear();
        batch->entries.clear();
    }
    {
        std::unique_lock<std::mutex> lock(m_pending_mutex);
        takePending(lock, out);
    }
    setLastFlush(boost::posix_time::microsec_clock::universal_time());
    return out.size();
}

void RawEventStream::takePending(std::unique_lock<std::mutex>& lock, SerializedEvents& out) {
    if (m_pending.empty()) {
        out.clear();
        lock.unlock();
        return;
    }
    detachPending(out);
    lock.unlock();
}

void RawEventStream::detachPending(SerializedEvents& out) {
    // The sender posts the batch's buffer as it is and gives it back once
    // sent: the stream's batches go round a few buffers whose pages are
    // present, instead of a fresh copy for each batch. Without one back
    // yet (or one of a small batch a timer sent), the next batch gets room
    // for the largest so far, rounded to a power of two so that batch after
    // batch asks the allocator for the same size (a size just above the last
    // would get fresh pages) and never grows by copies.
    m_text_room = std::max(m_text_room, std::bit_ceil(m_pending.text().size() + 1) - 1);
    std::string next = m_texts->take();
    if (next.capacity() < m_text_room) next.reserve(m_text_room);
    m_pending.handOver(out, std::move(next));
}

}  // namespace ferrowind
