#include <qosmos/NfsProtocolHandler.hpp>

#include <qosmos/ProtocolHandlerFactory.hpp>
#include <qosmos/QosmosProtocol.hpp>

#include <log4cplus/loggingmacros.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace qosmos::handlers {

namespace nfs_handler_detail {

constexpr int kRpc = 167, kMount = 118, kNfs = 131;
constexpr int kRpcProgram = 1, kRpcXid = 5, kRpcMessageType = 6;
constexpr std::int32_t kNfsProgram = 100003, kMountProgram = 100005;

constexpr _TERM_ATTR_TUPLE kRpcTerms[] = {
    {0, 1, "rpc.program"}, {0, 5, "rpc.xid"}, {0, 6, "rpc.message-type"},
    {0, 617, "rpc.event"}, {0, 0, nullptr},
};

constexpr _TERM_ATTR_TUPLE kMountTerms[] = {
    {0, 6, "mount.filehandle"}, {0, 3, "mount.path"},    {0, 1, "mount.event"},
    {0, 5, "mount.event"},      {0, 617, "mount.event"}, {0, 0, nullptr},
};

constexpr _TERM_ATTR_TUPLE kNfsTerms[] = {
    {0, 530, "nfs.content"}, {0, 3, "nfs.file-handle"}, {0, 541, "nfs.filename"}, {0, 4, "nfs.filesize"},
    {0, 7, "nfs.gid"},       {0, 10, "nfs.mode"},       {0, 5, "nfs.offset"},     {0, 1, "nfs.command"},
    {0, 2, "nfs.status"},    {0, 9, "nfs.type"},        {0, 6, "nfs.uid"},        {0, 608, "nfs.version"},
    {0, 14, "nfs.symlink"},  {0, 11, "nfs.event"},      {0, 617, "nfs.event"},    {0, 0, nullptr},
};

std::int32_t int32Of(const QosmosAttrInfo* attr) {
    std::int32_t v = 0;
    if (attr->value && attr->valueLen >= 4) std::memcpy(&v, attr->value, 4);
    return v;
}

std::string textOf(const QosmosAttrInfo* attr) {
    return makeAttrString(attr->value, attr->valueLen > 0 ? static_cast<std::size_t>(attr->valueLen) : 0);
}

// The first text value of a term ("" without one).
std::string firstText(const ferrowind::EventPtr& event, TermRef term) {
    std::string s;
    if (event) event->getBlob(term, s);
    return s;
}

// Every value of a binary term, as bytes.
std::vector<std::string> blobsOf(const ferrowind::EventPtr& event, TermRef term) {
    std::vector<std::string> out;
    if (!event) return out;
    using Blob = std::remove_cvref_t<decltype(*event)>::BlobType;
    const auto range = event->equal_range(term);
    for (auto it = range.first; it != range.second; ++it)
        if (const auto* b = boost::get<Blob>(&it->value)) out.emplace_back(b->get(), b->size());
    return out;
}

bool used(const ferrowind::Vocabulary& vocabulary, const std::set<TermRef>& wanted, const char* name) {
    TermRef ref = vocabulary.findTerm(name);
    if (ref == ferrowind::Vocabulary::UNDEFINED_TERM_REF) throw UnknownTermException(name);
    return wanted.count(ref) != 0;
}

}  // namespace nfs_handler_detail

using namespace nfs_handler_detail;

// ---- RPC

const _TERM_ATTR_TUPLE* RpcProtocolHandler::getAttributeMappingTable() { return kRpcTerms; }

void RpcProtocolHandler::setVocabulary(const ferrowind::Vocabulary& vocabulary) {
    m_term_map.init(kRpc, kRpcTerms, vocabulary);
}

void RpcProtocolHandler::setEventTerms(const ferrowind::Vocabulary& vocabulary,
                                       const std::set<TermRef>& wanted) {
    const bool nfs = used(vocabulary, wanted, "nfs.event"), mount = used(vocabulary, wanted, "mount.event");
    switchClass(nfs || mount, HandlerSwitching::own);
}

bool RpcProtocolHandler::processQosmosEvent(EventContainer& events, FlowPacketContext& ctx,
                                            const FlowTerms& flowTerms, QosmosAttrInfo* attr) {
    if (m_child) {
        if ((attr->protoId == kRpc && (attr->attrId == kRpcXid || attr->attrId == kRpcMessageType)) ||
            attr->protoId == m_child->getId())
            return m_child->processQosmosEvent(events, ctx, flowTerms, attr);
        return false;
    }
    if (attr->protoId != kRpc || attr->attrId != kRpcProgram) return false;
    const std::int32_t program = int32Of(attr);
    const int child = program == kNfsProgram ? kNfs : program == kMountProgram ? kMount : 0;
    if (!child || !m_event_factory) return false;
    m_child = ProtocolHandlerFactory().create(child, *m_event_factory);
    return false;
}

bool RpcProtocolHandler::finishAllEvents(EventContainer& events, const FlowPacketContext& ctx,
                                         const FlowTerms& flowTerms) {
    return m_child && m_child->finishAllEvents(events, ctx, flowTerms);
}

// ---- MOUNT

FileHandleCache MountProtocolHandler::m_file_handle_cache(
    MountProtocolHandler::DEFAULT_FILE_HANDLE_CACHE_SIZE);

MountProtocolHandler::MountProtocolHandler() {
    static std::once_flag once;
    std::call_once(once, setCacheLogger);
    const std::uint64_t size = QosmosProtocol::m_mount_file_handle_cache_size.load(std::memory_order_relaxed);
    if (size) m_file_handle_cache.setCapacity(size);
}

void MountProtocolHandler::setCacheLogger() {
    m_file_handle_cache.setLogger(log4cplus::Logger::getInstance("stream.protocols.mount"));
}

const _TERM_ATTR_TUPLE* MountProtocolHandler::getAttributeMappingTable() { return kMountTerms; }

void MountProtocolHandler::setVocabulary(const ferrowind::Vocabulary& vocabulary) {
    m_term_map.init(kMount, kMountTerms, vocabulary);
    m_mount_filehandle_term_ref = findTerm(vocabulary, "mount.filehandle");
    m_path_value_term_ref = findTerm(vocabulary, "mount.path");
}

void MountProtocolHandler::setEventTerms(const ferrowind::Vocabulary& vocabulary,
                                         const std::set<TermRef>& wanted) {
    // NFS needs the mounted paths even when no stream asks for mount events.
    const bool nfs = used(vocabulary, wanted, "nfs.event"), mount = used(vocabulary, wanted, "mount.event");
    switchClass(nfs || mount, HandlerSwitching::own);
}

bool MountProtocolHandler::processQosmosEvent(EventContainer& events, FlowPacketContext& ctx,
                                              const FlowTerms& flowTerms, QosmosAttrInfo* attr) {
    if (attr->protoId == kRpc) {
        if (attr->attrId == kRpcXid) m_xid = int32Of(attr);
        if (attr->attrId == kRpcMessageType) m_message_type = textOf(attr);
        return false;
    }
    if (attr->attrId == QMDPI_ATTR_END_OF_MESSAGE && m_xid != 0) {
        ExtractorPtr extractor = getExtractor(attr, ctx);
        if (extractor && extractor->m_event) {
            const auto xid = static_cast<unsigned>(m_xid);
            if (m_message_type != "Reply") {
                std::string path;
                if (extractor->m_event->getBlob(m_path_value_term_ref.load(), path)) {
                    auto record = std::make_shared<FileHandleKeyValue>();
                    record->mountPoint = path;
                    m_xid_cache->store(xid, record);
                }
            } else {
                FileHandleRecord record;
                const auto handles = blobsOf(extractor->m_event, m_mount_filehandle_term_ref.load());
                if (m_xid_cache->lookup(xid, record) && !handles.empty())
                    m_file_handle_cache.store(handles.front(), record);
                m_xid_cache->erase(xid);
            }
        }
    }
    return HierarchicalProtocolHandler::processQosmosEvent(events, ctx, flowTerms, attr);
}

// ---- NFS

FileHandleCache NfsProtocolHandler::m_file_handle_cache(NfsProtocolHandler::DEFAULT_FILE_HANDLE_CACHE_SIZE);
log4cplus::Logger NfsProtocolHandler::m_logger = log4cplus::Logger::getInstance("stream.protocols.nfs");

bool NfsTermExtractor::processEvent(const QosmosAttrInfo* attr, FlowPacketContext& ctx) {
    if (attr->attrId != 10) return TermExtractor::processEvent(attr, ctx);
    const TermRef term = termOf(attr);
    if (m_event && term != ferrowind::Vocabulary::UNDEFINED_TERM_REF) {
        char text[16];
        std::snprintf(text, sizeof text, "0%o", static_cast<unsigned>(int32Of(attr)));
        m_event->setString(term, text);
    }
    ++m_attr_count;
    return true;
}

NfsProtocolHandler::NfsProtocolHandler() {
    static std::once_flag once;
    std::call_once(once, setLoggers);
    const std::uint64_t size = QosmosProtocol::m_nfs_file_handle_cache_size.load(std::memory_order_relaxed);
    if (size) m_file_handle_cache.setCapacity(size);
}

void NfsProtocolHandler::setLoggers() {
    m_logger = log4cplus::Logger::getInstance("stream.protocols.nfs");
    m_file_handle_cache.setLogger(log4cplus::Logger::getInstance("stream.protocols.nfs.cache"));
}

const _TERM_ATTR_TUPLE* NfsProtocolHandler::getAttributeMappingTable() { return kNfsTerms; }

void NfsProtocolHandler::setVocabulary(const ferrowind::Vocabulary& vocabulary) {
    m_term_map.init(kNfs, kNfsTerms, vocabulary);
    m_nfs_filehandle_term_ref = findTerm(vocabulary, "nfs.file-handle");
    m_nfs_filename_term_ref = findTerm(vocabulary, "nfs.filename");
    m_nfs_command_term_ref = findTerm(vocabulary, "nfs.command");
    m_nfs_status_term_ref = findTerm(vocabulary, "nfs.status");
    m_nfs_mountpoint_term_ref = findTerm(vocabulary, "nfs.mount-point");
    m_nfs_path_term_ref = findTerm(vocabulary, "nfs.path");
}

void NfsProtocolHandler::setOwnSwitches(const ferrowind::Vocabulary& vocabulary,
                                        const std::set<TermRef>& wanted) {
    const bool filename = used(vocabulary, wanted, "nfs.filename");
    if (m_is_enabled.load()) m_is_file_cache_enabled = filename;
}

void NfsProtocolHandler::setResolved(const ferrowind::EventPtr& event, const FileHandleKeyValue& r) {
    const TermRef mount = m_nfs_mountpoint_term_ref, path = m_nfs_path_term_ref,
                  name = m_nfs_filename_term_ref;
    event->clear(mount), event->clear(path), event->clear(name);
    event->setString(mount, r.mountPoint);
    event->setString(path, r.path);
    event->setString(name, r.fileName);
}

bool NfsProtocolHandler::processQosmosEvent(EventContainer& events, FlowPacketContext& ctx,
                                            const FlowTerms& flowTerms, QosmosAttrInfo* attr) {
    if (attr->protoId == kRpc) {
        if (attr->attrId == kRpcXid) {
            const std::int32_t xid = int32Of(attr);
            if (xid != m_xid) {
                m_xid = xid;
                m_first_handle_resolved = m_second_handle_resolved = false;
                m_last_file_handle.clear();
            }
        }
        if (attr->attrId == kRpcMessageType) m_message_type = textOf(attr);
        return false;
    }
    if (attr->attrId == QMDPI_ATTR_END_OF_MESSAGE) {
        // A message of opening attributes only (a NULL call) never took its key: its end closes it.
        const int key = getExtractorKey(*attr);
        if (std::none_of(m_extractors.begin(), m_extractors.end(),
                         [&](const auto& e) { return e.first == key; }))
            for (auto& e : m_extractors)
                if (e.first == 0) {
                    e.first = key;
                    break;
                }
    }
    ExtractorPtr extractor;
    const bool result = processPaired(events, ctx, flowTerms, attr, &extractor);
    if (!m_is_file_cache_enabled.load(std::memory_order_relaxed)) return result;
    const auto xid = static_cast<unsigned>(m_xid);
    if (extractor && m_xid != 0 && extractor->m_event) {
        const ferrowind::EventPtr& event = extractor->m_event;
        const bool reply = m_message_type == "Reply";
        if (reply && attr->attrId == 2) {
            m_status = firstText(event, m_nfs_status_term_ref);
        } else if (reply && attr->attrId == 3) {
            FileHandleRecord record;
            const auto handles = blobsOf(event, m_nfs_filehandle_term_ref);
            if (m_xid_cache->lookup(xid, record) && !handles.empty()) {
                m_file_handle_cache.store(handles.front(), record);
                LOG4CPLUS_DEBUG(m_logger,
                                "stored " << handleHex(handles.front()) << "=" << record->toString());
                event->setString(m_nfs_mountpoint_term_ref, record->mountPoint);
                event->setString(m_nfs_path_term_ref, record->path);
                event->clear(m_nfs_filename_term_ref);
                event->setString(m_nfs_filename_term_ref, record->fileName);
                extractor->m_attr_count += 3;
            }
        } else if (!reply && attr->attrId == 1) {
            m_command = firstText(event, m_nfs_command_term_ref);
        } else if (!reply && (attr->attrId == 3 || attr->attrId == 541)) {
            FileHandleRecord record;
            if (attr->attrId == 3) {
                if (!m_xid_cache->lookup(xid, record)) record = std::make_shared<FileHandleKeyValue>();
                std::string handle;
                getFileHandleBlob(event, handle);
                resolveFileHandle(handle, record);
                m_xid_cache->store(xid, record);
            } else {
                resolvePathAndFileName(attr, record);
            }
            if (m_first_handle_resolved) {
                setResolved(event, *record);
                extractor->m_attr_count += 3;
            }
            if (m_second_handle_resolved) {
                event->setString(m_nfs_mountpoint_term_ref, record->mountPoint2);
                event->setString(m_nfs_path_term_ref, record->path2);
                event->clear(m_nfs_filename_term_ref);
                event->setString(m_nfs_filename_term_ref, record->fileName);
                event->setString(m_nfs_filename_term_ref, record->fileName2);
                extractor->m_attr_count += 3;
            }
        }
    } else if (m_message_type == "Reply" && attr->attrId == QMDPI_ATTR_END_OF_MESSAGE) {
        processRenameCommand();
        m_xid_cache->erase(xid);
        m_first_handle_resolved = m_second_handle_resolved = false;
        m_last_file_handle.clear();
    }
    return result;
}

void NfsProtocolHandler::getFileHandleBlob(const ferrowind::EventPtr& event, std::string& handle) {
    const auto handles = blobsOf(event, m_nfs_filehandle_term_ref);
    if (handles.empty()) return;
    handle = handles[0];
    if (!m_first_handle_resolved && !m_second_handle_resolved && m_last_file_handle.empty()) return;
    if (handles[0] == m_last_file_handle && handles.size() > 1) handle = handles[1];
}

void NfsProtocolHandler::resolveFileHandle(const std::string& handle, FileHandleRecord& record) {
    if (handle.empty()) return;
    FileHandleRecord found;
    const bool hit = MountProtocolHandler::m_file_handle_cache.lookup(handle, found) ||
                     m_file_handle_cache.lookup(handle, found);
    m_last_file_handle = handle;
    if (!hit) {
        LOG4CPLUS_DEBUG(m_logger, "not found " << handleHex(handle));
        return;
    }
    LOG4CPLUS_DEBUG(m_logger, "found " << handleHex(handle) << "=" << found->toString());
    if (m_first_handle_resolved) {
        m_second_handle_resolved = true;
        record->mountPoint2 = found->mountPoint;
        record->path2 = found->path;
        record->fileName2 = found->fileName;
    } else {
        m_first_handle_resolved = true;
        record->mountPoint = found->mountPoint;
        record->path = found->path;
        record->fileName = found->fileName;
    }
}

void NfsProtocolHandler::resolvePathAndFileName(const QosmosAttrInfo* attr, FileHandleRecord& record) {
    const auto xid = static_cast<unsigned>(m_xid);
    if (!m_xid_cache->lookup(xid, record)) record = std::make_shared<FileHandleKeyValue>();
    const bool second = m_second_handle_resolved;
    std::string& path = second ? record->path2 : record->path;
    std::string& name = second ? record->fileName2 : record->fileName;
    const std::string dir = FileHandleKeyValue::getFullFileName(path, name);
    const std::string text = getAttrValueAsString(*attr);
    name = text;
    if (!text.empty()) {
        path = FileHandleKeyValue::getFullFileName(dir, FileHandleKeyValue::getParentPath(text));
        name = FileHandleKeyValue::getFileNameFromPath(text);
    }
    m_xid_cache->store(xid, record);
}

void NfsProtocolHandler::processRenameCommand() {
    FileHandleRecord record;
    if (m_command != "RENAME" || !m_xid_cache->lookup(static_cast<unsigned>(m_xid), record)) return;
    if (m_status.find("OK") == std::string::npos) return;
    std::string handle;
    // The handle the cache ties to the old name (a rename's reply names no handle of its own).
    if (record->fileName.empty() || !m_file_handle_cache.findHandle(*record, handle)) return;
    auto renamed = std::make_shared<FileHandleKeyValue>();
    renamed->mountPoint = record->mountPoint2;
    renamed->path = record->path2;
    renamed->fileName = record->fileName2;
    m_file_handle_cache.store(handle, renamed);
    LOG4CPLUS_DEBUG(m_logger, "stored " << handleHex(handle) << "=" << renamed->toString());
}

}  // namespace qosmos::handlers
