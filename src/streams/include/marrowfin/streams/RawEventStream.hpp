// The stream kind "event": one JSON document per event, appended to the
// stream's pending batch until the size limit or the sender's timer hands the
// batch out whole.
#pragma once

#include <marrowfin/streams/SerializedEvent.hpp>
#include <marrowfin/streams/Stream.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace ferrowind {

class RawEventStream : public Stream {
public:
    // Threads whose slot number is below this gather documents in a batch
    // of their own first; the others append to the shared one at once.
    static constexpr std::uint32_t THREAD_BATCHES = 64;
    // The most documents a thread's own batch holds before it joins the shared one.
    static constexpr std::size_t THREAD_BATCH_MAX = 32;

    RawEventStream() = default;
    ~RawEventStream() override;

    // Stream::parseConfig, then an event type is required.
    void parseConfig(yajl_val config, const Vocabulary& vocabulary) override;
    const char* getType() const override { return "event"; }
    std::size_t process(const EventPtr& event, SerializedEvents& out) override;
    std::size_t flushCache(SerializedEvents& out) override;

    // Documents waiting in the cache, the threads' own batches included.
    std::uint64_t getCacheSize() const;
    std::uint64_t getCount() const override { return getCacheSize(); }
    std::shared_ptr<TextPool> textPool() const override { return m_texts; }

protected:
    // The pending batch into `out` (emptied first). `lock` holds
    // m_pending_mutex and is released on return.
    void takePending(std::unique_lock<std::mutex>& lock, SerializedEvents& out);

    // Held only to add documents to the shared batch or to hand it out: the
    // documents are written outside it, into each thread's own writer, and
    // a full batch leaves by its buffer, uncopied (the other processing
    // threads waited on the lock, each through a sleep, while 1000
    // documents were copied).
    mutable std::mutex m_pending_mutex;
    SerializedEvents m_pending;

private:
    // Held for a short copy at most, and by its own thread per event: a
    // spin on one flag, without the mutex's calls and its second locked
    // instruction to release.
    class BatchLock {
    public:
        void lock() {
            while (m_held.exchange(true, std::memory_order_acquire)) wait();
        }
        void unlock() { m_held.store(false, std::memory_order_release); }

    private:
        void wait();
        std::atomic<bool> m_held{false};
    };

    // A thread's own documents, not yet in m_pending, written in place by
    // that thread: each followed by its newline. Its lock is taken by that
    // thread (nobody else's line is written per event) and by the flushes;
    // it is taken before m_pending_mutex, never after.
    struct alignas(64) ThreadBatch {
        BatchLock mutex;
        JsonWriter text;
        std::vector<SerializedEvents::Entry> entries;
    };

    // How many documents a thread's batch gathers (below 2: none is used).
    std::size_t threadBatchMax() const;
    // The calling thread's batch, made on its first document (with
    // m_pending_mutex held: the shared batch may have to go first, into
    // `out`); null when the thread has none.
    ThreadBatch* threadBatch(SerializedEvents& out, bool& tookPending);
    // With m_pending_mutex held: `documents` join the shared batch, which
    // goes out first when they would not fit; it goes out after them when
    // the threads' batches might no longer fit beside it. True when it went
    // out (into `out`; `lock` then released).
    bool addPending(std::unique_lock<std::mutex>& lock, ThreadBatch& documents, SerializedEvents& out);
    bool addPending(std::unique_lock<std::mutex>& lock, const boost::posix_time::ptime& time,
                    std::string_view json, SerializedEvents& out);
    // With m_pending_mutex held: the shared batch into `out` (emptied
    // first), its text buffer handed on; the next one starts in a buffer a
    // sender gave back. A failure leaves the batch pending.
    void detachPending(SerializedEvents& out);
    bool pendingFull(std::size_t adding) const;
    bool pendingLeavesNoRoom() const;

    std::atomic<ThreadBatch*> m_thread_batches[THREAD_BATCHES] = {};
    std::uint32_t m_thread_batch_count = 0;  // made so far (m_pending_mutex)
    // The sent batches' buffers, back from the sender (bounded).
    std::shared_ptr<TextPool> m_texts = std::make_shared<TextPool>();
    std::size_t m_text_room = 0;  // a batch text's room, the largest so far (m_pending_mutex)
};

}  // namespace ferrowind
