// ONC RPC and the programs carried in it. The RPC handler is the flow's: it makes no events of its
// own, and at the first call to NFS (100003) or MOUNT (100005) makes that program's handler, which
// then gets every attribute of its protocol and the RPC transaction id and message type. MOUNT
// replies teach the Mount file-handle cache which handle is which exported path; NFS calls are
// resolved through both caches into a mount point, path and file name, NFS replies teach the NFS
// cache new handles, and successful renames move a handle to its new name.
#pragma once

#include <qosmos/FileHandleCache.hpp>
#include <qosmos/HierarchicalProtocolHandler.hpp>

#include <log4cplus/logger.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <set>
#include <string>

namespace qosmos::handlers {

class RpcProtocolHandler : public HierarchicalProtocolHandler<RpcProtocolHandler, 167, TermExtractor, 5ul> {
public:
    bool processQosmosEvent(EventContainer& events, FlowPacketContext& ctx, const FlowTerms& flowTerms,
                            QosmosAttrInfo* attr) override;
    bool finishAllEvents(EventContainer& events, const FlowPacketContext& ctx,
                         const FlowTerms& flowTerms) override;
    std::uint32_t attr_count() const override { return m_child ? m_child->attr_count() : 0; }
    bool isChildProtocol(int id) const override { return id == 118 || id == 131; }

    static const _TERM_ATTR_TUPLE* getAttributeMappingTable();
    static void setVocabulary(const ferrowind::Vocabulary& vocabulary);
    static void setEventTerms(const ferrowind::Vocabulary& vocabulary, const std::set<TermRef>& wanted);

    std::shared_ptr<ProtocolHandlerBase> m_child;
};

class MountProtocolHandler
    : public HierarchicalProtocolHandler<MountProtocolHandler, 118, TermExtractor, 5ul> {
public:
    static constexpr std::uint64_t DEFAULT_FILE_HANDLE_CACHE_SIZE = 10000;

    MountProtocolHandler();
    bool processQosmosEvent(EventContainer& events, FlowPacketContext& ctx, const FlowTerms& flowTerms,
                            QosmosAttrInfo* attr) override;

    static const _TERM_ATTR_TUPLE* getAttributeMappingTable();
    static void setVocabulary(const ferrowind::Vocabulary& vocabulary);
    static void setEventTerms(const ferrowind::Vocabulary& vocabulary, const std::set<TermRef>& wanted);
    static void setCacheLogger();

    std::int32_t m_xid = 0;
    std::string m_message_type;
    std::shared_ptr<XIDCache> m_xid_cache = std::make_shared<XIDCache>();

    static FileHandleCache m_file_handle_cache;
    static inline std::atomic<TermRef> m_mount_filehandle_term_ref{0};
    static inline std::atomic<TermRef> m_path_value_term_ref{0};
};

class NfsTermExtractor : public TermExtractor {
public:
    using TermExtractor::TermExtractor;
    bool processEvent(const QosmosAttrInfo* attr, FlowPacketContext& ctx) override;
};

class NfsProtocolHandler
    : public HierarchicalProtocolHandler<NfsProtocolHandler, 131, NfsTermExtractor, 5ul> {
public:
    static constexpr std::uint64_t DEFAULT_FILE_HANDLE_CACHE_SIZE = 100000;

    NfsProtocolHandler();
    bool processQosmosEvent(EventContainer& events, FlowPacketContext& ctx, const FlowTerms& flowTerms,
                            QosmosAttrInfo* attr) override;

    // The handle of the event that the current call is about: the first, or the second once the
    // first was given to resolveFileHandle.
    void getFileHandleBlob(const ferrowind::EventPtr& event, std::string& handle);
    void resolveFileHandle(const std::string& handle, FileHandleRecord& record);
    void resolvePathAndFileName(const QosmosAttrInfo* attr, FileHandleRecord& record);
    void processRenameCommand();

    static const _TERM_ATTR_TUPLE* getAttributeMappingTable();
    static void setVocabulary(const ferrowind::Vocabulary& vocabulary);
    static void setOwnSwitches(const ferrowind::Vocabulary& vocabulary, const std::set<TermRef>& wanted);
    static void setLoggers();

    std::int32_t m_xid = 0;
    std::string m_message_type;
    std::shared_ptr<XIDCache> m_xid_cache = std::make_shared<XIDCache>();
    std::string m_command, m_status;
    bool m_first_handle_resolved = false, m_second_handle_resolved = false;
    std::string m_last_file_handle;

    static FileHandleCache m_file_handle_cache;
    static log4cplus::Logger m_logger;
    static inline std::atomic<bool> m_is_file_cache_enabled{false};
    static inline std::atomic<TermRef> m_nfs_filehandle_term_ref{0};
    static inline std::atomic<TermRef> m_nfs_filename_term_ref{0};
    static inline std::atomic<TermRef> m_nfs_command_term_ref{0};
    static inline std::atomic<TermRef> m_nfs_status_term_ref{0};
    static inline std::atomic<TermRef> m_nfs_mountpoint_term_ref{0};
    static inline std::atomic<TermRef> m_nfs_path_term_ref{0};

private:
    void setResolved(const ferrowind::EventPtr& event, const FileHandleKeyValue& record);
};

}  // namespace qosmos::handlers
