#include <marrowfin/senders/PacketSender.hpp>

#include <dozi/algorithm.hpp>

#include <marrowfin/streams/FileStore.hpp>

#include <dssl/packet.h>
#include <sniffer/PacketProcessor.hpp>

#include <log4cplus/loggingmacros.h>

#include <sys/stat.h>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <sstream>

namespace ferrowind {

namespace {

constexpr std::uint32_t STORE_PCAP_MAGIC = 0xa1b2c3d4;
constexpr std::size_t STORE_PCAP_HEADER_SIZE = 24;
constexpr std::size_t STORE_FILE_WRITER_BUFFER_SIZE = 65535;

template <typename T>
void storeAppendHostOrder(std::string& out, T value) {
    out.append(reinterpret_cast<const char*>(&value), sizeof value);
}

std::string joinStorePath(const std::string& base, const std::string& part) {
    if (part.empty()) return base;
    if (base.empty() || base.back() == '/') return base + part;
    return base + "/" + part;
}

// Gives a packet list back to its environment (its release hook, or free).
void releasePacketList(DSSL_Pkt* packet, CapEnv* environment) {
    while (packet != nullptr) {
        DSSL_Pkt* next = packet->queue_next;
        doPktFree(packet, environment);
        packet = next;
    }
}

std::string storeThreadHex() {
    std::ostringstream out;
    out << std::hex << std::this_thread::get_id();
    return out.str();
}

}  // namespace

// ------------------------------------------------------------------ items

FileStoreInfo::FileStoreInfo(const std::string& flowId, const std::string& mountPoint,
                             const std::string& folder, const std::string& fileName)
    : m_flow_id(flowId), m_file_name(fileName) {
    if (flowId.size() < 4) throw InvalidFlowIdException("\"" + flowId + "\" (fewer than 4 characters)");
    const std::string first = flowId.substr(0, 2);
    const std::string second = flowId.substr(2, 2);
    const std::string rest = flowId.substr(4);
    // Flow ids may come from another instance's events: they must not leave the store.
    if (!isSafePathComponent(first) || !isSafePathComponent(second) ||
        (!rest.empty() && !isSafePathComponent(rest)))
        throw InvalidFlowIdException("\"" + flowId + "\"");
    if (!folder.empty() && !isSafePathComponent(folder)) throw InvalidFolderException("\"" + folder + "\"");
    m_folder =
        joinStorePath(joinStorePath(joinStorePath(joinStorePath(mountPoint, folder), first), second), rest);
    m_full_name = joinStorePath(m_folder, m_file_name);
}

void FileStoreInfo::setFileName(const std::string& fileName) {
    m_file_name = fileName;
    m_full_name = joinStorePath(m_folder, m_file_name);
}

const char* const PacketStoreInfo::FILE_NAME = "capture.pcap";

PacketStoreInfo::PacketStoreInfo(const std::string& flowId, const std::string& mountPoint,
                                 const std::string& folder)
    : FileStoreInfo(flowId, mountPoint, folder, FILE_NAME) {}

void PacketStoreInfo::addPacket(const DSSL_Pkt& packet) {
    if (m_packet_count == 0) m_link_type = packet.link_type;
    storeAppendHostOrder(m_records, static_cast<std::uint32_t>(packet.capture_time.tv_sec));
    storeAppendHostOrder(m_records, static_cast<std::uint32_t>(packet.capture_time.tv_usec));
    storeAppendHostOrder(m_records, packet.captured_length);
    storeAppendHostOrder(m_records, packet.wire_length);
    m_records.append(reinterpret_cast<const char*>(packet.frame), packet.captured_length);
    if (packet.captured_length > m_max_captured) m_max_captured = packet.captured_length;
    ++m_packet_count;
}

bool ExtractedFileStoreInfo::content(const char*& data, std::size_t& length) const {
    const std::size_t size = m_file.size();
    if (size < 2) return false;
    std::uint16_t name_length = 0;
    std::memcpy(&name_length, m_file.get(), sizeof name_length);
    if (size < std::size_t{name_length} + 6) return false;
    std::uint32_t content_length = 0;
    std::memcpy(&content_length, m_file.get() + 2 + name_length, sizeof content_length);
    if (size < std::uint64_t{content_length} + name_length + 6 || content_length == 0) return false;
    data = m_file.get() + 6 + name_length;
    length = content_length;
    return true;
}

// ---------------------------------------------------------------- writers

FileWriter::FileWriter(const std::string& folder, const std::string& fileName,
                       const log4cplus::Logger& logger)
    : m_folder(folder),
      m_file_name(fileName),
      m_buffer(new char[STORE_FILE_WRITER_BUFFER_SIZE]),
      m_logger(logger) {
    m_stream.rdbuf()->pubsetbuf(m_buffer.get(), STORE_FILE_WRITER_BUFFER_SIZE);
}

FileWriter::~FileWriter() {
    if (m_stream.is_open() && !m_stream.fail()) m_stream.close();
}

void FileWriter::prepareFolder() {
    if (!m_folder_prepared) {
        std::filesystem::create_directories(m_folder);
        m_folder_prepared = true;
    }
    m_path = joinStorePath(m_folder, m_file_name);
}

void FileWriter::openStream(std::ios::openmode mode) {
    m_stream.open(m_path, std::ios::out | std::ios::binary | mode);
    if (!m_stream.is_open()) {
        LOG4CPLUS_ERROR(m_logger, "Write, Open:: " << m_path << ": " << std::strerror(errno));
        throw FileOpenException(m_path);
    }
}

void FileWriter::prepareFolderForOpen() {
    try {
        prepareFolder();
    } catch (const std::exception& e) {
        LOG4CPLUS_ERROR(m_logger, "Write, Open:: " << e.what());
        throw FileOpenException(joinStorePath(m_folder, m_file_name));
    }
    m_appended_from = -1;
}

void FileWriter::open() {
    prepareFolderForOpen();
    openStream(std::ios::trunc);
}

void FileWriter::write(const char* data, std::size_t length) {
    m_stream.write(data, static_cast<std::streamsize>(length));
    if (m_stream.fail()) throw FileWriteException(m_path);
}

void FileWriter::close() {
    if (!m_stream.is_open()) return;
    m_stream.close();
    if (m_stream.fail()) throw FileWriteException(m_path);
}

void FileWriter::remove() {
    if (m_stream.is_open()) m_stream.close();
    m_stream.clear();
    if (m_path.empty()) return;
    std::error_code ignored;
    if (m_appended_from >= 0)
        std::filesystem::resize_file(m_path, static_cast<std::uintmax_t>(m_appended_from), ignored);
    else
        std::filesystem::remove(m_path, ignored);
}

PcapFileWriter::PcapFileWriter(const std::string& folder, const std::string& fileName,
                               const log4cplus::Logger& logger, std::uint32_t linkType,
                               std::uint32_t maxCaptured)
    : FileWriter(folder, fileName, logger),
      m_link_type(linkType),
      m_snaplen(maxCaptured > DEFAULT_SNAPLEN ? maxCaptured : DEFAULT_SNAPLEN) {}

void PcapFileWriter::open() {
    prepareFolderForOpen();
    struct stat info {};
    if (::stat(m_path.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
        static_cast<std::size_t>(info.st_size) >= STORE_PCAP_HEADER_SIZE) {
        std::fstream existing(m_path, std::ios::in | std::ios::out | std::ios::binary);
        std::uint32_t header[6] = {};
        if (existing.read(reinterpret_cast<char*>(header), sizeof header) && header[0] == STORE_PCAP_MAGIC &&
            (header[1] & 0xffff) == 2) {
            // Packets of the flow sent again: appended, and the snapshot
            // length raised when the new records are longer.
            if (header[4] < m_snaplen) {
                existing.seekp(16);
                existing.write(reinterpret_cast<const char*>(&m_snaplen), sizeof m_snaplen);
                existing.flush();
                if (!existing) {
                    LOG4CPLUS_ERROR(m_logger, "Write, Open:: cannot update the header of " << m_path);
                    throw FileOpenException(m_path);
                }
            }
            existing.close();
            openStream(std::ios::app);
            m_appended_from = static_cast<long long>(info.st_size);
            return;
        }
    }
    openStream(std::ios::trunc);
    std::string header;
    storeAppendHostOrder(header, STORE_PCAP_MAGIC);
    storeAppendHostOrder(header, std::uint16_t{2});
    storeAppendHostOrder(header, std::uint16_t{4});
    storeAppendHostOrder(header, std::int32_t{0});
    storeAppendHostOrder(header, std::uint32_t{0});
    storeAppendHostOrder(header, m_snaplen);
    storeAppendHostOrder(header, m_link_type);
    write(header.data(), header.size());
}

// ------------------------------------------------------------------- pool

class PacketWriterPool::PathClaim {
public:
    PathClaim(PacketWriterPool& pool, const std::string& path) : m_pool(pool), m_path(path) {
        std::unique_lock lock(m_pool.m_paths_mutex);
        m_pool.m_path_released.wait(lock, [&] { return m_pool.m_busy_paths.count(m_path) == 0; });
        m_pool.m_busy_paths.insert(m_path);
    }
    ~PathClaim() {
        {
            std::lock_guard lock(m_pool.m_paths_mutex);
            m_pool.m_busy_paths.erase(m_path);
        }
        m_pool.m_path_released.notify_all();
    }
    PathClaim(const PathClaim&) = delete;
    PathClaim& operator=(const PathClaim&) = delete;

private:
    PacketWriterPool& m_pool;
    std::string m_path;
};

PacketWriterPool::PacketWriterPool(unsigned int threads, const std::string& mountPoint,
                                   std::uint32_t queueSize)
    : m_logger(log4cplus::Logger::getInstance("stream.PacketSender")),
      m_mount_point(mountPoint),
      m_queue(queueSize) {
    m_threads.reserve(threads);
    for (unsigned int i = 0; i < threads; ++i) m_threads.emplace_back([this] { run(); });
}

PacketWriterPool::~PacketWriterPool() { shutdown(); }

void PacketWriterPool::setMountPoint(const std::string& mountPoint) {
    std::lock_guard lock(m_settings_mutex);
    m_mount_point = mountPoint;
}

std::string PacketWriterPool::mountPoint() const {
    std::lock_guard lock(m_settings_mutex);
    return m_mount_point;
}

void PacketWriterPool::queue(FileStoreInfoPtr item) {
    {
        std::lock_guard lock(m_pending_mutex);
        ++m_pending;
    }
    try {
        m_queue.push(std::move(item));
    } catch (...) {
        itemDone();
        throw;
    }
}

void PacketWriterPool::itemDone() {
    {
        std::lock_guard lock(m_pending_mutex);
        --m_pending;
    }
    m_pending_done.notify_all();
}

void PacketWriterPool::drain() {
    std::unique_lock lock(m_pending_mutex);
    m_pending_done.wait(lock, [this] { return m_pending == 0 || m_queue.isShutdown(); });
}

bool PacketWriterPool::drainFor(std::chrono::milliseconds limit) {
    std::unique_lock lock(m_pending_mutex);
    return m_pending_done.wait_for(lock, limit, [this] { return m_pending == 0 || m_queue.isShutdown(); }) &&
           m_pending == 0;
}

std::size_t PacketWriterPool::pending() {
    std::lock_guard lock(m_pending_mutex);
    return m_pending;
}

void PacketWriterPool::shutdown() {
    m_queue.shutdown();
    m_pending_done.notify_all();
    std::lock_guard lock(m_join_mutex);
    for (std::thread& thread : m_threads) {
        if (thread.joinable() && thread.get_id() != std::this_thread::get_id()) thread.join();
    }
}

bool PacketWriterPool::send(const std::string& flowId, const std::string& folder, DSSL_Pkt* packets,
                            CapEnv* environment) {
    const std::string mount_point = mountPoint();
    if (mount_point.empty()) {
        releasePacketList(packets, environment);
        return false;
    }
    if (packets == nullptr) {
        LOG4CPLUS_ERROR(m_logger, "PacketSender::send, invalid packet, unable to send::flow_id:: "
                                      << dozi::algorithm::log_text(flowId, 64));
        return false;
    }
    try {
        auto item = std::make_shared<PacketStoreInfo>(flowId, mount_point, folder);
        for (DSSL_Pkt* packet = packets; packet != nullptr; packet = packet->queue_next)
            item->addPacket(*packet);
        releasePacketList(packets, environment);
        packets = nullptr;
        queue(std::move(item));
        return true;
    } catch (const Exception& e) {
        LOG4CPLUS_ERROR(
            m_logger, "PacketSender::send::flow_id::  " << dozi::algorithm::log_text(flowId, 64)
                                                        << "::" << dozi::algorithm::log_text(e.what(), 256));
    } catch (const std::bad_alloc&) {
        LOG4CPLUS_ERROR(m_logger, "PacketSender::send::flow_id::  " << dozi::algorithm::log_text(flowId, 64)
                                                                    << "::out of memory");
    }
    releasePacketList(packets, environment);
    return false;
}

bool PacketWriterPool::send(const std::string& flowId, const std::string& folder, const std::string& fileName,
                            const Blob& file) {
    const std::string mount_point = mountPoint();
    if (mount_point.empty()) return false;
    try {
        queue(std::make_shared<ExtractedFileStoreInfo>(flowId, mount_point, folder, safeFileName(fileName),
                                                       file));
        return true;
    } catch (const Exception& e) {
        LOG4CPLUS_ERROR(m_logger, "PacketSender::send:: " << e.what());
    }
    return false;
}

void PacketWriterPool::run() {
    FileStoreInfoPtr item;
    while (m_queue.pop(item)) {
        try {
            if (const auto* packets = dynamic_cast<const PacketStoreInfo*>(item.get()))
                write(*packets);
            else if (const auto* file = dynamic_cast<const ExtractedFileStoreInfo*>(item.get()))
                write(*file);
        } catch (const std::exception& e) {
            LOG4CPLUS_ERROR(m_logger, "PacketSender::write:: " << item->getFullName() << "::" << e.what());
        }
        item.reset();
        itemDone();
    }
}

void PacketWriterPool::write(const PacketStoreInfo& item) {
    if (item.getPacketCount() == 0) return;
    // One writer per file: packets of a flow sent twice are appended in turn.
    const PathClaim claim(*this, item.getFullName());
    PcapFileWriter writer(item.getFolder(), item.getFileName(), m_logger, item.getLinkType(),
                          item.getMaxCapturedLength());
    try {
        writer.open();
        writer.write(item.getRecords().data(), item.getRecords().size());
        writer.close();
    } catch (const Exception& e) {
        LOG4CPLUS_ERROR(m_logger, "FileWriteException, FlowID::File:: "
                                      << item.getFlowId() << "::" << item.getFullName() << "::" << e.what());
        writer.remove();
    }
}

void PacketWriterPool::write(const ExtractedFileStoreInfo& item) {
    const char* data = nullptr;
    std::size_t length = 0;
    if (!item.content(data, length)) {
        LOG4CPLUS_ERROR(m_logger, "File info is corrupt for extracted content , FlowID::File:: "
                                      << item.getFlowId() << "::" << item.getFullName() << " not saved");
    } else {
        const PathClaim claim(*this, item.getFullName());
        FileWriter writer(item.getFolder(), item.getFileName(), m_logger);
        try {
            writer.open();
            writer.write(data, length);
            writer.close();
        } catch (const Exception& e) {
            LOG4CPLUS_ERROR(m_logger,
                            "FileWriteException, File:: " << item.getFullName() << "::" << e.what());
            writer.remove();
        }
    }
    LOG4CPLUS_DEBUG(m_logger,
                    "PacketSender::write::exit write for ExtractedFileStoreInfo flow_id::folder::thread --  "
                        << "::" << item.getFlowId() << "::" << item.getFolder() << "::" << storeThreadHex());
}

// ----------------------------------------------------------- the service

namespace {

struct PacketSenderState {
    std::mutex mutex;
    std::shared_ptr<PacketWriterPool> pool;
    std::string mount_point;
    std::string file_server_id;
    bool started = false;
    static PacketSenderState& get() {
        static PacketSenderState state;
        return state;
    }
};

}  // namespace

void PacketSender::init(unsigned int numThreads, const std::string& mountPoint,
                        const std::string& fileServerId, std::uint32_t queueSize) {
    PacketSenderState& state = PacketSenderState::get();
    {
        std::lock_guard lock(state.mutex);
        state.mount_point = mountPoint;
        state.file_server_id = fileServerId;
        if (state.pool) {
            state.pool->setMountPoint(mountPoint);
            state.pool->setCapacity(queueSize);
        } else if (!mountPoint.empty() && !state.started) {
            state.pool = std::make_shared<PacketWriterPool>(numThreads, mountPoint, queueSize);
            state.started = true;
            PacketCache::setPacketWriter([](const std::string& flowId, const std::string& captureBucket,
                                            DSSL_Pkt* packets, CapEnv* environment) {
                return PacketSender::send(flowId, captureBucket, packets, environment);
            });
        }
    }
    FileStoreSettings settings;
    settings.mount_point = mountPoint;
    settings.file_server_id = fileServerId;
    settings.send_file = [](const std::string& flowId, const std::string& bucketDate,
                            const std::string& fileName, const Blob& file) {
        return PacketSender::send(flowId, bucketDate, fileName, file);
    };
    FileStore::install(std::move(settings));
    LOG4CPLUS_DEBUG(log4cplus::Logger::getInstance("stream.PacketSender"),
                    "PacketSender::init::mountPoint::fileServerId::queuesize:: "
                        << mountPoint << ":: " << fileServerId << ":: " << queueSize);
}

std::shared_ptr<PacketWriterPool> PacketSender::pool() {
    PacketSenderState& state = PacketSenderState::get();
    std::lock_guard lock(state.mutex);
    return state.pool;
}

bool PacketSender::send(const std::string& flowId, const std::string& folder, DSSL_Pkt* packets,
                        CapEnv* environment) {
    const std::shared_ptr<PacketWriterPool> writers = pool();
    if (!writers) {
        releasePacketList(packets, environment);
        return false;
    }
    return writers->send(flowId, folder, packets, environment);
}

bool PacketSender::send(const std::string& flowId, const std::string& folder, const std::string& fileName,
                        const Blob& file) {
    const std::shared_ptr<PacketWriterPool> writers = pool();
    return writers && writers->send(flowId, folder, fileName, file);
}

void PacketSender::shutdown(std::chrono::milliseconds drainLimit) {
    const std::shared_ptr<PacketWriterPool> writers = pool();
    if (!writers) return;
    // What was queued before the stop is written, not dropped; a disk that
    // does not keep up holds the stop for the limit only.
    if (!writers->drainFor(drainLimit)) {
        const std::size_t left = writers->pending();
        LOG4CPLUS_ERROR(log4cplus::Logger::getInstance("stream.PacketSender"),
                        "PacketSender::shutdown:: " << left
                                                    << " queued packet stores and extracted files not "
                                                    << "written within " << drainLimit.count() << " ms");
    }
    writers->shutdown();
}

std::size_t PacketSender::pending() {
    const std::shared_ptr<PacketWriterPool> writers = pool();
    return writers ? writers->pending() : 0;
}

std::string PacketSender::getMountPoint() {
    PacketSenderState& state = PacketSenderState::get();
    std::lock_guard lock(state.mutex);
    return state.mount_point;
}

std::string PacketSender::getFileServerId() {
    PacketSenderState& state = PacketSenderState::get();
    std::lock_guard lock(state.mutex);
    return state.file_server_id;
}

}  // namespace ferrowind
