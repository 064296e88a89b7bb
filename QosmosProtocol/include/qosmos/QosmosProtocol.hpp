// The DPI plugin of one TCP or UDP flow: feeds the flow to the DPI engine,
// hands each reported attribute to the handler of the recognised protocol and
// restarts classification on the decrypted data once an SSL/TLS session is up.
#pragma once

#include <qosmos/ProtocolHandler.hpp>
#include <qosmos/ProtocolHandlerFactory.hpp>
#include <qosmos/QosmosAttr.hpp>
#include <qosmos/QosmosDpiManager.hpp>

#include <ferrowind/FlowTerms.hpp>
#include <ferrowind/Protocol.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <span>
#include <string>

class QosmosProtocol : public ferrowind::Protocol {
public:
    using TermRef = ferrowind::Vocabulary::TermRef;
    using ProtocolHandlerBase = qosmos::handlers::ProtocolHandlerBase;
    using ProtocolHandlerFactory = qosmos::handlers::ProtocolHandlerFactory;

    // One attribute of an engine result, as the engine hands it out.
    struct EngineAttribute {
        int protoId;
        int attrId;
        const char* value;
        int length;
        int flags;
        // From the engine's result: its catalogue description, which is not looked up again.
        bool described = false;
        std::uint8_t dataType = 0;
        int parentId = 0;
    };

    static constexpr unsigned DEFAULT_MAX_FIELD_SIZE = 10240;
    static constexpr std::uint64_t DEFAULT_MAX_FILES_EXTRACT_SIZE = 104857600;
    static constexpr std::uint32_t DEFAULT_NFS_FILE_HANDLE_CACHE_SIZE = 100000;
    static constexpr std::uint32_t DEFAULT_MOUNT_FILE_HANDLE_CACHE_SIZE = 10000;

    QosmosProtocol();
    ~QosmosProtocol() override;

    void setConfig(const ferrowind::Vocabulary& vocabulary, xmlNode* config) override;
    void reset() override {}
    ferrowind::ProtocolPtr clone() const override;
    void close(ferrowind::EventContainer& events, bool clientReset, bool serverReset) override;
    boost::tribool readNext(bool fromClient, const char* data, std::size_t length, void* packet,
                            boost::posix_time::ptime flowTime, boost::posix_time::ptime packetTime,
                            ferrowind::EventContainer& events, boost::system::error_code& error) override;
    void setEventTerms(const ferrowind::Vocabulary& vocabulary, const std::set<TermRef>& terms) override;
    const char* protocolName() const override { return m_protocol_name; }
    bool setProcessorNum(unsigned number) override;
    void setMaxFieldSize(unsigned& size) override { m_max_field_size = size; }
    void setProcessorCount(unsigned count) override;
    unsigned getMaxFieldSize() override { return m_max_field_size; }
    unsigned getEventAttributeCount() const override;
    std::string getProtocolStack() const override { return m_protocol_path; }

    // "TermRef" children of the element `name` (numbers; other texts skipped).
    void setFileExtraction(xmlNode* node, const std::string& name, const ferrowind::Vocabulary& vocabulary);
    void setFileExtraction(bool request, const std::set<TermRef>& terms,
                           const ferrowind::Vocabulary& vocabulary);

    // Dispatches one result of the engine: its flags (first byte), the protocol
    // it recognised and its attributes. What the engine's current result goes
    // through; true when an attribute was handed out.
    bool dispatchResult(ferrowind::EventContainer& events, unsigned flags, int protoId,
                        std::span<const EngineAttribute> attributes);

    const std::shared_ptr<ProtocolHandlerBase>& handler() const { return m_handler; }
    const FlowPacketContext& context() const { return m_context; }

    static inline std::atomic<unsigned> m_max_field_size{DEFAULT_MAX_FIELD_SIZE};
    static inline std::atomic<std::uint64_t> m_max_files_sizes_to_extract{DEFAULT_MAX_FILES_EXTRACT_SIZE};
    static inline std::atomic<TermRef> m_flow_req_extracted_file_term_ref{0};
    static inline std::atomic<TermRef> m_flow_resp_extracted_file_term_ref{0};
    // File-extraction switches and cache sizes read by the handlers that extract files.
    static inline std::atomic<bool> m_extract_smtp_attachments{false};
    static inline std::atomic<std::uint32_t> m_nfs_file_handle_cache_size{DEFAULT_NFS_FILE_HANDLE_CACHE_SIZE};
    static inline std::atomic<std::uint32_t> m_mount_file_handle_cache_size{
        DEFAULT_MOUNT_FILE_HANDLE_CACHE_SIZE};
    static ProtocolHandlerFactory* m_factory_ptr;

private:
    void setVocabularyOnce(const ferrowind::Vocabulary& vocabulary);
    // True when the engine took the data and gave a result.
    bool processPacket(const DSSL_Pkt* packet, ferrowind::EventContainer& events);
    bool processGap(ferrowind::EventContainer& events);
    bool processQosmosAttrResult(ferrowind::EventContainer& events);
    // `next(attribute)` hands out the result's attributes in order, false at the end.
    template <class Next>
    bool dispatch(ferrowind::EventContainer& events, unsigned flags, int protoId, Next&& next);
    void createProtocolHandle(int id, ferrowind::EventContainer& events);
    bool closeHandler(ferrowind::EventContainer& events);
    bool finishHandler(ferrowind::EventContainer& events);
    // One call into `handler`, counting the events it appends and a failure it throws.
    template <class Call>
    bool callHandler(ProtocolHandlerBase& handler, ferrowind::EventContainer& events, Call&& call) {
        qosmos::handlers::HandlerCounters& counters = handler.counters();
        const std::size_t before = events.size();
        try {
            const bool result = call(handler);
            counters.add(qosmos::handlers::HandlerCounters::events, events.size() - before);
            return result;
        } catch (...) {
            counters.add(qosmos::handlers::HandlerCounters::errors, 1);
            if (events.size() > before)
                counters.add(qosmos::handlers::HandlerCounters::events, events.size() - before);
            throw;
        }
    }

    ferrowind::SharedFlowTerms m_flow_terms;
    FlowPacketContext m_context;
    // How far the flow's SSL/TLS session is watched.
    enum class SslWatch : std::int32_t {
        done = 0,         // established, or nothing more to watch
        handshaking = 1,  // a session whose handshake is pending
        notSeen = 2,      // no SSL/TLS session seen yet
    };
    SslWatch m_ssl_state = SslWatch::notSeen;
    std::string m_protocol_path;
    QosmosDpiManager::ProtoPathMemo m_protocol_path_memo;
    // Each processing thread also sets it on the reactor's prototype, which
    // no flow reads: atomic so those writes do not race.
    std::atomic<unsigned> m_processor{0};
    char m_protocol_name[33] = {};
    int m_protocol_name_id = QMDPI_PROTO_UNKNOWN;  // the protocol m_protocol_name was copied for
    QosmosDpiManager m_dpi;
    std::shared_ptr<ProtocolHandlerBase> m_handler;
    ferrowind::EventFactory m_event_factory;

    static std::once_flag m_library_init;
    static std::mutex m_vocab_mutex;
    static bool m_vocab_init;
};

extern "C" ferrowind::Protocol* dozi_create_QosmosProtocol();
extern "C" void dozi_destroy_QosmosProtocol(ferrowind::Protocol* protocol);
