#include <qosmos/HttpProtocolHandler.hpp>
#include <qosmos/QosmosProtocol.hpp>

#include <ferrowind/ConfigManager.hpp>
#include <ferrowind/XmlNodes.hpp>

#include <dssl/session.h>

#include <boost/lexical_cast.hpp>

#include <algorithm>
#include <cstring>

using ferrowind::ConfigManager;
using ferrowind::EventContainer;
using ferrowind::Vocabulary;

qosmos::handlers::ProtocolHandlerFactory* QosmosProtocol::m_factory_ptr = nullptr;
std::once_flag QosmosProtocol::m_library_init;
std::mutex QosmosProtocol::m_vocab_mutex;
bool QosmosProtocol::m_vocab_init = false;

namespace qosmos_protocol_detail {

// An unsigned decimal option; a text that is not one fails the configuration
// (lexical_cast alone would take "-1" as a huge number).
template <class U>
bool readUnsigned(const char* name, U& value, xmlNode* config) {
    std::string text;
    if (!ConfigManager::getConfigOption(name, text, config)) return false;
    if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
        throw boost::bad_lexical_cast();
    value = boost::lexical_cast<U>(text);
    return true;
}

// The catalogue never changes: an attribute's type and parent, once looked up, are kept in a small
// table of the thread (the engine is asked for each attribute again only on a collision).
void describe(QosmosAttrInfo& attr) {
    struct Described {
        std::int32_t protoId = -1, attrId = -1, parentId = 0;
        std::uint8_t dataType = 0;
    };
    thread_local Described table[128];
    Described& d = table[static_cast<std::uint32_t>(attr.protoId * 131 + attr.attrId) & 127u];
    if (d.protoId == attr.protoId && d.attrId == attr.attrId && QosmosDpiManager::bundle()) {
        attr.dataType = d.dataType;
        attr.parentId = d.parentId;
        return;
    }
    QosmosDpiManager::describeAttr(attr);
    d = Described{attr.protoId, attr.attrId, attr.parentId, attr.dataType};
}

}  // namespace qosmos_protocol_detail

QosmosProtocol::QosmosProtocol() {
    std::call_once(m_library_init, [] { m_factory_ptr = new ProtocolHandlerFactory(); });
}

QosmosProtocol::~QosmosProtocol() = default;

void QosmosProtocol::setVocabularyOnce(const Vocabulary& vocabulary) {
    std::lock_guard lock(m_vocab_mutex);
    if (m_vocab_init) return;
    m_factory_ptr->setVocabulary(vocabulary);  // a failure leaves the guard open: the next call tries again
    m_vocab_init = true;
}

void QosmosProtocol::setConfig(const Vocabulary& vocabulary, xmlNode* config) {
    using qosmos_protocol_detail::readUnsigned;
    Protocol::setConfig(vocabulary, config);
    unsigned size = DEFAULT_MAX_FIELD_SIZE;
    readUnsigned("MaxFieldSize", size, config);
    m_max_field_size = size;
    std::uint64_t files = DEFAULT_MAX_FILES_EXTRACT_SIZE;
    readUnsigned("MaxFilesSizeToExtract", files, config);
    m_max_files_sizes_to_extract = files;
    std::uint32_t cache = 0;
    if (readUnsigned("NfsFileHandleCacheSize", cache, config) && cache) m_nfs_file_handle_cache_size = cache;
    cache = 0;
    if (readUnsigned("MountFileHandleCacheSize", cache, config) && cache)
        m_mount_file_handle_cache_size = cache;
    setVocabularyOnce(vocabulary);
    m_flow_terms.loadTerms(vocabulary);
    setFileExtraction(config, "FileExtractRequest", vocabulary);
    setFileExtraction(config, "FileExtractResponse", vocabulary);
}

void QosmosProtocol::setFileExtraction(xmlNode* node, const std::string& name, const Vocabulary& vocabulary) {
    std::set<TermRef> terms;
    const xmlNode* element = ferrowind::xml::findElement(node, name);
    if (element) {
        for (const xmlNode* c = element->children; c; c = c->next) {
            if (!ferrowind::xml::isElement(c, "TermRef")) continue;
            try {
                std::string text = ferrowind::xml::textOf(c);
                if (text.empty() ||
                    !std::all_of(text.begin(), text.end(), [](char ch) { return ch >= '0' && ch <= '9'; }))
                    continue;
                terms.insert(boost::lexical_cast<std::uint32_t>(text));
            } catch (const boost::bad_lexical_cast&) {
            }
        }
    }
    setFileExtraction(name == "FileExtractRequest", terms, vocabulary);
}

void QosmosProtocol::setFileExtraction(bool request, const std::set<TermRef>& terms,
                                       const Vocabulary& vocabulary) {
    // A term the vocabulary lacks (reference 0) is never listed.
    const auto listed = [&](const char* id) {
        const TermRef ref = vocabulary.findTerm(id);
        return ref != Vocabulary::UNDEFINED_TERM_REF && terms.count(ref) != 0;
    };
    (request ? qosmos::handlers::HttpProtocolHandler::m_extract_request_content_as_file
             : qosmos::handlers::HttpProtocolHandler::m_extract_response_content_as_file) =
        listed("http.event");
    qosmos::handlers::HttpProtocolHandler::updateBodyRegistration();
    if (request) m_extract_smtp_attachments = listed("smtp.event");
}

void QosmosProtocol::setEventTerms(const Vocabulary& vocabulary, const std::set<TermRef>& terms) {
    setVocabularyOnce(vocabulary);
    m_flow_req_extracted_file_term_ref = vocabulary.findTerm("flow.request-extracted-file");
    m_flow_resp_extracted_file_term_ref = vocabulary.findTerm("flow.response-extracted-file");
    m_factory_ptr->setEventTerms(vocabulary, terms);
}

ferrowind::ProtocolPtr QosmosProtocol::clone() const {
    auto copy = std::make_shared<QosmosProtocol>();
    copy->m_plugin_id = m_plugin_id;
    copy->m_plugin_name = m_plugin_name;
    copy->m_comment = m_comment;
    copy->m_config_mgr_ptr = m_config_mgr_ptr;
    copy->m_flow_terms.copyTerms(m_flow_terms);
    return copy;
}

bool QosmosProtocol::setProcessorNum(unsigned number) {
    m_processor.store(number, std::memory_order_relaxed);
    return true;
}

void QosmosProtocol::setProcessorCount(unsigned count) {
    if (!QosmosDpiManager::running()) QosmosDpiManager::initQmdpiEngine(count < 2 ? 2 : count);
    m_factory_ptr->setProtocolAttributeHooks();
}

unsigned QosmosProtocol::getEventAttributeCount() const { return m_handler ? m_handler->attr_count() : 0; }

boost::tribool QosmosProtocol::readNext(bool fromClient, const char* data, std::size_t length,
                                        void* packetPtr, boost::posix_time::ptime flowTime,
                                        boost::posix_time::ptime packetTime, EventContainer& events,
                                        boost::system::error_code&) {
    const auto* packet = static_cast<const DSSL_Pkt*>(packetPtr);
    ++m_context.packetCount;
    m_context.fromClient = fromClient;
    m_context.data = data;
    m_context.length = length;
    m_context.packet = packet;
    m_context.flowTime = flowTime;
    m_context.packetTime = packetTime;
    m_context.inPacket = true;

    TcpSession* session = packet ? packet->owner_session : nullptr;
    if (session && session->type == SESSION_TYPE_SSL && m_ssl_state != SslWatch::done) {
        const bool established = SessionIsSSLEstablished(session) != 0;
        // After a STARTTLS hand-back the first decrypted data may come with the handshake done: the
        // plain-text engine flow still has to make way for the decrypted stream.
        const bool upgraded = m_context.startTlsState == StartTlsState::handedBack;
        if (m_ssl_state == SslWatch::notSeen && !(established && upgraded)) {
            m_ssl_state = established ? SslWatch::done : SslWatch::handshaking;
        } else if (established) {
            m_ssl_state = SslWatch::done;
            if (m_context.startTlsState != StartTlsState::handedBack) {
                EventContainer scratch;  // what the encrypted stream held is dropped
                closeHandler(scratch);
            }
            m_dpi.destroyQmdpiFlow();
        }
    }
    m_context.inPacket = true;
    bool engineSaw = false;
    if (packet && data)
        engineSaw = processPacket(packet, events);
    else if (!data && length > 0)
        engineSaw = processGap(events);
    // Without a result for this packet (an offloaded flow, a gap) the last
    // result's direction is stale: the packet counts in its own direction.
    if (!engineSaw) m_context.dpiDirection = fromClient ? 1 : 2;
    if (session && m_context.startTlsState == StartTlsState::accepted) {
        SessionRequestSSLRedetection(session);
        m_context.startTlsState = StartTlsState::handedBack;
    }
    if (m_handler && m_handler->isEnabled())
        callHandler(*m_handler, events, [&](ProtocolHandlerBase& h) {
            return h.processFlowContext(events, m_context, m_flow_terms);
        });
    return true;
}

bool QosmosProtocol::processPacket(const DSSL_Pkt* packet, EventContainer& events) {
    const bool processed =
        m_dpi.parsePacketData(m_processor.load(std::memory_order_relaxed), m_context.fromClient, packet,
                              m_context.data, m_context.length);
    if (processed) processQosmosAttrResult(events);
    if (m_dpi.flowCanOffload()) processQosmosAttrResult(events);
    return processed;
}

bool QosmosProtocol::processGap(EventContainer& events) {
    timeval time{};
    if (!m_context.flowTime.is_special()) {
        const std::int64_t micros =
            (m_context.flowTime - boost::posix_time::ptime(boost::gregorian::date(1970, 1, 1)))
                .total_microseconds();
        time.tv_sec = static_cast<time_t>(micros / 1000000);
        time.tv_usec = static_cast<suseconds_t>(micros % 1000000);
    }
    const bool processed = m_dpi.parseGap(m_context.fromClient, m_context.length, &time);
    if (processed) processQosmosAttrResult(events);
    if (m_dpi.flowCanOffload()) processQosmosAttrResult(events);
    return processed;
}

bool QosmosProtocol::processQosmosAttrResult(EventContainer& events) {
    qmdpi_result* result = m_dpi.result();
    if (!result) return false;
    // Read in place: the result stays as it is while its attributes are handed out (no handler
    // drives the engine).
    const qmdpi_result_item* items = nullptr;
    const char* bytes = nullptr;
    const int count = qmdpi_result_items_get(result, &items, &bytes);
    int index = 0;
    return dispatch(events, qmdpi_result_flags_get(result), m_dpi.getProtoId(), [&](EngineAttribute& a) {
        if (index >= count) return false;
        const qmdpi_result_item& it = items[index++];
        a.protoId = it.protocol_id;
        a.attrId = it.attribute_id;
        a.value = it.length ? bytes + it.offset : nullptr;
        a.length = static_cast<int>(it.length);
        a.flags = it.flags;
        a.described = true;
        a.dataType = static_cast<std::uint8_t>(it.datatype);
        a.parentId = it.parent_id;
        return true;
    });
}

bool QosmosProtocol::dispatchResult(EventContainer& events, unsigned flags, int protoId,
                                    std::span<const EngineAttribute> attributes) {
    std::size_t i = 0;
    return dispatch(events, flags, protoId, [&](EngineAttribute& a) {
        if (i == attributes.size()) return false;
        a = attributes[i++];
        return true;
    });
}

template <class Next>
bool QosmosProtocol::dispatch(EventContainer& events, unsigned flags, int protoId, Next&& next) {
    QosmosAttrInfo attr;
    attr.worker = m_dpi.flowWorker() ? m_dpi.flowWorker() : QosmosDpiManager::worker(m_processor.load());
    const int resultDirection = static_cast<int>((flags & 0xffu) >> QMDPI_RFLAG_DIR_SHIFT);
    attr.direction = resultDirection;
    if (attr.direction == 1 || attr.direction == 2)
        m_context.dpiDirection = static_cast<std::uint8_t>(attr.direction);
    if (protoId != QMDPI_PROTO_UNKNOWN) {
        attr.protoId = protoId;
        // Nearly every packet's result names the flow's protocol again: the texts are built on a change.
        if (protoId != m_protocol_name_id) {
            std::strncpy(m_protocol_name, QosmosDpiManager::getProtoName(attr), sizeof m_protocol_name - 1);
            m_protocol_name_id = protoId;
        }
        m_dpi.updateProtoPath(m_protocol_path, m_protocol_path_memo);
    }
    bool any = false;
    // The attributes are counted per handler class once per result, not one locked addition each
    // (also when a handler throws).
    struct AttributeCount {
        qosmos::handlers::HandlerCounters* counters = nullptr;  // the class's own
        std::uint64_t n = 0;
        void flush() {
            if (counters) counters->add(qosmos::handlers::HandlerCounters::attributes, n);
            n = 0;
        }
        ~AttributeCount() { flush(); }
    } counted;
    EngineAttribute a{};
    // A result's attributes nearly always name one protocol: its handler is looked for once per run
    // of them (the look-up gives the same answer while the id and the handler stay the same).
    int runId = 0, reported = 0;
    bool run = false;
    const ProtocolHandlerBase* runHandler = nullptr;
    while (next(a)) {
        any = true;
        attr.protoId = a.protoId;
        attr.attrId = a.attrId;
        attr.value = a.value;
        attr.valueLen = a.length;
        attr.flags = a.flags;
        if (!run || a.protoId != runId || m_handler.get() != runHandler) {
            // The engine's own id names the attribute in its catalogue; the handlers
            // know the protocol by its reported id.
            reported = QosmosDpiManager::reportedProtocolId(a.protoId);
            createProtocolHandle(reported, events);
            run = true;
            runId = a.protoId;
            runHandler = m_handler.get();
            if (runHandler) {
                if (qosmos::handlers::HandlerCounters* c = &m_handler->counters(); c != counted.counters) {
                    counted.flush();
                    counted.counters = c;
                }
            }
        }
        if (!m_handler || !m_handler->isEnabled()) continue;
        if (a.described) {
            attr.dataType = a.dataType;
            attr.parentId = a.parentId;
        } else {
            qosmos_protocol_detail::describe(attr);
        }
        attr.time = m_context.flowTime;
        attr.protoId = reported;
        // Each attribute of a result of both directions says its own (the next one must not
        // inherit the last one's). One that names its direction apart from the data it came with
        // (a summary of the other direction) leaves the context's direction to the data.
        attr.direction = resultDirection;
        if (resultDirection == 3) {
            attr.direction = (a.flags & QMDPI_AFLAG_DIR_HINT) ? 1 : 2;
            if (!(a.flags & QMDPI_AFLAG_OWN_DIR))
                m_context.dpiDirection = static_cast<std::uint8_t>(attr.direction);
        }
        if (reported != 182 && (a.flags & QMDPI_AFLAG_END)) attr.attrId = QMDPI_ATTR_END_OF_MESSAGE;
        ++counted.n;
        callHandler(*m_handler, events, [&](ProtocolHandlerBase& h) {
            return h.processQosmosEvent(events, m_context, m_flow_terms, &attr);
        });
    }
    if (!any && protoId != QMDPI_PROTO_UNKNOWN) createProtocolHandle(protoId, events);
    return any;
}

void QosmosProtocol::createProtocolHandle(int id, EventContainer& events) {
    if (!m_handler) {
        m_handler = m_factory_ptr->create(id, m_event_factory);
        return;
    }
    // A child protocol's attributes (NFS in RPC) stay with the parent, which hands them on.
    if (m_handler->getId() == id || m_handler->isChildProtocol(id)) return;
    std::shared_ptr<ProtocolHandlerBase> next = m_factory_ptr->create(id, m_event_factory);
    if (!next) return;
    if (m_handler->isEnabled()) finishHandler(events);
    m_handler = std::move(next);
}

bool QosmosProtocol::finishHandler(EventContainer& events) {
    return callHandler(*m_handler, events, [&](ProtocolHandlerBase& h) {
        return h.finishAllEvents(events, m_context, m_flow_terms);
    });
}

bool QosmosProtocol::closeHandler(EventContainer& events) {
    m_context.inPacket = false;
    // The engine's last attributes first, so that the handler's finish takes
    // in the messages they open or complete: finishing before them would lose those.
    const bool last = m_dpi.destroyQmdpiFlow() && processQosmosAttrResult(events);
    if (m_handler && m_handler->isEnabled()) finishHandler(events);
    m_handler.reset();
    return last;
}

void QosmosProtocol::close(EventContainer& events, bool, bool) { closeHandler(events); }

extern "C" ferrowind::Protocol* dozi_create_QosmosProtocol() { return new QosmosProtocol(); }
extern "C" void dozi_destroy_QosmosProtocol(ferrowind::Protocol* protocol) { delete protocol; }
