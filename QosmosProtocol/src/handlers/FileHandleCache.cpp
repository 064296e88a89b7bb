#include <qosmos/FileHandleCache.hpp>

#include <ferrowind/Blob.hpp>

#include <log4cplus/loggingmacros.h>

#include <mutex>

namespace qosmos::handlers {

namespace file_handle_cache_detail {

std::time_t wallClock() { return std::time(nullptr); }

std::string bounded(const std::string& s) {
    return s.size() > FileHandleCache::kMaxText ? s.substr(0, FileHandleCache::kMaxText) : s;
}

std::size_t bytesOf(const std::string& handle, const FileHandleKeyValue& r) {
    return sizeof(FileHandleKeyValue) + 128 + 2 * handle.size() + r.mountPoint.size() + r.path.size() +
           r.fileName.size() + r.mountPoint2.size() + r.path2.size() + r.fileName2.size();
}

}  // namespace file_handle_cache_detail

using namespace file_handle_cache_detail;

std::string handleHex(const std::string& handle) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    out.reserve(handle.size() * 2);
    for (unsigned char c : handle) out += digits[c >> 4], out += digits[c & 15];
    return out;
}

std::string FileHandleKeyValue::toString() const {
    return "mount_point:" + mountPoint + "; path:" + path + "; file_name:" + fileName;
}

std::string FileHandleKeyValue::getParentPath(std::string path) {
    if (path == "." || path == "..") return path;
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) return std::string();
    if (slash == 0) return path.size() > 1 ? "/" : std::string();
    return path.substr(0, slash);
}

std::string FileHandleKeyValue::getFileNameFromPath(std::string path) {
    if (path == "." || path == "..") return std::string();
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string FileHandleKeyValue::getFullFileName(std::string path, std::string name) {
    if (path.empty()) return name == "." || name == ".." ? std::string() : name;
    if (name.empty() || name == ".") return path;
    if (name == "..") return getParentPath(path);
    return path + "/" + name;
}

FileHandleCache::FileHandleCache(std::uint64_t capacity, std::uint64_t bytesPerEntry)
    : m_capacity(capacity),
      m_bytes_per_entry(bytesPerEntry),
      m_logger(log4cplus::Logger::getInstance("stream.protocols.nfs.cache")),
      m_now(wallClock) {}

void FileHandleCache::setLogger(const log4cplus::Logger& logger) {
    {
        std::unique_lock lock(m_mutex);
        m_logger = logger;
    }
    LOG4CPLUS_DEBUG(logger, "FileHandleCache logger set");
}

void FileHandleCache::removeBack(const char* why) {
    const Entry& back = m_entries.back();
    LOG4CPLUS_DEBUG(m_logger, why << handleHex(back.handle) << "=" << back.record->toString());
    m_bytes -= back.bytes;
    m_index.erase(back.handle);
    m_entries.pop_back();
}

void FileHandleCache::store(const std::string& handle, const FileHandleRecord& record) {
    if (!record) return;
    auto copy = std::make_shared<FileHandleKeyValue>();
    copy->mountPoint = bounded(record->mountPoint);
    copy->path = bounded(record->path);
    copy->fileName = bounded(record->fileName);
    copy->mountPoint2 = bounded(record->mountPoint2);
    copy->path2 = bounded(record->path2);
    copy->fileName2 = bounded(record->fileName2);
    copy->timestamp = record->timestamp;
    const std::size_t size = bytesOf(handle, *copy);
    m_counters.stores.fetch_add(1, std::memory_order_relaxed);
    std::unique_lock lock(m_mutex);
    if (auto it = m_index.find(handle); it != m_index.end()) {
        m_bytes -= it->second->bytes;
        m_entries.erase(it->second);
        m_index.erase(it);
    }
    m_entries.push_front(Entry{handle, std::move(copy), size});
    m_index.emplace(handle, m_entries.begin());
    m_bytes += size;
    const std::uint64_t cap = capacity();
    // The hard bound: past twice the capacity or the byte bound, the least recently used go now.
    while (m_entries.size() > 1 && (m_entries.size() > 2 * cap || m_bytes > maxBytes())) {
        removeBack("evicted ");
        m_counters.evicted.fetch_add(1, std::memory_order_relaxed);
    }
    if (m_entries.size() <= cap) return;
    const std::time_t now = m_now();
    if (m_next_cleanup == 0) {
        m_next_cleanup = now + kCleanupInterval;
        return;
    }
    if (now <= m_next_cleanup) return;
    const std::size_t surplus = m_entries.size() - cap;
    LOG4CPLUS_DEBUG(m_logger, "FileHandleCache need to cleanup " << surplus << "entries");
    for (std::size_t i = 0; i < surplus; ++i) removeBack("erased ");
    m_counters.cleaned.fetch_add(surplus, std::memory_order_relaxed);
    m_next_cleanup = now + kCleanupInterval;
}

bool FileHandleCache::lookup(const std::string& handle, FileHandleRecord& record) {
    std::unique_lock lock(m_mutex);
    auto it = m_index.find(handle);
    if (it == m_index.end()) {
        m_counters.misses.fetch_add(1, std::memory_order_relaxed);
        return false;
    }
    m_entries.splice(m_entries.begin(), m_entries, it->second);
    // A copy: the caller may write into what it is handed.
    record = std::make_shared<FileHandleKeyValue>(*it->second->record);
    m_counters.hits.fetch_add(1, std::memory_order_relaxed);
    return true;
}

bool FileHandleCache::findHandle(const FileHandleKeyValue& record, std::string& handle) const {
    std::shared_lock lock(m_mutex);
    for (const Entry& e : m_entries) {
        const FileHandleKeyValue& r = *e.record;
        if (r.fileName == record.fileName && r.path == record.path && r.mountPoint == record.mountPoint) {
            handle = e.handle;
            return true;
        }
    }
    return false;
}

std::size_t FileHandleCache::size() const {
    std::shared_lock lock(m_mutex);
    return m_entries.size();
}

std::size_t FileHandleCache::bytes() const {
    std::shared_lock lock(m_mutex);
    return m_bytes;
}

void FileHandleCache::clear() {
    std::unique_lock lock(m_mutex);
    m_entries.clear();
    m_index.clear();
    m_bytes = 0;
    m_next_cleanup = 0;
}

void XIDCache::store(const unsigned& xid, const FileHandleRecord& record) {
    if (!record) return;
    const std::time_t now = m_now();
    auto it = m_records.find(xid);
    if (it != m_records.end()) {
        FileHandleKeyValue& held = *it->second;
        if (&held != record.get()) {
            held.mountPoint = record->mountPoint;
            held.path = record->path;
            held.fileName = record->fileName;
            held.mountPoint2 = record->mountPoint2;
            held.path2 = record->path2;
            held.fileName2 = record->fileName2;
        }
        held.timestamp = now;
    } else if (m_records.size() < kMaxEntries) {
        record->timestamp = now;
        m_records.emplace(xid, record);
    }
    if (m_next_sweep == 0) {
        m_next_sweep = now + kExpiry;
        return;
    }
    if (now <= m_next_sweep) return;
    for (auto i = m_records.begin(); i != m_records.end();)
        i = i->second->timestamp + static_cast<std::time_t>(kExpiry) < now ? m_records.erase(i)
                                                                           : std::next(i);
    m_next_sweep = now + kExpiry;
}

bool XIDCache::lookup(const unsigned& xid, FileHandleRecord& record) const {
    auto it = m_records.find(xid);
    if (it == m_records.end()) return false;
    record = it->second;
    return true;
}

}  // namespace qosmos::handlers
