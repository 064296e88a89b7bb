#include <sniffer/FrameChunk.hpp>
#include <sniffer/PacketProcessor.hpp>

#include <ferrowind/ConfigManager.hpp>
#include <ferrowind/keystore/KeyStore.hpp>

#include <dssl/errors.h>
#include <dssl/session_table.h>
#include <dssl/ssl_session.h>

#include <log4cplus/loggingmacros.h>
#include <openssl/evp.h>

#include <boost/thread/locks.hpp>

#include <algorithm>
#include <cstdlib>
#include <map>

namespace ferrowind {

std::atomic<bool> PacketProcessorBase::m_extract_request{false};
std::atomic<bool> PacketProcessorBase::m_extract_response{false};

PacketProcessorBase::PacketProcessorBase(unsigned id, PacketProcessorStrategy& strategy,
                                         SnifferReactor& reactor)
    : m_id(id),
      m_strategy(&strategy),
      m_logger(log4cplus::Logger::getInstance("stream.PacketProcessor")),
      m_ssl_logger(log4cplus::Logger::getInstance("stream.SSL")),
      m_reactor(&reactor) {}

PacketProcessorBase::~PacketProcessorBase() {
    destroyEnvironment();
    m_packet_cache.clear();
}

std::string PacketProcessorBase::getDsslError(int code) {
    return "DSSL library error code " + std::to_string(code);
}

void PacketProcessorBase::setEventTerms(const Vocabulary& vocabulary,
                                        const std::set<Vocabulary::TermRef>& terms) {
    auto has = [&](const char* id) {
        const Vocabulary::TermRef ref = vocabulary.findTerm(id);
        return terms.count(ref) != 0;
    };
    m_extract_request.store(has("flow.cs-content"), std::memory_order_relaxed);
    m_extract_response.store(has("flow.sc-content"), std::memory_order_relaxed);
    FlowTerms::setUsedTerms(vocabulary, terms);
}

void PacketProcessorBase::resetReportTimes() {
    const std::time_t now = std::time(nullptr);
    m_next_reassembly_report = now;
    m_next_session_report = now;
}

struct PacketProcessorBase::SharedKeyReading::Keys {
    bool read = false;
    std::map<std::string, KeyStore::Key> keys;
};

namespace {
thread_local PacketProcessorBase::SharedKeyReading::Keys* t_shared_keys = nullptr;

std::map<std::string, KeyStore::Key> readKeys(const ConfigManager& manager) {
    std::map<std::string, KeyStore::Key> keys;
    if (t_shared_keys != nullptr && t_shared_keys->read) return t_shared_keys->keys;
    KeyStore store(manager);
    store.getKeys(keys);
    if (t_shared_keys != nullptr) {
        t_shared_keys->keys = keys;
        t_shared_keys->read = true;
    }
    return keys;
}
}  // namespace

PacketProcessorBase::SharedKeyReading::SharedKeyReading()
    : m_keys(t_shared_keys != nullptr ? nullptr : std::make_unique<Keys>()), m_outer(t_shared_keys) {
    if (m_keys) t_shared_keys = m_keys.get();
}

PacketProcessorBase::SharedKeyReading::~SharedKeyReading() {
    if (m_keys) t_shared_keys = m_outer;
}

bool PacketProcessorBase::SharedKeyReading::anyKeys(const ConfigManager& manager) {
    return !readKeys(manager).empty();
}

void PacketProcessorBase::create() {
    if (m_created) return;
    SnifferReactor& reactor = *m_reactor;

    std::map<std::string, KeyStore::Key> keys;
    if (const ConfigManager* manager = reactor.getConfigManager()) keys = readKeys(*manager);

    DSSL_SessionCacheCallbacks session_cache{};
    DSSL_TicketCacheCallbacks ticket_cache{};
    const bool shared = reactor.getUseGlobalSslSessionKeyCache() && !keys.empty() &&
                        reactor.getSslSessionKeyCache() != nullptr &&
                        reactor.getTlsSessionTicketCache() != nullptr;
    if (shared) {
        session_cache.destroy = SSLSessionKeyCache::s_destroy;
        session_cache.lookup = SSLSessionKeyCache::s_lookup;
        session_cache.store = SSLSessionKeyCache::s_store;
        session_cache.count = SSLSessionKeyCache::s_count;
        session_cache.data = reactor.getSslSessionKeyCache();
        ticket_cache.destroy = TLSSessionTicketCache::s_destroy;
        ticket_cache.lookup = TLSSessionTicketCache::s_lookup;
        ticket_cache.store = TLSSessionTicketCache::s_store;
        ticket_cache.data = reactor.getTlsSessionTicketCache();
    }
    CapEnv* env = nullptr;
    const int rc = CapEnvCreate(
        nullptr, PacketProcessorStrategy::DEFAULT_SESSION_TABLE_SIZE,
        static_cast<int>(reactor.getSessionKeyTimeout()), static_cast<int>(m_strategy->getTcpFlowTimeout()),
        static_cast<int>(m_strategy->getUdpFlowTimeout()), static_cast<int>(m_strategy->getIpFlowTimeout()),
        static_cast<int>(m_strategy->getArpFlowTimeout()), shared ? &session_cache : nullptr,
        shared ? &ticket_cache : nullptr, &env);
    if (rc != 0 || env == nullptr) throw DsslException(getDsslError(rc));
    // Released again on any failure below: the processor stays uncreated.
    std::unique_ptr<CapEnv, void (*)(CapEnv*)> guard(env, CapEnvDestroy);

    CapEnvSetTcpCleanupOffset(env, static_cast<int>(m_id % 10));
    CapEnvSetSessionCleanupLimit(env, PacketProcessorStrategy::MAX_SESSION_CLEANUP_COUNT);
    if (!reactor.getMapSslServers()) DSSL_EnvSetFlags(env->ssl_env, 1);
    for (auto& [id, key] : keys) {
        EVP_PKEY* pkey = key.getPrivateKey();
        if (pkey == nullptr) continue;
        const int added = CapEnvAddSSLKey(env, pkey);  // owns the key from now on
        if (added != 0) {
            EVP_PKEY_free(pkey);
            throw DsslException(getDsslError(added));
        }
    }
    for (const IpPortWildCard& server : reactor.getTcpServers()) {
        const int added = CapEnvAddTcpServer(env, &server.address, &server.wildcard_mask, server.port);
        if (added != 0) throw DsslException(getDsslError(added));
    }
    CapEnvSetIsCacheEnabledCallback(env, isCacheEnabledCallback);
    CapEnvSetCacheCallback(env, cacheCallback);
    CapEnvSetSslPassThru(env, m_strategy->getAnalyzeRawSsl() ? 1 : 0);
    CapEnvSetMaxSessionCount(env, static_cast<int>(m_strategy->getMaxFlows()));
    CapEnvSetMaxReassemblyPacketCount(env, static_cast<int>(m_strategy->getMaxTcpReassemblyPacketCount()));

    m_environment = guard.release();
    m_packet_cache.setEnvironment(m_environment, m_strategy->getMaxFlowPacketsToCache());
    publishMemoryUsage();
    configureDsslAllocator();
    m_created = true;
}

void PacketProcessorBase::configureDsslAllocator() {
    if (m_environment == nullptr) return;
    if (m_strategy->getUsePacketMemoryPool() || m_block_pool.enabled()) {
        m_environment->alloc_hook = malloc_hook;
        m_environment->free_hook = free_hook;
        m_environment->alloc_hook_data = this;
    } else {
        m_environment->alloc_hook = nullptr;
        m_environment->free_hook = nullptr;
        m_environment->alloc_hook_data = nullptr;
    }
}

void PacketProcessorBase::destroyEnvironment() {
    if (m_environment == nullptr) return;
    // The open sessions end first: their events go out and their flows hand
    // their cached packets on. What the cache still holds is freed while the
    // environment whose release hook frees it is still there, and nothing
    // freed after that goes back into the cache.
    if (SessionTable* table = m_environment->session_table) SessionTableRemoveAll(table);
    CapEnvSetCacheCallback(m_environment, nullptr);
    m_packet_cache.clear();
    CapEnvDestroy(m_environment);
    m_environment = nullptr;
    m_created = false;
    publishMemoryUsage();
}

void PacketProcessorBase::publishMemoryUsage() {
    MemoryUsageInfo info;
    if (m_environment != nullptr)
        CapEnvGetMemoryUsage(m_environment, &info.tcp_session_count, &info.ssl_session_key_count,
                             &info.tcp_reassembly_packet_count, &info.tcp_reassembly_payload_size,
                             &info.ssl_server_count, &info.ssl_missing_key_server_count, &info.ssl_key_count);
    std::lock_guard lock(m_usage_mutex);
    m_usage = info;
}

void PacketProcessorBase::getMemoryUsage(MemoryUsageInfo& info) const {
    {
        std::lock_guard lock(m_usage_mutex);
        info = m_usage;
    }
    info.event_attribute_count = m_event_attribute_count.load(std::memory_order_relaxed);
}

unsigned PacketProcessorBase::countEventAttributes() const {
    if (m_environment == nullptr || m_environment->session_table == nullptr) return 0;
    SessionTableIterator it{};
    if (SessionTableInitIterator(&it) != 0) return 0;
    unsigned count = 0;
    while (TcpSession* s = SessionTableGetNextSession(m_environment->session_table, &it)) {
        auto* handler = static_cast<FlowHandler*>(SessionGetUserData(s));
        if (handler != nullptr && handler->protocol()) count += handler->protocol()->getEventAttributeCount();
    }
    return count;
}

// ---------------------------------------------------------------- callbacks

void PacketProcessorBase::sessionCallbackProc(CapEnv* environment, TcpSession* session, char event) {
    auto* self = static_cast<PacketProcessorBase*>(CapEnvGetUserData(environment));
    if (self == nullptr) return;
    SnifferReactor& reactor = *self->m_reactor;
    try {
        if (event == SESSION_EVENT_NEW) {
            std::unique_ptr<FlowHandler> handler;
            {
                // The protocol may be replaced by a configuration meanwhile.
                boost::shared_lock<ferrowind::SharedMutex> lock(reactor.reactorMutex());
                // The prototype is cloned under the lock: no copy of its count, which
                // every processing thread would write twice per session.
                FlowHandler::Settings settings = self->m_flow_settings;
                settings.processor_num = self->m_id;
                settings.spdy_decoder = self->m_strategy->getSpdyDecoder();
                settings.extract_request = extractRequest();
                settings.extract_response = extractResponse();
                handler = std::make_unique<FlowHandler>(settings, reactor.getProtocol().get(), *session);
            }
            SessionSetCallback(session, dataCallback, errorCallback, handler.get());
            SessionSetMissingPacketCallback(session, missingPacketCallback, MISSING_PACKET_COUNT,
                                            MISSING_PACKET_TIMEOUT);
            SessionSetEventCallback(session, eventCallback);
            SessionSetPacketCallback(session, packetCallback);
            handler.release();
        } else if (event == SESSION_EVENT_CLOSED) {
            auto* handler = static_cast<FlowHandler*>(SessionGetUserData(session));
            if (handler == nullptr) return;
            self->onSessionClosed(session, handler);
        } else if (event == SESSION_EVENT_TABLE_FULL) {
            const std::time_t now = std::time(nullptr);
            if (now < self->m_next_session_report) {
                ++self->m_suppressed_session_drops;
            } else {
                LOG4CPLUS_ERROR(self->m_logger, "Dropped " << (self->m_suppressed_session_drops + 1)
                                                           << " TCP session(s) due to session limit reached");
                self->m_suppressed_session_drops = 0;
                self->m_next_session_report = now + LOG_FREQUENCY_SEC;
            }
        }
    } catch (const std::exception& e) {
        LOG4CPLUS_ERROR(self->m_logger,
                        "plugin_id: " << reactor.getId() << " - " << e.what() << " - handled");
        if (event == SESSION_EVENT_NEW) session->closing = 1;
    }
}

void PacketProcessorBase::deliverFlowEvents(FlowHandler& handler, EventContainer& events, TcpSession* session,
                                            const std::string& stack) {
    const FlowTerms& t = m_flow_terms;
    for (EventPtr& e : events) {
        if (!e) continue;
        e->setString(t.m_flow_flow_id, handler.flowId());
        e->setString(t.m_flow_protocol_stack, stack);
        e->setString(t.m_flow_capture_bucket_date, handler.captureBucket());
    }
    (*m_reactor)(events);
    if (session != nullptr && session->cache_state != 1)
        for (const EventPtr& e : events)
            if (e && e->m_store_packets.load(std::memory_order_acquire) != 0) {
                session->cache_state = 1;
                break;
            }
}

void PacketProcessorBase::onSessionClosed(TcpSession* session, FlowHandler* handler) {
    // The handler goes whatever happens below.
    std::unique_ptr<FlowHandler> owned(handler);
    SessionUnsetData(session);
    try {
        EventContainer events;
        handler->close(events);
        // Made once for the closing events and the flow event.
        const std::string stack =
            handler->protocol() ? handler->protocol()->getProtocolStack() : std::string();
        deliverFlowEvents(*handler, events, session, stack);

        const int level = m_reactor->getFlowEventLevel();
        if (session->type != SESSION_TYPE_IP && session->type != SESSION_TYPE_ARP && level != 0 &&
            (level == 2 || !handler->is_valid_flow())) {
            EventPtr flow_event;
            EventFactory().create(flow_event, session->type == SESSION_TYPE_UDP
                                                  ? m_flow_terms.m_flow_udp_event
                                                  : m_flow_terms.m_flow_tcp_event);
            if (flow_event) {
                {
                    // A new event: its values are listed and linked once at the end.
                    const Event::AppendRun run(*flow_event);
                    handler->generateEvent(*flow_event, &stack);
                    flow_event->setString(m_flow_terms.m_flow_capture_bucket_date, handler->captureBucket());
                }
                (*m_reactor)(flow_event);
                if (session->cache_state != 1 &&
                    flow_event->m_store_packets.load(std::memory_order_acquire) != 0)
                    session->cache_state = 1;
            }
        }
    } catch (...) {
        // Whatever the delivery did, the flow's packets are not left behind.
        if (session->cache_state == 1)
            m_packet_cache.send(handler->flowId(), handler->captureBucket());
        else
            m_packet_cache.drop(handler->flowId());
        throw;
    }
    if (session->cache_state == 1)
        m_packet_cache.send(handler->flowId(), handler->captureBucket());
    else
        m_packet_cache.drop(handler->flowId());
}

void PacketProcessorBase::dataCallback(NM_PacketDir dir, void* user, u_char* data, uint32_t length,
                                       DSSL_Pkt* packet) {
    auto* handler = static_cast<FlowHandler*>(user);
    if (handler == nullptr) return;
    TcpSession* session = packet != nullptr ? packet->owner_session : nullptr;
    // The processor of the handler: reached through the packet's session, or
    // for a gap (no packet) through the handler's session.
    PacketProcessorBase* self = nullptr;
    if (TcpSession* s = handler->session())
        self = static_cast<PacketProcessorBase*>(CapEnvGetUserData(s->env));
    if (self == nullptr) return;
    if (handler->captureBucket().empty() && packet != nullptr) handler->setCaptureBucket(packet);
    EventContainer events;
    try {
        handler->processData(events, dir, data, length, packet);
        const ProtocolPtr& protocol = handler->protocol();
        if (protocol && protocol->getEventAttributeCount() >= self->m_reactor->getMaxEventAttributes()) {
            if (TcpSession* s = handler->session()) s->closing = 1;
            LOG4CPLUS_WARN(self->m_logger, "Maximum event attribute count reached for flow:"
                                               << handler->flowStringId()
                                               << " protocol:" << protocol->protocolName());
        }
    } catch (const std::exception& e) {
        LOG4CPLUS_ERROR(self->m_logger,
                        "plugin_id: " << self->m_reactor->getId() << " - " << e.what() << " - handled");
        if (session != nullptr) session->closing = 1;
    }
    // Most data chunks give no event: the stack is only built for those that do.
    if (events.empty()) return;
    const FlowTerms& t = self->m_flow_terms;
    const std::string stack = handler->protocol() ? handler->protocol()->getProtocolStack() : std::string();
    for (EventPtr& e : events) {
        if (!e) continue;
        e->setString(t.m_flow_flow_id, handler->flowId());
        e->setString(t.m_flow_protocol_stack, stack);
        e->setString(t.m_flow_capture_bucket_date, handler->captureBucket());
        (*self->m_reactor)(e);
        if (session != nullptr && session->cache_state != 1 &&
            e->m_store_packets.load(std::memory_order_acquire) != 0)
            session->cache_state = 1;
    }
}

int PacketProcessorBase::missingPacketCallback(NM_PacketDir dir, void* handler, uint32_t /*position*/,
                                               uint32_t length) {
    dataCallback(dir, handler, nullptr, length, nullptr);
    return 1;
}

void PacketProcessorBase::eventCallback(void* user, int type, const void* data) {
    auto* handler = static_cast<FlowHandler*>(user);
    if (handler == nullptr || type != 2 || data == nullptr) return;
    TcpSession* s = handler->session();
    auto* self = s != nullptr ? static_cast<PacketProcessorBase*>(CapEnvGetUserData(s->env)) : nullptr;
    if (self == nullptr) return;
    // The port follows the address after its padding: read through the record's own layout.
    const auto* server = static_cast<const DSSL_ServerInfo*>(data);
    self->m_reactor->onNewSslServer(&server->addr, server->port);
}

void PacketProcessorBase::packetCallback(void* user, NM_PacketDir dir, const DSSL_Pkt* packet) {
    if (auto* handler = static_cast<FlowHandler*>(user)) handler->updateFlowStats(dir, packet);
}

// ---------------------------------------------------------------- error reporting

namespace {

// How an error code of the session library is reported.
enum class ErrorReport {
    warn,          // a warning with the flow's name
    debug,         // common on damaged or partial traffic: debug only
    rate_limited,  // an error with the flow's name, at most once a minute
    ssl_info,      // an SSL note without the flow, only while keys are loaded
};
struct ErrorEntry {
    int code;
    const char* text;
    ErrorReport report = ErrorReport::warn;
    bool only_with_keys = false;  // without keys every SSL session fails alike: not said
};

// The error codes' texts; a code not listed is reported with its number.
constexpr ErrorEntry ERROR_TABLE[] = {
    {DSSL_E_OUT_OF_MEMORY, "Out of memory"},
    {DSSL_E_SSL_LOAD_PRIVATE_KEY, "Failed to load SSL server private key"},
    {DSSL_E_SSL_UNKNOWN_VERSION, "SSL decryption error (unrecognized SSL version)"},
    {DSSL_E_INVALID_PARAMETER, "Internal SSL decryption error (invalid parameter)"},
    {DSSL_E_SSL_PROTOCOL_ERROR, "SSL decryption error (SSL protocol error)"},
    {DSSL_E_SSL_INVALID_RECORD_LENGTH, "SSL decryption error (invalid record length)", ErrorReport::debug},
    {DSSL_E_UNSPECIFIED_ERROR, "Internal SSL decryption error (generic error)"},
    {DSSL_E_NOT_IMPL, "Internal SSL decryption error (function not implemented)"},
    {DSSL_E_SSL_CANNOT_DECRYPT, "SSL decryption error (cipher suite not decryptable)", ErrorReport::warn,
     true},
    {DSSL_E_SSL_CORRUPTED_PMS, "SSL decryption error (corrupted Pre-Master Secret data)"},
    {DSSL_E_SSL_PMS_VERSION_ROLLBACK,
     "SSL decryption error (protocol version rollback detected - SSL attack?)"},
    {DSSL_E_SSL_DECRYPTION_ERROR, "SSL record decryption error (corrupted data?)"},
    {DSSL_E_SSL_BAD_FINISHED_DIGEST, "SSL decryption error (bad Finished massage digest)"},
    {DSSL_E_TCP_CANT_REASSEMBLE, "Unable to reassemble TCP session"},
    {DSSL_E_SSL_UNEXPECTED_TRANSMISSION,
     "SSL decryption error (unexpected transmission after session closed or aborted)"},
    {DSSL_E_SSL_INVALID_MAC, "SSL decryption error (invalid MAC)", ErrorReport::debug},
    {DSSL_E_SSL_SESSION_NOT_IN_CACHE,
     "SSL decryption error (session keys not found - did not capture beginning of SSL session?)",
     ErrorReport::warn, true},
    {DSSL_E_SSL_PRIVATE_KEY_FILE_OPEN, "Failed to open SSL server private key file"},
    {DSSL_E_SSL_INVALID_CERTIFICATE_RECORD, "SSL decryption error (invalid SSL server certificate record)"},
    {DSSL_E_SSL_INVALID_CERTIFICATE_LENGTH, "SSL decryption error (invalid SSL server certificate length)"},
    {DSSL_E_SSL_BAD_CERTIFICATE, "SSL decryption error (bad SSL server certificate)"},
    {DSSL_E_UNINITIALIZED_ARGUMENT, "Internal SSL decryption error (uninitialized argument)"},
    {DSSL_E_SSL_CANNOT_DECRYPT_EPHEMERAL, "SSL decryption error (cannot decrypt ephemeral session)",
     ErrorReport::ssl_info, true},
    {DSSL_E_SSL_CANNOT_DECRYPT_TLS13, "SSL decryption error (cannot decrypt TLS 1.3 session)",
     ErrorReport::ssl_info, true},
    {DSSL_E_SSL_CANNOT_DECRYPT_NON_RSA, "SSL decryption error (cannot decrypt non-RSA session)"},
    {DSSL_E_SSL_CERTIFICATE_KEY_MISMATCH, "SSL decryption error (SSL key mismatch - wrong RSA key?)"},
    {DSSL_E_UNSUPPORTED_COMPRESSION, "SSL decryption error (unknown compression method)"},
    {DSSL_E_DECOMPRESSION_ERROR, "SSL decryption error (data decompression error)"},
    {DSSL_E_SSL2_UNSUPPORTED_CERTIFICATE_TYPE,
     "SSL decryption error (unsupported SSLv2 server certificate type)"},
    {DSSL_E_SSL2_UNKNOWN_CIPHER_KIND, "SSL decryption error (unknown SSLv2 cipher)"},
    {DSSL_E_SSL2_BAD_SERVER_VERIFY, "SSL decryption error (incorrect SSLv2 SERVER-VERIFY data)"},
    {DSSL_E_SSL2_BAD_CLIENT_FINISHED,
     "SSL decryption error (Incorrect CLIENT-FINISHED - the data doesn't match the server-sent "
     "CONNECTION-ID)"},
    {DSSL_E_TCP_REASSEMBLY_QUEUE_FULL, "TCP reassembly queue overflow"},
    {DSSL_E_TCP_MISSING_PACKET_DETECTED, "TCP reassembly error - missing TCP packet"},
    {DSSL_E_SSL_SESSION_TICKET_NOT_CACHED,
     "SSL decryption error (TLS session ticket not cached - did not capture the original SSL session?)",
     ErrorReport::warn, true},
    {DSSL_E_TCP_GLOBAL_REASSEMBLY_QUEUE_LIMIT,
     "TCP reassembly error - maximum number of cached packets reached", ErrorReport::rate_limited},
    {DSSL_E_SSL_RENEGOTIATION_NOT_DECRYPTABLE, "SSL error: non-decryptable session renegotiation detected",
     ErrorReport::debug, true},
    {DSSL_E_SSL_NON_SSL_TRAFFIC, "Non-SSL traffic on SSL endpoint"},
    {DSSL_E_SSL_UNEXPECTED_CLIENT_HANDSHAKE,
     "SSL decryption error: unexpected client handshake message before ServerHello"},
    {DSSL_E_SSL_CANNOT_RECOVER_MISSING_PACKET, "Cannot recover from a missing packet in SSL session"},
    {DSSL_E_UNSUPPORTED_LINK_TYPE, "Unsupported network interface link type"},
};

const ErrorEntry* findError(int code) {
    for (const ErrorEntry& e : ERROR_TABLE)
        if (e.code == code) return &e;
    return nullptr;
}

}  // namespace

void PacketProcessorBase::errorCallback(void* user, int code) {
    auto* handler = static_cast<FlowHandler*>(user);
    if (handler == nullptr) return;
    TcpSession* s = handler->session();
    auto* self = s != nullptr ? static_cast<PacketProcessorBase*>(CapEnvGetUserData(s->env)) : nullptr;
    if (self == nullptr) return;
    const bool keys = self->m_reactor->haveSslKeys();
    if (code == DSSL_E_SSL_SERVER_KEY_UNKNOWN) {
        // Every session to such a server fails alike: said once per server.
        if (keys) self->m_reactor->onNoKeyMatchesServer(&s->server_stream.endpoint, s->server_stream.port);
        return;
    }
    const ErrorEntry* entry = findError(code);
    if (entry != nullptr && entry->only_with_keys && !keys) return;
    if (entry != nullptr && entry->report == ErrorReport::ssl_info) {
        LOG4CPLUS_INFO(self->m_ssl_logger, entry->text);
        return;
    }
    // What lets the handshake be found again in the SSL log.
    if (code == DSSL_E_SSL_SESSION_NOT_IN_CACHE)
        LOG4CPLUS_WARN(self->m_ssl_logger, "hs_failed, session:" << handler->flowStringId()
                                                                 << ", id:" << handler->getSslSessionId());
    else if (code == DSSL_E_SSL_SESSION_TICKET_NOT_CACHED)
        LOG4CPLUS_WARN(self->m_ssl_logger, "hs_fail, session:" << handler->flowStringId() << "tls_ticket_id:"
                                                               << handler->getTlsTicketId());
    const std::string text =
        (entry != nullptr ? std::string(entry->text) : "SSL decryption error (" + getDsslError(code) + ")") +
        handler->flowStringId();
    const ErrorReport report = entry != nullptr ? entry->report : ErrorReport::warn;
    if (report == ErrorReport::debug) {
        LOG4CPLUS_DEBUG(self->m_logger, text);
    } else if (report == ErrorReport::rate_limited) {
        const std::time_t now = std::time(nullptr);
        if (now < self->m_next_reassembly_report) {
            ++self->m_suppressed_reassembly_drops;
            return;
        }
        LOG4CPLUS_ERROR(self->m_logger,
                        text << ". Dropped " << (self->m_suppressed_reassembly_drops + 1) << " packet(s)");
        self->m_suppressed_reassembly_drops = 0;
        self->m_next_reassembly_report = now + LOG_FREQUENCY_SEC;
    } else {
        LOG4CPLUS_WARN(self->m_logger, text);
    }
}

void PacketProcessorBase::reportSuppressedDrops() {
    if (m_suppressed_reassembly_drops != 0)
        LOG4CPLUS_ERROR(m_logger, "TCP reassembly error - maximum number of cached packets reached. Dropped "
                                      << m_suppressed_reassembly_drops << " packet(s)");
    m_suppressed_reassembly_drops = 0;
}

// ---------------------------------------------------------------- packet cache and memory hooks

int PacketProcessorBase::isCacheEnabledCallback(CapEnv* environment) {
    auto* self = static_cast<PacketProcessorBase*>(CapEnvGetUserData(environment));
    return self != nullptr && self->m_reactor->getPacketStreamCount() != 0 ? 1 : 0;
}

void PacketProcessorBase::cacheCallback(CapEnv* environment, DSSL_Pkt* packet) {
    auto* self = static_cast<PacketProcessorBase*>(CapEnvGetUserData(environment));
    auto* handler = packet->owner_session != nullptr
                        ? static_cast<FlowHandler*>(SessionGetUserData(packet->owner_session))
                        : nullptr;
    if (self == nullptr || handler == nullptr) {
        // Nobody would ever send or drop it: freed now.
        doPktFree(packet, environment);
        return;
    }
    self->m_packet_cache.add(handler->flowId(), packet);
}

void* PacketProcessorBase::malloc_hook(size_t size, void* context) {
    return static_cast<PacketProcessorBase*>(context)->allocatePacketBlock(size);
}

void PacketProcessorBase::free_hook(void* block, size_t size, void* context) {
    static_cast<PacketProcessorBase*>(context)->freePacketBlock(block, size);
}

// ---------------------------------------------------------------- packet blocks

void* PacketProcessorBase::allocatePacketBlock(std::size_t size) {
    if (void* block = m_block_pool.allocate(PacketBlockPool::classOf(size))) return block;
    if (m_strategy->getUsePacketMemoryPool()) return m_memory_pool.allocate(size);
    return std::malloc(size);
}

void PacketProcessorBase::freePacketBlock(void* block, std::size_t size) {
    if (block == nullptr) return;
    const std::size_t k = PacketBlockPool::classOf(size);
    if (m_block_pool.enabled() && k < PacketBlockPool::CLASSES) {
        m_block_pool.free(block, k);
        return;
    }
    if (m_strategy->getUsePacketMemoryPool())
        m_memory_pool.deallocate(block, size);
    else
        std::free(block);
}

void PacketProcessorBase::discardPacket(DSSL_Pkt* packet) {
    if (packet->frame_owner != nullptr) FrameChunk::release(static_cast<FrameChunk*>(packet->frame_owner), 1);
    freePacketBlock(packet, PktBlockSize(packet));
}

}  // namespace ferrowind
