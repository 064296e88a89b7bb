// The packet and extracted-file store writers: the processing threads hand
// over the packets of flows selected for capture, the streams the files
// extracted from traffic; one bounded queue feeds a pool of writer threads
// that write a pcap file per flow or the file's content below the mount point.
#pragma once

#include <ferrowind/Event.hpp>
#include <ferrowind/Exception.hpp>

#include <log4cplus/logger.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

typedef struct DSSL_Pkt_ DSSL_Pkt;
typedef struct CapEnv_ CapEnv;

namespace ferrowind {

class FileOpenException : public Exception {
public:
    explicit FileOpenException(const std::string& path) : Exception("File open failed: ", path) {}
};

class FileWriteException : public Exception {
public:
    explicit FileWriteException(const std::string& path) : Exception("File write failed: ", path) {}
};

// Where one item is stored: mount point / folder / flow id characters 0-1 /
// 2-3 / the rest, then the file name.
class FileStoreInfo {
public:
    // Flow ids and folders become directories: a flow id shorter than 4
    // characters, or one whose pieces are not safe path components, is refused.
    class InvalidFlowIdException : public Exception {
    public:
        explicit InvalidFlowIdException(const std::string& text)
            : Exception("Flow id cannot name a file-store folder: ", text) {}
    };
    class InvalidFolderException : public Exception {
    public:
        explicit InvalidFolderException(const std::string& text)
            : Exception("Folder name cannot be used in the file store: ", text) {}
    };

    FileStoreInfo(const std::string& flowId, const std::string& mountPoint, const std::string& folder,
                  const std::string& fileName);
    virtual ~FileStoreInfo() = default;

    virtual void setFileName(const std::string& fileName);
    virtual void setFolderName(const std::string& folder) { m_folder = folder; }
    virtual const std::string& getFileName() const { return m_file_name; }
    virtual const std::string& getFolder() const { return m_folder; }
    virtual const std::string& getFullName() const { return m_full_name; }
    virtual const std::string& getFlowId() const { return m_flow_id; }

private:
    std::string m_flow_id;
    std::string m_folder;
    std::string m_file_name;
    std::string m_full_name;
};
using FileStoreInfoPtr = std::shared_ptr<FileStoreInfo>;

// The packets of one flow, already in pcap record form (16-byte record
// header, then the captured bytes, per packet, oldest first). The records
// are copied when queued and the packets given back to their owner at once,
// so nothing queued refers to a processing thread's memory.
class PacketStoreInfo : public FileStoreInfo {
public:
    static const char* const FILE_NAME;  // "capture.pcap"

    PacketStoreInfo(const std::string& flowId, const std::string& mountPoint, const std::string& folder);

    // Appends the packet's record.
    void addPacket(const DSSL_Pkt& packet);
    const std::string& getRecords() const { return m_records; }
    std::size_t getPacketCount() const { return m_packet_count; }
    std::uint32_t getLinkType() const { return m_link_type; }
    // The largest captured length among the records.
    std::uint32_t getMaxCapturedLength() const { return m_max_captured; }

private:
    std::string m_records;
    std::size_t m_packet_count = 0;
    std::uint32_t m_link_type = 0;
    std::uint32_t m_max_captured = 0;
};

// One extracted-file value: name length (16 bits), name, content length (32
// bits), content; lengths in host byte order. The blob keeps the content
// alive after the event has gone.
class ExtractedFileStoreInfo : public FileStoreInfo {
public:
    ExtractedFileStoreInfo(const std::string& flowId, const std::string& mountPoint,
                           const std::string& folder, const std::string& fileName, const Blob& file)
        : FileStoreInfo(flowId, mountPoint, folder, fileName), m_file(file) {}

    const Blob& getFile() const { return m_file; }
    // The content; false when the record is too short for its own lengths or empty.
    bool content(const char*& data, std::size_t& length) const;

private:
    Blob m_file;
};

class IOWriter {
public:
    virtual ~IOWriter() = default;
    virtual void write(const char* data, std::size_t length) = 0;
};

// One file below the store, written through its own 65,535-byte buffer.
class FileWriter : public IOWriter {
public:
    FileWriter(const std::string& folder, const std::string& fileName, const log4cplus::Logger& logger);
    ~FileWriter() override;
    FileWriter(const FileWriter&) = delete;
    FileWriter& operator=(const FileWriter&) = delete;

    void write(const char* data, std::size_t length) override;
    // Creates the folder with its parents, then opens the file (truncated);
    // FileOpenException when either fails.
    virtual void open();
    // Flushes and closes; FileWriteException when the data did not reach the file.
    void close();
    // Takes back what this writer wrote: the file is deleted, or cut back to
    // the length it had when opened for appending.
    void remove();
    const std::string& getPath() const { return m_path; }

protected:
    void prepareFolder();
    // prepareFolder, its failure logged and thrown as FileOpenException;
    // forgets an earlier append.
    void prepareFolderForOpen();
    void openStream(std::ios::openmode mode);

    std::string m_folder;
    std::string m_file_name;
    std::string m_path;
    std::ofstream m_stream;
    std::unique_ptr<char[]> m_buffer;
    bool m_folder_prepared = false;
    // Length of the file before this writer appended to it; -1: created anew.
    long long m_appended_from = -1;
    log4cplus::Logger m_logger;
};

// A flow's capture file. A flow whose packets arrive again appends to its
// file; the header's snapshot length is raised when a record needs it.
class PcapFileWriter : public FileWriter {
public:
    static constexpr std::uint32_t DEFAULT_SNAPLEN = 65535;

    // maxCaptured: the longest record that will be written.
    PcapFileWriter(const std::string& folder, const std::string& fileName, const log4cplus::Logger& logger,
                   std::uint32_t linkType, std::uint32_t maxCaptured);
    // Appends to a readable capture file of this program's form; any other
    // file at the path is replaced. Writes the global header when new.
    void open() override;

private:
    std::uint32_t m_link_type;
    std::uint32_t m_snaplen;
};

// The bounded queue of the writers: a push over capacity is refused at once.
template <typename T>
class SenderQueue {
public:
    class QueueFullException : public Exception {
    public:
        explicit QueueFullException(std::size_t size)
            : Exception("Packet sender queue is full::queue_size:: ", std::to_string(size)) {}
    };

    explicit SenderQueue(std::uint32_t capacity) : m_capacity(capacity) {}

    // Refuses only when more than the capacity is already queued.
    void push(T item) {
        {
            std::lock_guard lock(m_mutex);
            if (m_items.size() > m_capacity) throw QueueFullException(m_items.size());
            m_items.push_back(std::move(item));
        }
        m_not_empty.notify_one();
    }
    // Waits for an item; false once shut down.
    bool pop(T& item) {
        std::unique_lock lock(m_mutex);
        m_not_empty.wait(lock, [this] { return !m_items.empty() || m_shutdown; });
        if (m_shutdown) return false;
        item = std::move(m_items.front());
        m_items.pop_front();
        return true;
    }
    // Wakes every waiting writer and drops what is still queued.
    void shutdown() {
        std::deque<T> dropped;
        {
            std::lock_guard lock(m_mutex);
            m_shutdown = true;
            dropped.swap(m_items);
        }
        m_not_empty.notify_all();
    }
    bool isShutdown() const {
        std::lock_guard lock(m_mutex);
        return m_shutdown;
    }
    std::size_t size() const {
        std::lock_guard lock(m_mutex);
        return m_items.size();
    }
    void setCapacity(std::uint32_t capacity) {
        std::lock_guard lock(m_mutex);
        m_capacity = capacity;
    }

private:
    mutable std::mutex m_mutex;
    std::condition_variable m_not_empty;
    std::deque<T> m_items;
    std::uint32_t m_capacity;
    bool m_shutdown = false;
};

// One store: its queue, its writer threads and the files being written.
class PacketWriterPool {
public:
    PacketWriterPool(unsigned int threads, const std::string& mountPoint, std::uint32_t queueSize);
    // Shuts down.
    ~PacketWriterPool();
    PacketWriterPool(const PacketWriterPool&) = delete;
    PacketWriterPool& operator=(const PacketWriterPool&) = delete;

    // Takes the packet list (linked by queue_next) whatever it answers: the
    // packets are copied into the item and released to their environment.
    bool send(const std::string& flowId, const std::string& folder, DSSL_Pkt* packets, CapEnv* environment);
    bool send(const std::string& flowId, const std::string& folder, const std::string& fileName,
              const Blob& file);
    // Writers finish their current item and end; queued items are dropped.
    void shutdown();

    void setMountPoint(const std::string& mountPoint);
    void setCapacity(std::uint32_t queueSize) { m_queue.setCapacity(queueSize); }
    std::size_t queued() const { return m_queue.size(); }
    // Waits until every queued item has been written (or the pool is shut down).
    void drain();
    // The same for at most `limit`; true when nothing is left.
    bool drainFor(std::chrono::milliseconds limit);
    // Items queued and not yet written.
    std::size_t pending();

    // Run by the writer threads (public for the tests).
    void write(const PacketStoreInfo& item);
    void write(const ExtractedFileStoreInfo& item);

private:
    // Holds a path for one writer at a time.
    class PathClaim;

    void run();
    std::string mountPoint() const;
    void queue(FileStoreInfoPtr item);
    void itemDone();

    log4cplus::Logger m_logger;
    mutable std::mutex m_settings_mutex;
    std::string m_mount_point;
    SenderQueue<FileStoreInfoPtr> m_queue;
    std::mutex m_paths_mutex;
    std::condition_variable m_path_released;
    std::set<std::string> m_busy_paths;
    std::vector<std::thread> m_threads;
    std::mutex m_join_mutex;
    // Items queued and not yet written.
    std::mutex m_pending_mutex;
    std::condition_variable m_pending_done;
    std::size_t m_pending = 0;
};

// The process-wide store the controller starts and ends.
class PacketSender {
public:
    // Sets the store's values. The first call with a mount point starts the
    // writer threads and installs the store for the streams and the packet
    // cache; later calls update the values but start no threads.
    static void init(unsigned int numThreads, const std::string& mountPoint, const std::string& fileServerId,
                     std::uint32_t queueSize);
    static bool send(const std::string& flowId, const std::string& folder, DSSL_Pkt* packets,
                     CapEnv* environment);
    static bool send(const std::string& flowId, const std::string& folder, const std::string& fileName,
                     const Blob& file);
    // Lets the writers write what is queued, for at most `drainLimit` (what is
    // left then is counted and logged), then ends them for good.
    static void shutdown(std::chrono::milliseconds drainLimit = SHUTDOWN_DRAIN_LIMIT);
    static constexpr std::chrono::milliseconds SHUTDOWN_DRAIN_LIMIT{10000};
    // Items queued and not yet written (0 without writers).
    static std::size_t pending();

    static std::string getMountPoint();
    static std::string getFileServerId();

private:
    static std::shared_ptr<PacketWriterPool> pool();
};

}  // namespace ferrowind
