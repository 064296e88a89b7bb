// What NFS file handles stand for, learnt from MOUNT and NFS replies: the process-wide caches the
// processing threads share (each behind its own reader/writer lock) and the per-flow map from an
// RPC transaction id to the record being built between a call and its reply.
#pragma once

#include <log4cplus/logger.h>

#include <atomic>
#include <cstdint>
#include <ctime>
#include <list>
#include <memory>
#include <shared_mutex>
#include <string>
#include <unordered_map>

namespace qosmos::handlers {

// What a handle stands for; the second set names a request's second file (a rename's target).
struct FileHandleKeyValue {
    std::string mountPoint, path, fileName;
    std::string mountPoint2, path2, fileName2;
    std::time_t timestamp = 0;  // last stored in an XIDCache

    std::string toString() const;
    // The path of `name` inside the directory `path` ("." and ".." followed).
    static std::string getFullFileName(std::string path, std::string name);
    static std::string getParentPath(std::string path);
    static std::string getFileNameFromPath(std::string path);
};
using FileHandleRecord = std::shared_ptr<FileHandleKeyValue>;

// A handle as log records show it: lower-case hex, two digits a byte.
std::string handleHex(const std::string& handle);

struct FileHandleCacheCounters {
    std::atomic<std::uint64_t> stores{0}, hits{0}, misses{0};
    std::atomic<std::uint64_t> cleaned{0};  // entries the periodic clean-up removed
    std::atomic<std::uint64_t> evicted{0};  // entries removed at once at the hard bound
};

// A least-recently-used map from handle bytes to record, trimmed back to its capacity at most once
// per clean-up interval; it never holds more than twice its capacity, nor more than its byte bound.
// The cache keeps its own copy of each record, so a record that another thread found is never
// written.
class FileHandleCache {
public:
    using Clock = std::time_t (*)();
    static constexpr std::uint32_t kCleanupInterval = 300;
    static constexpr std::size_t kMaxText = 4096;  // longest path or name kept

    explicit FileHandleCache(std::uint64_t capacity, std::uint64_t bytesPerEntry = 2048);

    void store(const std::string& handle, const FileHandleRecord& record);
    bool lookup(const std::string& handle, FileHandleRecord& record);
    // The most recently used handle that stands for the record's first file (its mount point, path
    // and name): the handle a rename of that file moves.
    bool findHandle(const FileHandleKeyValue& record, std::string& handle) const;
    void setLogger(const log4cplus::Logger& logger);

    void setCapacity(std::uint64_t capacity) { m_capacity.store(capacity, std::memory_order_relaxed); }
    std::uint64_t capacity() const { return m_capacity.load(std::memory_order_relaxed); }
    std::uint64_t maxBytes() const { return capacity() * m_bytes_per_entry * 2; }
    std::size_t size() const;
    std::size_t bytes() const;
    const FileHandleCacheCounters& counters() const { return m_counters; }
    void setClock(Clock now) { m_now = now; }  // tests
    void clear();

private:
    struct Entry {
        std::string handle;
        std::shared_ptr<const FileHandleKeyValue> record;  // the cache's own copy
        std::size_t bytes;
    };
    void removeBack(const char* why);

    std::list<Entry> m_entries;  // most recently stored or found first
    std::unordered_map<std::string, std::list<Entry>::iterator> m_index;
    std::size_t m_bytes = 0;
    std::atomic<std::uint64_t> m_capacity;
    const std::uint64_t m_bytes_per_entry;
    std::time_t m_next_cleanup = 0;
    mutable std::shared_mutex m_mutex;
    log4cplus::Logger m_logger;
    Clock m_now;
    FileHandleCacheCounters m_counters;
};

// One flow's records per RPC transaction id; not locked (one processing thread).
class XIDCache {
public:
    static constexpr std::uint32_t kExpiry = 300;
    static constexpr std::size_t kMaxEntries = 4096;  // calls waiting for their replies

    virtual ~XIDCache() = default;
    void store(const unsigned& xid, const FileHandleRecord& record);
    bool lookup(const unsigned& xid, FileHandleRecord& record) const;
    void erase(const unsigned& xid) { m_records.erase(xid); }
    std::size_t size() const { return m_records.size(); }
    void setClock(FileHandleCache::Clock now) { m_now = now; }  // tests

private:
    std::unordered_map<std::uint32_t, FileHandleRecord> m_records;
    std::time_t m_next_sweep = 0;
    FileHandleCache::Clock m_now = [] { return std::time(nullptr); };
};

}  // namespace qosmos::handlers
