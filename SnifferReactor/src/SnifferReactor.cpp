#include <sniffer/NetworkCaptureStrategy.hpp>
#include <sniffer/PacketProcessor.hpp>
#include <sniffer/PcapPacketProcessor.hpp>
#include <sniffer/SnifferReactor.hpp>

#include <boost/regex/icu.hpp>

#include <ferrowind/ConfigManager.hpp>
#include <ferrowind/FlowTerms.hpp>
#include <ferrowind/YajlGen.hpp>
#include <ferrowind/keystore/Crypto.hpp>

#include <dozi/algorithm.hpp>

#include <arpa/inet.h>
#include <log4cplus/loggingmacros.h>
#include <pcap/pcap.h>
#include <boost/algorithm/string/trim.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <system_error>

namespace ferrowind {

const std::string SnifferReactor::PROTOCOL_ELEMENT_NAME = "Protocol";
const std::string SnifferReactor::SSLSERVER_ELEMENT_NAME = "SSLServer";
const std::string SnifferReactor::SERVER_ADDRESS_ELEMENT_NAME = "Address";
const std::string SnifferReactor::SERVER_PORT_ELEMENT_NAME = "Port";
const std::string SnifferReactor::HIDE_CREDIT_CARD_NUMBERS_ELEMENT_NAME = "HideCreditCardNumbers";
const std::string SnifferReactor::CREDIT_CARD_NUMBERS_REGEX_ELEMENT_NAME = "CreditCardNumbersRegex";
const std::string SnifferReactor::CREDIT_CARD_NUMBERS_MASK_ELEMENT_NAME = "CreditCardNumbersMask";
const std::string SnifferReactor::PROC_THREAD_COUNT_ELEMENT_NAME = "ProcessingThreads";
const std::string SnifferReactor::MAX_PACKET_QUEUE_SIZE_ELEMENT_NAME = "MaxPacketQueueSize";
const std::string SnifferReactor::CAPTURE_MODE_ELEMENT_NAME = "DedicatedCaptureMode";
const std::string SnifferReactor::GENERATE_FLOW_EVENTS_ELEMENT_NAME = "GenerateFlowEvents";
const std::string SnifferReactor::DUPLICATE_PACKET_WINDOW_ELEMENT_NAME = "DuplicatePacketWindow";
const std::string SnifferReactor::TCP_SERVER_ELEMENT_NAME = "TcpServer";
const std::string SnifferReactor::TCP_SERVER_IP_ELEMENT_NAME = "Address";
const std::string SnifferReactor::TCP_SERVER_PORT_ELEMENT_NAME = "Port";
const std::string SnifferReactor::TCP_SERVER_IP_WILDCARD_ELEMENT_NAME = "AddressWildCard";
const std::string SnifferReactor::MAP_SSL_SERVERS_ELEMENT_NAME = "MapSslServers";
const std::string SnifferReactor::USE_GLOBAL_SSL_SESSION_KEY_CACHE_ELEMENT_NAME =
    "UseGlobalSSLSessionKeyCache";
const std::string SnifferReactor::SESSION_KEY_TIMEOUT_ELEMENT_NAME = "SessionKeyTimeout";
const std::string SnifferReactor::CLIENT_IP_SSL_HASH_BYTES_ELEMENT_NAME = "ClientIpSslHashBytes";
const std::string SnifferReactor::MAX_EVENT_ATTRIBUTES_ELEMENT_NAME = "MaxEventAttributes";
const std::string SnifferReactor::PCAP_BUFFER_SIZE_ELEMENT_NAME = "PcapBufferSize";
const std::string SnifferReactor::PACKET_BATCH_SIZE_ELEMENT_NAME = "PacketBatchSize";
const std::string SnifferReactor::PACKET_QUEUE_SIZE_ELEMENT_NAME = "PacketQueueSize";
const std::string SnifferReactor::PROCESSOR_ELEMENT_NAME = "Processor";
const std::string SnifferReactor::PACKET_CACHE_SIZE_ELEMENT_NAME = "PacketCacheSize";
const std::string SnifferReactor::TCP_SESSION_COUNT_ELEMENT_NAME = "TcpSessionCount";
const std::string SnifferReactor::SSL_SESSION_KEYS_COUNT_ELEMENT_NAME = "SslSessionKeyCount";
const std::string SnifferReactor::REASSEMBLY_PACKET_COUNT_ELEMENT_NAME = "TcpReassemblyPacketCount";
const std::string SnifferReactor::REASSEMBLY_PACKET_PAYLOAD_SIZE_ELEMENT_NAME = "TcpReassemblyPayloadSize";
const std::string SnifferReactor::SSL_SERVER_COUNT_ELEMENT_NAME = "SslServerCount";
const std::string SnifferReactor::SSL_MISSING_KEY_SERVER_COUNT_ELEMENT_NAME = "SslMissingKeyServerCount";
const std::string SnifferReactor::SSL_KEY_COUNT_ELEMENT_NAME = "SslKeyCount";
const std::string SnifferReactor::EVENT_ATTRIBUTE_COUNT_ELEMENT_NAME = "EventAttributeCount";

const char* const TransformRegex::FIND_CC_NUMBER_RX =
    "\\b(?:4(?:[\\s+-]?\\d){15}|5[1-5](?:[\\s+-]?\\d){14}|(?:34|37)(?:[\\s+-]?\\d){13}|(?:6011|65\\d\\d)(?:["
    "\\s+-]?"
    "\\d){12}|(?:30[0-5]|36\\d|38\\d)(?:[\\s+-]?\\d){11}|35(?:[\\s+-]?\\d){14})\\b";

boost::regex TransformRegex::getDefaultCreditCardRegex() {
    static const boost::regex expression(FIND_CC_NUMBER_RX, boost::regex::perl);
    return expression;
}

// ---------------------------------------------------------------- SSL server list

bool SnifferReactor::SslServerInfoList::contains(const ip_addr* address, unsigned short port) const {
    for (const Entry* e = head(); e != nullptr; e = e->next)
        if (e->port == port && ADDR_CMP_ST(&e->address, address) == 0) return true;
    return false;
}

bool SnifferReactor::SslServerInfoList::add(const ip_addr* address, unsigned short port, bool configured) {
    std::lock_guard lock(m_mutex);
    if (contains(address, port)) return false;
    auto* entry = new Entry{*address, port, m_head.load(std::memory_order_relaxed), configured};
    m_head.store(entry, std::memory_order_release);
    return true;
}

void SnifferReactor::SslServerInfoList::clear() {
    Entry* e = m_head.exchange(nullptr, std::memory_order_acq_rel);
    while (e != nullptr) {
        Entry* next = e->next;
        delete e;
        e = next;
    }
}

std::size_t SnifferReactor::SslServerInfoList::size() const {
    std::size_t n = 0;
    for (const Entry* e = head(); e != nullptr; e = e->next) ++n;
    return n;
}

// ---------------------------------------------------------------- life cycle

SnifferReactor::SnifferReactor() : m_credit_card_regex(TransformRegex::getDefaultCreditCardRegex()) {
    setLogger(log4cplus::Logger::getInstance("stream.SnifferReactor"));
    Crypto::initialize();
}

SnifferReactor::~SnifferReactor() {
    try {
        stop();
    } catch (...) {
    }
    m_processor_strategy.reset();
    m_capture_strategy.reset();
}

// ---------------------------------------------------------------- option readers

template <typename T>
bool SnifferReactor::readCount(const std::string& name, T& value, xmlNode* first) {
    std::string text;
    if (!ConfigManager::getConfigOption(name, text, first)) return false;
    std::size_t i = (text[0] == '+') ? 1 : 0;
    if (i >= text.size()) throw InvalidNumberException(name, text);
    unsigned long long n = 0;
    for (; i < text.size(); ++i) {
        if (text[i] < '0' || text[i] > '9') throw InvalidNumberException(name, text);
        n = n * 10 + static_cast<unsigned>(text[i] - '0');
        if (n > std::numeric_limits<T>::max()) throw InvalidNumberException(name, text);
    }
    value = static_cast<T>(n);
    return true;
}

template bool SnifferReactor::readCount<std::uint16_t>(const std::string&, std::uint16_t&, xmlNode*);
template bool SnifferReactor::readCount<std::uint32_t>(const std::string&, std::uint32_t&, xmlNode*);

// DedicatedCaptureMode: optional sign, zeros, then "0" or "1".
static bool snifferReadStrictBool(const std::string& name, const std::string& text) {
    std::size_t i = (!text.empty() && (text[0] == '+' || text[0] == '-')) ? 1 : 0;
    if (i >= text.size()) throw SnifferReactor::InvalidNumberException(name, text);
    for (std::size_t j = i; j + 1 < text.size(); ++j)
        if (text[j] != '0') throw SnifferReactor::InvalidNumberException(name, text);
    const char last = text.back();
    if (last == '0') return false;
    if (last == '1' && text[0] != '-') return true;
    throw SnifferReactor::InvalidNumberException(name, text);
}

// A port as strtol reads it; out-of-range texts give -1.
static long snifferReadPort(const std::string& text) {
    errno = 0;
    const long v = std::strtol(text.c_str(), nullptr, 10);
    if (errno == ERANGE) return -1;
    return v;
}

void SnifferReactor::ipAddressFromString(const char* text, ip_addr* out) {
    std::string candidate(text);
    bool v6_possible = true;
    if (const auto pct = candidate.find('%'); pct != std::string::npos) {
        candidate = candidate.substr(0, pct);
        if (candidate.size() > 63) v6_possible = false;
    }
    std::memset(out, 0, sizeof(*out));
    if (v6_possible && inet_pton(AF_INET6, candidate.c_str(), out->addr) == 1) {
        out->len = 16;
        return;
    }
    if (inet_pton(AF_INET, text, out->addr) == 1) {
        out->len = 4;
        return;
    }
    throw std::system_error(EINVAL, std::system_category());
}

// ---------------------------------------------------------------- configuration

void SnifferReactor::setMode(xmlNode* parent) {
    if (m_capture_mode != sniffer::CAPTURE_MODE_UNSET) return;
    xmlNode* first = parent != nullptr ? parent->children : nullptr;
    std::uint16_t threads = 0;
    if (readCount(PROC_THREAD_COUNT_ELEMENT_NAME, threads, first)) setProcessingThreadCount(threads);
    m_max_packet_queue_size = DEFAULT_MAX_QUEUE_SIZE;
    readCount(MAX_PACKET_QUEUE_SIZE_ELEMENT_NAME, m_max_packet_queue_size, first);
    std::string text;
    bool dedicated = false;
    if (ConfigManager::getConfigOption(CAPTURE_MODE_ELEMENT_NAME, text, first))
        dedicated = snifferReadStrictBool(CAPTURE_MODE_ELEMENT_NAME, text);
    m_capture_mode = dedicated ? sniffer::CAPTURE_MODE_DPDK : sniffer::CAPTURE_MODE_PCAP;
    if (m_capture_mode == sniffer::CAPTURE_MODE_PCAP) {
        // A batch goes to a processor's queue whole, and only while the queue
        // is below this size: a full batch that cannot fit never goes.
        std::uint32_t batch = PacketProcessorStrategy::DEFAULT_PACKET_BATCH_SIZE;
        readCount(PACKET_BATCH_SIZE_ELEMENT_NAME, batch, first);
        batch = std::min(batch, PcapPacketProcessorStrategy::MAX_PACKET_BATCH_SIZE);
        if (batch != 0 && m_max_packet_queue_size <= batch) {
            const std::uint32_t value = m_max_packet_queue_size;
            m_max_packet_queue_size = DEFAULT_MAX_QUEUE_SIZE;
            m_capture_mode = sniffer::CAPTURE_MODE_UNSET;
            throw StallingValueException(
                MAX_PACKET_QUEUE_SIZE_ELEMENT_NAME, std::uint64_t{batch} + 1,
                "more than " + PACKET_BATCH_SIZE_ELEMENT_NAME + ", " + std::to_string(batch), value);
        }
    }

    if (!NetworkCaptureStrategy::haveFactory(m_capture_mode)) {
        // This build has no packet source for the mode: the agent runs
        // without packet capture rather than not at all.
        LOG4CPLUS_WARN(m_logger, "No packet capture is available in this build: " << m_plugin_id);
        return;
    }
    m_capture_strategy = NetworkCaptureStrategy::CreateNetworkCaptureStrategy(*this, m_capture_mode);
    m_processor_strategy = PacketProcessorStrategy::CreatePacketProcessorStrategy(*this, m_capture_mode);
    if (!m_capture_strategy || !m_processor_strategy)
        throw SnifferCaptureEnvironmentInitializationFailed(m_plugin_id);
    m_capture_strategy->init(parent);
    m_processor_strategy->init(parent);
}

void SnifferReactor::setEventTerms(const Vocabulary& vocabulary, const std::set<Vocabulary::TermRef>& terms) {
    PacketProcessorBase::setEventTerms(vocabulary, terms);
}

void SnifferReactor::setProtocol(const ProtocolPtr& protocol, const std::string& id) {
    WriteLock lock(*this);
    {
        std::lock_guard pointer(m_protocol_pointer_mutex);
        m_protocol = protocol;
    }
    m_protocol_id = id;
}

ProtocolPtr SnifferReactor::cloneProtocol() {
    boost::shared_lock<ferrowind::SharedMutex> lock(m_reactor_mutex);
    return m_protocol ? m_protocol->clone() : ProtocolPtr();
}

void SnifferReactor::makeSharedCaches() {
    m_ssl_session_key_cache = std::make_shared<SSLSessionKeyCache>(m_session_key_timeout, 300);
    m_tls_session_ticket_cache = std::make_shared<TLSSessionTicketCache>(m_session_key_timeout, 300);
}

void SnifferReactor::setConfig(const Vocabulary& vocabulary, xmlNode* first) {
    const bool was_running = isRunning();
    stop();
    WriteLock lock(*this);
    Reactor::setConfig(vocabulary, first);
    m_stats_vocabulary = shareVocabulary(vocabulary);

    std::string text;
    if (m_protocol_id != "internal" || !m_protocol) {
        if (!ConfigManager::getConfigOption(PROTOCOL_ELEMENT_NAME, text, first))
            throw EmptyProtocolException(m_plugin_id);
        m_protocol_id = text;
        getProtocolPlugin(m_protocol, m_protocol_id);
    }
    setKeysInConfig();

    m_hide_credit_cards = false;
    m_flow_id_term = vocabulary.findTerm(FlowTerms::VOCAB_FLOW_FLOW_ID);
    if (ConfigManager::getConfigOption(HIDE_CREDIT_CARD_NUMBERS_ELEMENT_NAME, text, first) &&
        text == "true") {
        m_hide_credit_cards = true;
        if (ConfigManager::getConfigOption(CREDIT_CARD_NUMBERS_REGEX_ELEMENT_NAME, text, first)) {
            boost::algorithm::trim(text);
            if (!text.empty()) {
                try {
                    m_credit_card_regex = boost::regex(text, boost::regex::perl);
                    m_credit_card_default_regex = false;
                } catch (const boost::regex_error&) {
                    LOG4CPLUS_ERROR(m_logger,
                                    "Regex specified for recognizing credit card "
                                    "numbers(CreditCardNumbersRegex) is invalid. Built-in default regex "
                                    "will be used to search for credit card numbers");
                    m_credit_card_regex = TransformRegex::getDefaultCreditCardRegex();
                    m_credit_card_default_regex = true;
                }
            }
        }
        if (ConfigManager::getConfigOption(CREDIT_CARD_NUMBERS_MASK_ELEMENT_NAME, text, first)) {
            if (text.size() == 1) {
                m_credit_card_mask = text[0];
            } else {
                LOG4CPLUS_ERROR(m_logger,
                                "Character specified for masking credit card "
                                "numbers(CreditCardNumbersMask) is invalid. Built-in default mask "
                                "character will be used");
                m_credit_card_mask = 'X';
            }
        }
    }

    m_map_ssl_servers = true;
    if (ConfigManager::getConfigOption(MAP_SSL_SERVERS_ELEMENT_NAME, text, first) && text == "false") {
        m_map_ssl_servers = false;
        LOG4CPLUS_WARN(m_logger,
                       "MapSslServers disabled; this is NOT recommended and may cause reassembly problems");
    }

    m_flow_event_level = 0;
    if (ConfigManager::getConfigOption(GENERATE_FLOW_EVENTS_ELEMENT_NAME, text, first)) {
        if (text == "true" || text == "2")
            m_flow_event_level = 2;
        else if (text == "errors" || text == "1")
            m_flow_event_level = 1;
    }

    m_session_key_timeout = DEFAULT_KEY_TIMEOUT_SEC;
    readCount(SESSION_KEY_TIMEOUT_ELEMENT_NAME, m_session_key_timeout, first);

    m_use_global_ssl_session_key_cache = true;
    if (ConfigManager::getConfigOption(USE_GLOBAL_SSL_SESSION_KEY_CACHE_ELEMENT_NAME, text, first) &&
        text == "false")
        m_use_global_ssl_session_key_cache = false;

    m_duplicate_packet_window = 0;
    readCount(DUPLICATE_PACKET_WINDOW_ELEMENT_NAME, m_duplicate_packet_window, first);

    m_client_ip_ssl_hash_bytes = 2;
    if (readCount(CLIENT_IP_SSL_HASH_BYTES_ELEMENT_NAME, m_client_ip_ssl_hash_bytes, first) &&
        m_client_ip_ssl_hash_bytes > 4) {
        LOG4CPLUS_WARN(m_logger,
                       "Invalid value for ClientIpSslHashBytes: " << m_client_ip_ssl_hash_bytes
                                                                  << ". Expected an integer in [0..4] range");
        m_client_ip_ssl_hash_bytes = 2;
    }

    m_max_event_attributes = DEFAULT_MAX_EVENT_ATTR_COUNT;
    readCount(MAX_EVENT_ATTRIBUTES_ELEMENT_NAME, m_max_event_attributes, first);

    if (m_capture_mode == sniffer::CAPTURE_MODE_UNSET) setMode(first != nullptr ? first->parent : nullptr);
    if (m_capture_strategy) m_capture_strategy->setConfig(vocabulary, first);
    if (m_processor_strategy) {
        if (m_capture_mode == sniffer::CAPTURE_MODE_DPDK ||
            ConfigManager::findConfigNodeByName(NetworkCaptureStrategy::CAPTURE_ELEMENT_NAME, first) !=
                nullptr)
            m_processor_strategy->setConfig(vocabulary, first);
        else
            LOG4CPLUS_INFO(m_logger, "No packet processors configured");
    }
    if (m_protocol) m_protocol->setProcessorCount(m_processing_thread_count);
    setSSLConfig(first);
    setTCPServerConfig(first);

    if (was_running) runAgain();
}

void SnifferReactor::setKeysInConfig() {
    const ConfigManager* manager = getConfigManager();
    if (manager == nullptr) {
        m_have_ssl_keys = false;
        return;
    }
    m_have_ssl_keys = PacketProcessorBase::SharedKeyReading::anyKeys(*manager);
}

void SnifferReactor::setSSLConfig(xmlNode* first) {
    m_ssl_servers.clear();
    m_no_key_servers.clear();
    for (xmlNode* node = first; node != nullptr; node = node->next) {
        if (node->type != XML_ELEMENT_NODE ||
            SSLSERVER_ELEMENT_NAME != reinterpret_cast<const char*>(node->name))
            continue;
        std::string text;
        if (!ConfigManager::getConfigOption(SERVER_ADDRESS_ELEMENT_NAME, text, node->children)) continue;
        ip_addr address{};
        ipAddressFromString(text.c_str(), &address);
        long port = DEFAULT_SSL_PORT;
        if (ConfigManager::getConfigOption(SERVER_PORT_ELEMENT_NAME, text, node->children)) {
            port = snifferReadPort(text);
            if (port < 1 || port > 65535) continue;
        }
        m_ssl_servers.add(&address, static_cast<unsigned short>(port), true);
    }
}

void SnifferReactor::setTCPServerConfig(xmlNode* first) {
    m_tcp_servers.clear();
    for (xmlNode* node = first; node != nullptr; node = node->next) {
        if (node->type != XML_ELEMENT_NODE ||
            TCP_SERVER_ELEMENT_NAME != reinterpret_cast<const char*>(node->name))
            continue;
        std::string text;
        IpPortWildCard record{};
        bool valid = ConfigManager::getConfigOption(TCP_SERVER_IP_ELEMENT_NAME, text, node->children);
        if (valid) ipAddressFromString(text.c_str(), &record.address);
        long port = 0;
        if (valid && ConfigManager::getConfigOption(TCP_SERVER_PORT_ELEMENT_NAME, text, node->children)) {
            port = snifferReadPort(text);
            valid = port >= 0 && port <= 65535;
        }
        record.port = static_cast<std::uint16_t>(port);
        record.wildcard_mask.len = record.address.len;
        if (valid &&
            ConfigManager::getConfigOption(TCP_SERVER_IP_WILDCARD_ELEMENT_NAME, text, node->children)) {
            ipAddressFromString(text.c_str(), &record.wildcard_mask);
            valid = record.wildcard_mask.len == record.address.len;
        }
        if (!valid) {
            LOG4CPLUS_WARN(m_logger, "Invalid TCP server wildcard specified for reactor ID: " << m_plugin_id);
            continue;
        }
        m_tcp_servers.push_back(record);
    }
}

// ---------------------------------------------------------------- running

void SnifferReactor::runAgain() {
    m_is_running = true;
    try {
        if (m_use_global_ssl_session_key_cache) makeSharedCaches();
        if (!m_processor_strategy || !m_capture_strategy)
            throw SnifferCaptureEnvironmentInitializationFailed(m_plugin_id);
        const PacketProcessorBase::SharedKeyReading keys;
        m_processor_strategy->startProcessors();
    } catch (...) {
        m_is_running = false;
        throw;
    }
    try {
        startCaptures();
    } catch (...) {
        m_is_running = false;
        m_processor_strategy->stopProcessors(true);
        throw;
    }
}

void SnifferReactor::start() {
    if (m_capture_mode == sniffer::CAPTURE_MODE_UNSET) throw SnifferCaptureModeNotSetException(m_plugin_id);
    boost::shared_lock<ferrowind::SharedMutex> lock(m_reactor_mutex);
    if (isRunning()) return;
    LOG4CPLUS_INFO(m_logger, "Starting network capture: " << m_plugin_id);
    // Any failure (a corrupt key store throws a crypto exception, not only
    // framework ones) leaves the reactor stopped with nothing running.
    runAgain();
}

void SnifferReactor::startCaptures() {
    std::lock_guard lock(m_capture_mutex);
    if (m_capture_strategy) m_capture_strategy->startCaptures();
}

void SnifferReactor::stop() {
    boost::shared_lock<ferrowind::SharedMutex> lock(m_reactor_mutex);
    {
        std::unique_lock capture_lock(m_capture_mutex);
        if (!isRunning()) return;
        if (m_capture_finished.load(std::memory_order_acquire)) {
            // Running without any capture source: the processors still run
            // and are stopped here.
            LOG4CPLUS_INFO(m_logger, "Stopping network capture: " << m_plugin_id);
            if (m_processor_strategy) m_processor_strategy->stopProcessors(true);
            m_is_running = false;
            return;
        }
        LOG4CPLUS_INFO(m_logger, "Stopping network capture: " << m_plugin_id);
    }
    if (m_capture_strategy) m_capture_strategy->stopCaptures();
    // The flows still open end while the reactor still takes events, so
    // their last events are delivered.
    if (m_processor_strategy) m_processor_strategy->stopProcessors(true);
    m_is_running = false;
    m_ssl_session_key_cache.reset();
    m_tls_session_ticket_cache.reset();
}

void SnifferReactor::captureFinished() {
    std::lock_guard lock(m_capture_mutex);
    if (!isRunning() || m_capture_finished.load(std::memory_order_acquire) || !m_capture_strategy ||
        !m_capture_strategy->isCaptureFinished())
        return;
    m_capture_finished = true;
    LOG4CPLUS_INFO(m_logger, "All capture devices have finished: " << m_plugin_id);
    m_processor_strategy->stopProcessors(false);
    m_is_running = false;
}

void SnifferReactor::updateProtocols() {
    if (m_protocol_id == "internal" && m_protocol) return;
    const bool was_running = isRunning();
    stop();
    WriteLock lock(*this);
    getProtocolPlugin(m_protocol, m_protocol_id);
    if (!was_running) return;
    try {
        runAgain();
    } catch (const Exception& e) {
        LOG4CPLUS_ERROR(m_logger, "Failed to restart network capture: " << e.what());
    }
}

void SnifferReactor::process(const EventPtr& event) {
    if (m_hide_credit_cards && event) {
        // Each text is masked on its own, so the values are taken as stored.
        event->forEachStored([this](const ParameterNode& node) {
            const Blob* blob = boost::get<Blob>(&node.value);
            if (blob == nullptr || node.termRef == m_flow_id_term) return;
            const std::size_t size = blob->size();
            if (size == 0) return;
            // Masked in place: holders of the same text see the mask too.
            char* begin = const_cast<char*>(blob->get());
            if (m_credit_card_default_regex && !mayHoldCardNumber(begin, begin + size)) return;
            HideCreditCardNumbers(begin, begin + size, m_credit_card_regex, m_credit_card_mask);
        });
    }
    if (event) {
        const auto type = static_cast<std::size_t>(event->getType());
        m_events_by_type.add(std::min(type, EVENT_TYPE_SLOTS - 1));
    }
    deliverEvent(event);
}

void SnifferReactor::onNewSslServer(const ip_addr* address, unsigned short port) {
    if (m_ssl_servers.contains(address, port)) return;
    if (!m_ssl_servers.add(address, port)) return;
    char text[64];
    LOG4CPLUS_INFO(m_logger, "SSL server discovered at " << IpAddressToString(address, text) << ":" << port);
}

void SnifferReactor::onNoKeyMatchesServer(const ip_addr* address, unsigned short port) {
    if (m_no_key_servers.contains(address, port)) return;
    if (!m_no_key_servers.add(address, port)) return;
    char text[64];
    LOG4CPLUS_WARN(m_logger, "no key matches server " << IpAddressToString(address, text) << ":" << port);
}

bool SnifferReactor::isSSLPacket(const DSSL_Pkt* packet, bool& toServer, bool configuredOnly) const {
    if (packet->ip_hdr == nullptr || packet->tcp_hdr == nullptr) return false;
    ip_addr src{}, dst{};
    GET_IP_SRC_ST(packet->ip_hdr, &src);
    GET_IP_DST_ST(packet->ip_hdr, &dst);
    const std::uint16_t sport = PKT_TCP_SPORT(packet), dport = PKT_TCP_DPORT(packet);
    const SslServerInfoList::Entry* headEntry = m_ssl_servers.head();
    for (const auto* e = headEntry; e != nullptr; e = e->next)
        if ((e->configured || !configuredOnly) && e->port == sport && ADDR_CMP_ST(&e->address, &src) == 0) {
            toServer = false;
            return true;
        }
    for (const auto* e = headEntry; e != nullptr; e = e->next)
        if ((e->configured || !configuredOnly) && e->port == dport && ADDR_CMP_ST(&e->address, &dst) == 0) {
            toServer = true;
            return true;
        }
    return false;
}

// ---------------------------------------------------------------- statistics and queries

void SnifferReactor::emitStats(YajlGen& gen) const {
    auto& self = const_cast<SnifferReactor&>(*this);
    boost::shared_lock<ferrowind::SharedMutex> lock(self.m_reactor_mutex);
    Reactor::emitStats(gen);
    if (m_capture_strategy) m_capture_strategy->emitStats(gen);
    if (m_processor_strategy) m_processor_strategy->emitStats(gen);
    gen.jsonEmit("sslNoKeyServerCount", static_cast<long long>(m_no_key_servers.size()));
    emitEventsByType(gen);
}

// "eventsByType": {event type: events delivered}, the types seen so far.
void SnifferReactor::emitEventsByType(YajlGen& gen) const {
    gen.jsonEmit("eventsByType");
    YajlGen::validateStatus(gen.mapOpen());
    for (std::size_t i = 0; i < EVENT_TYPE_SLOTS; ++i) {
        const std::uint64_t n = m_events_by_type.sum(i);
        if (n == 0) continue;
        std::string name = "other";
        if (i + 1 < EVENT_TYPE_SLOTS && m_stats_vocabulary) {
            const auto ref = static_cast<Vocabulary::TermRef>(i);
            name = m_stats_vocabulary->getTerm(ref).id;
            if (name.empty()) name = std::to_string(i);
        }
        gen.jsonEmit(name, static_cast<long long>(n));
    }
    YajlGen::validateStatus(gen.mapClose());
}

void SnifferReactor::query(std::ostream& out, const std::vector<std::string>& branches,
                           const QueryParams& params) {
    if (branches.size() <= 2 || branches[2] == "info") {
        boost::shared_lock<ferrowind::SharedMutex> lock(m_reactor_mutex);
        writeBeginReactorXML(out);
        writeStatsOnlyXML(out);
        if (m_capture_strategy) m_capture_strategy->query(out);
        if (m_processor_strategy) m_processor_strategy->query(out);
        writeEndReactorXML(out);
        return;
    }
    (void)params;
    writePcapInterfaces(out);
}

void SnifferReactor::getInterfaceList(std::ostream& out, int mode) {
    if (mode != sniffer::CAPTURE_MODE_DPDK) {
        writePcapInterfaces(out);
        return;
    }
    if (NetworkCaptureStrategy::haveFactory(sniffer::CAPTURE_MODE_DPDK)) {
        NetworkCaptureStrategy::getInterfaceList(m_logger, out, sniffer::CAPTURE_MODE_DPDK);
        return;
    }
    out << "<Sniffer>\n<Error>Dedicated capture is not available yet</Error>\n</Sniffer>\n";
}

bool SnifferReactor::setProcessorNum(unsigned number) {
    // Not the reactor's lock: a processor ending inside stop() must not wait
    // behind a configuration. A reload may replace the protocol meanwhile.
    ProtocolPtr protocol;
    {
        std::lock_guard pointer(m_protocol_pointer_mutex);
        protocol = m_protocol;
    }
    return protocol ? protocol->setProcessorNum(number) : true;
}

bool SnifferReactor::isExcludedInterface(const pcap_if& device) {
    if ((device.flags & PCAP_IF_LOOPBACK) != 0 || device.name == nullptr) return true;
    const std::string name = device.name;
    for (const char* word : {"usbmon", "nflog", "nfqueue", "any"})
        if (name.find(word) != std::string::npos) return true;
    return false;
}

void SnifferReactor::getMatchingDevices(const std::string& expression, const pcap_if* devices,
                                        std::vector<pcap_if>& selected) {
    const boost::regex pattern(expression, boost::regex::perl);
    // The text must also be well-formed UTF-8 (throws otherwise).
    (void)boost::make_u32regex(expression, boost::regex::perl);
    std::vector<pcap_if> found;
    for (const pcap_if* d = devices; d != nullptr; d = d->next)
        if (!isExcludedInterface(*d) && boost::regex_search(d->name, pattern)) found.push_back(*d);
    selected.insert(selected.end(), found.begin(), found.end());
}

// Whether this process may open capture devices at all.
static bool snifferMayCapture() {
    char error[PCAP_ERRBUF_SIZE] = {};
    pcap_t* handle = pcap_create("any", error);
    if (handle == nullptr) return true;
    const int status = pcap_activate(handle);
    pcap_close(handle);
    return status != PCAP_ERROR_PERM_DENIED;
}

void SnifferReactor::writePcapInterfaces(std::ostream& out) {
    out << "<Sniffer>\n";
    char error[PCAP_ERRBUF_SIZE] = {};
    pcap_if_t* devices = nullptr;
    if (pcap_findalldevs(&devices, error) != 0) {
        out << "<Error>" << dozi::algorithm::xml_encode(error) << "</Error>\n";
    } else {
        std::unique_ptr<pcap_if_t, void (*)(pcap_if_t*)> guard(devices, pcap_freealldevs);
        if (devices != nullptr && !snifferMayCapture()) devices = nullptr;
        for (const pcap_if_t* device = devices; device != nullptr; device = device->next) {
            out << "<Interface>\n<Name>" << dozi::algorithm::xml_encode(device->name) << "</Name>\n";
            if (device->description != nullptr)
                out << "<Description>" << dozi::algorithm::xml_encode(device->description)
                    << "</Description>\n";
            if ((device->flags & PCAP_IF_LOOPBACK) != 0) out << "<Note>Loopback device</Note>\n";
            out << "</Interface>\n";
        }
        if (devices == nullptr) out << "<Note>Must be root/Administrator to see interfaces</Note>\n";
    }
    out << "</Sniffer>\n";
}

}  // namespace ferrowind

extern "C" ferrowind::Reactor* dozi_create_SnifferReactor() { return new ferrowind::SnifferReactor(); }
extern "C" void dozi_destroy_SnifferReactor(ferrowind::Reactor* reactor) { delete reactor; }
