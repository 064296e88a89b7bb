// The capture reactor: holds the capture settings, owns the capture strategy
// (where packets come from) and the processor strategy (the processing
// threads), and delivers the events the processing threads build to its
// output connections, masking card numbers on the way when configured.
//
// Order: setMode once (mode and both strategies), setConfig on every
// configuration (a running reactor is stopped and started again), start and
// stop. Locks: the reactor lock (shared for events, start, stop, statistics;
// exclusive for configuration) before m_capture_mutex.
#pragma once

#include <ferrowind/Exception.hpp>
#include <ferrowind/Reactor.hpp>
#include <ferrowind/ThreadCounters.hpp>
#include <ferrowind/Vocabulary.hpp>

#include <dssl/capenv.h>
#include <dssl/packet.h>
#include <dssl/SSLSessionCaches.hpp>

#include <pcap/pcap.h>
#include <boost/regex.hpp>

#include <array>
#include <atomic>
#include <bit>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace sniffer {
enum CaptureMode : int { CAPTURE_MODE_UNSET = 0, CAPTURE_MODE_PCAP = 1, CAPTURE_MODE_DPDK = 2 };
}

namespace ferrowind {

class NetworkCaptureStrategy;
class PacketProcessorStrategy;

class SnifferReactor : public Reactor {
public:
    // Known SSL servers: newest first; writers serialise on the mutex, readers
    // walk without it (a node is complete before it is published).
    class SslServerInfoList {
    public:
        struct Entry {
            ip_addr address;
            std::uint16_t port;
            Entry* next;
            bool configured;  // named by an SslServer element, known before any packet
        };
        SslServerInfoList() = default;
        ~SslServerInfoList() { clear(); }
        SslServerInfoList(const SslServerInfoList&) = delete;
        SslServerInfoList& operator=(const SslServerInfoList&) = delete;
        // False when the entry was there already.
        bool add(const ip_addr* address, unsigned short port, bool configured = false);
        bool contains(const ip_addr* address, unsigned short port) const;
        // Only while no reader runs (the reactor is stopped).
        void clear();
        const Entry* head() const { return m_head.load(std::memory_order_acquire); }
        std::size_t size() const;

    private:
        std::atomic<Entry*> m_head{nullptr};
        std::mutex m_mutex;
    };

    class EmptyProtocolException : public Exception {
    public:
        explicit EmptyProtocolException(const std::string& id)
            : Exception("SnifferReactor empty protocol ID specified: ", id) {}
    };
    class SnifferCaptureModeNotSetException : public Exception {
    public:
        explicit SnifferCaptureModeNotSetException(const std::string& id)
            : Exception("SnifferReactor capture mode unspecified: ", id) {}
    };
    class SnifferCaptureEnvironmentInitializationFailed : public Exception {
    public:
        explicit SnifferCaptureEnvironmentInitializationFailed(const std::string& id)
            : Exception("SnifferReactor couldn't initialize capture environment: ", id) {}
    };
    class CaptureStartException : public Exception {
    public:
        explicit CaptureStartException(const std::string& what) : Exception(what) {}
    };
    class InvalidProcessingThreadCountException : public Exception {
    public:
        explicit InvalidProcessingThreadCountException(const std::string& what) : Exception(what) {}
    };
    // A configured count or duration that is not a non-negative number.
    // A setting that would keep the capture thread waiting for ever.
    class StallingValueException : public Exception {
    public:
        StallingValueException(const std::string& name, std::uint64_t smallest, const std::string& why,
                               std::uint64_t value)
            : Exception(name + " must be at least " + std::to_string(smallest) + " (" + why +
                        "): " + std::to_string(value)) {}
    };
    class InvalidNumberException : public Exception {
    public:
        InvalidNumberException(const std::string& name, const std::string& text)
            : Exception("Invalid value for " + name + ": \"" + text +
                        "\" (expected a non-negative whole number in range)") {}
    };

    static constexpr int DPDK_CAPTURE_MODE = sniffer::CAPTURE_MODE_DPDK;
    static constexpr std::uint32_t DEFAULT_MAX_QUEUE_SIZE = 262144;
    static constexpr std::uint32_t DEFAULT_MAX_EVENT_ATTR_COUNT = 1000;
    static constexpr std::uint32_t MAX_PACKET_QUEUE_DELAY_MKS = 50000;
    static constexpr std::int32_t DEFAULT_FLOW_EVENT_LEVEL = 0;
    static constexpr std::uint16_t DEFAULT_SSL_PORT = 443;
    static constexpr std::uint32_t DEFAULT_KEY_TIMEOUT_SEC = 3600;

    static const std::string PROTOCOL_ELEMENT_NAME;
    static const std::string SSLSERVER_ELEMENT_NAME;
    static const std::string SERVER_ADDRESS_ELEMENT_NAME;
    static const std::string SERVER_PORT_ELEMENT_NAME;
    static const std::string HIDE_CREDIT_CARD_NUMBERS_ELEMENT_NAME;
    static const std::string CREDIT_CARD_NUMBERS_REGEX_ELEMENT_NAME;
    static const std::string CREDIT_CARD_NUMBERS_MASK_ELEMENT_NAME;
    static const std::string PROC_THREAD_COUNT_ELEMENT_NAME;
    static const std::string MAX_PACKET_QUEUE_SIZE_ELEMENT_NAME;
    static const std::string CAPTURE_MODE_ELEMENT_NAME;
    static const std::string GENERATE_FLOW_EVENTS_ELEMENT_NAME;
    static const std::string DUPLICATE_PACKET_WINDOW_ELEMENT_NAME;
    static const std::string TCP_SERVER_ELEMENT_NAME;
    static const std::string TCP_SERVER_IP_ELEMENT_NAME;
    static const std::string TCP_SERVER_PORT_ELEMENT_NAME;
    static const std::string TCP_SERVER_IP_WILDCARD_ELEMENT_NAME;
    static const std::string MAP_SSL_SERVERS_ELEMENT_NAME;
    static const std::string USE_GLOBAL_SSL_SESSION_KEY_CACHE_ELEMENT_NAME;
    static const std::string SESSION_KEY_TIMEOUT_ELEMENT_NAME;
    static const std::string CLIENT_IP_SSL_HASH_BYTES_ELEMENT_NAME;
    static const std::string MAX_EVENT_ATTRIBUTES_ELEMENT_NAME;
    static const std::string PCAP_BUFFER_SIZE_ELEMENT_NAME;
    static const std::string PACKET_BATCH_SIZE_ELEMENT_NAME;
    static const std::string PACKET_QUEUE_SIZE_ELEMENT_NAME;
    static const std::string PROCESSOR_ELEMENT_NAME;
    static const std::string PACKET_CACHE_SIZE_ELEMENT_NAME;
    static const std::string TCP_SESSION_COUNT_ELEMENT_NAME;
    static const std::string SSL_SESSION_KEYS_COUNT_ELEMENT_NAME;
    static const std::string REASSEMBLY_PACKET_COUNT_ELEMENT_NAME;
    static const std::string REASSEMBLY_PACKET_PAYLOAD_SIZE_ELEMENT_NAME;
    static const std::string SSL_SERVER_COUNT_ELEMENT_NAME;
    static const std::string SSL_MISSING_KEY_SERVER_COUNT_ELEMENT_NAME;
    static const std::string SSL_KEY_COUNT_ELEMENT_NAME;
    static const std::string EVENT_ATTRIBUTE_COUNT_ELEMENT_NAME;

    SnifferReactor();
    ~SnifferReactor() override;
    SnifferReactor(const SnifferReactor&) = delete;
    SnifferReactor& operator=(const SnifferReactor&) = delete;

    void setConfig(const Vocabulary& vocabulary, xmlNode* first) override;
    void start() override;
    void stop() override;
    void updateProtocols() override;
    void query(std::ostream& out, const std::vector<std::string>& branches,
               const QueryParams& params) override;
    void emitStats(YajlGen& gen) const override;
    void process(const EventPtr& event) override;

    virtual void setMode(xmlNode* parent);
    virtual void setProcessingThreadCount(unsigned short count) { m_processing_thread_count = count; }
    virtual void setEventTerms(const Vocabulary& vocabulary, const std::set<Vocabulary::TermRef>& terms);

    // Capture side.
    void startCaptures();
    void captureFinished();
    void onNewSslServer(const ip_addr* address, unsigned short port);
    // configuredOnly: only the servers of SslServer elements, which are known
    // before the first packet and so route every packet of their sessions alike.
    bool isSSLPacket(const DSSL_Pkt* packet, bool& toServer, bool configuredOnly = false) const;

    // Controller side.
    void setScriptsDirectory(const std::string& dir) { m_scripts_dir = dir; }
    void getInterfaceList(std::ostream& out, int mode);
    void setProtocol(const ProtocolPtr& protocol, const std::string& id = "internal");
    void setPacketStreamCount(std::uint64_t count) {
        m_packet_stream_count.store(count, std::memory_order_seq_cst);
    }
    // The libpcap devices as the interface query writes them.
    static void writePcapInterfaces(std::ostream& out);
    // Appends the interfaces whose name contains a match of `expression`
    // (Perl syntax, valid UTF-8), never loopback, "any", usbmon, nflog or
    // nfqueue; an invalid expression throws and appends nothing.
    static void getMatchingDevices(const std::string& expression, const pcap_if* devices,
                                   std::vector<pcap_if>& selected);
    // Loopback, "any", usbmon, nflog and nfqueue are never captured unasked.
    static bool isExcludedInterface(const pcap_if& device);
    // Tells the protocol plugin which processor the calling thread is.
    bool setProcessorNum(unsigned number);

    static void ipAddressFromString(const char* text, ip_addr* out);
    // Unsigned option of the given width: decimal, optional "+"; negative or
    // non-numeric text, or a value out of range, throws InvalidNumberException.
    template <typename T>
    static bool readCount(const std::string& name, T& value, xmlNode* first);

    // Readers for the processing side (their values change only while stopped).
    ProtocolPtr cloneProtocol();
    const ProtocolPtr& getProtocol() const { return m_protocol; }
    sniffer::CaptureMode getCaptureMode() const { return m_capture_mode; }
    NetworkCaptureStrategy* getCaptureStrategy() const { return m_capture_strategy.get(); }
    PacketProcessorStrategy* getProcessorStrategy() const { return m_processor_strategy.get(); }
    std::int32_t getFlowEventLevel() const { return m_flow_event_level; }
    bool getHideCreditCards() const { return m_hide_credit_cards; }
    char getCreditCardMask() const { return m_credit_card_mask; }
    const boost::regex& getCreditCardRegex() const { return m_credit_card_regex; }
    std::uint16_t getDuplicatePacketWindow() const { return m_duplicate_packet_window; }
    const std::vector<IpPortWildCard>& getTcpServers() const { return m_tcp_servers; }
    bool getMapSslServers() const { return m_map_ssl_servers; }
    std::uint32_t getClientIpSslHashBytes() const { return m_client_ip_ssl_hash_bytes; }
    std::uint32_t getSessionKeyTimeout() const { return m_session_key_timeout; }
    bool getUseGlobalSslSessionKeyCache() const { return m_use_global_ssl_session_key_cache; }
    SSLSessionKeyCache* getSslSessionKeyCache() const { return m_ssl_session_key_cache.get(); }
    TLSSessionTicketCache* getTlsSessionTicketCache() const { return m_tls_session_ticket_cache.get(); }
    bool haveSslKeys() const { return m_have_ssl_keys.load(std::memory_order_acquire); }
    std::uint32_t getMaxEventAttributes() const { return m_max_event_attributes; }
    unsigned short getProcessingThreadCount() const { return m_processing_thread_count; }
    std::uint32_t getMaxPacketQueueSize() const { return m_max_packet_queue_size; }
    std::uint64_t getPacketStreamCount() const {
        return m_packet_stream_count.load(std::memory_order_acquire);
    }
    const SslServerInfoList& getSslServers() const { return m_ssl_servers; }
    // A server whose handshake no loaded key decrypted: logged at WARN once
    // per server (not per session, nor per processor) and counted.
    void onNoKeyMatchesServer(const ip_addr* address, unsigned short port);
    const SslServerInfoList& getNoKeyServers() const { return m_no_key_servers; }
    bool isCaptureFinishedFlag() const { return m_capture_finished.load(std::memory_order_acquire); }
    void setCaptureFinishedFlag(bool finished) {
        m_capture_finished.store(finished, std::memory_order_release);
    }
    const std::string& getProtocolId() const { return m_protocol_id; }
    const std::string& getScriptsDirectory() const { return m_scripts_dir; }
    // The reactor lock, shared, for readers on the processing threads.
    ferrowind::SharedMutex& reactorMutex() { return m_reactor_mutex; }

private:
    void setSSLConfig(xmlNode* first);
    void setTCPServerConfig(xmlNode* first);
    void setKeysInConfig();
    void makeSharedCaches();
    // The restart at the end of a configuration or protocol change.
    void runAgain();

    SslServerInfoList m_ssl_servers;
    SslServerInfoList m_no_key_servers;
    std::string m_protocol_id;
    ProtocolPtr m_protocol;
    // A reload replaces the protocol while processors may be starting; they
    // copy the pointer under this, never under the reactor's lock.
    std::mutex m_protocol_pointer_mutex;
    std::atomic<bool> m_capture_finished{true};
    bool m_hide_credit_cards = false;
    std::int32_t m_flow_event_level = DEFAULT_FLOW_EVENT_LEVEL;
    std::uint16_t m_duplicate_packet_window = 0;
    std::mutex m_capture_mutex;
    std::vector<IpPortWildCard> m_tcp_servers;
    bool m_map_ssl_servers = true;
    std::uint32_t m_client_ip_ssl_hash_bytes = 2;
    std::uint32_t m_session_key_timeout = DEFAULT_KEY_TIMEOUT_SEC;
    bool m_use_global_ssl_session_key_cache = true;
    std::shared_ptr<SSLSessionKeyCache> m_ssl_session_key_cache;
    std::shared_ptr<TLSSessionTicketCache> m_tls_session_ticket_cache;
    boost::regex m_credit_card_regex;
    bool m_credit_card_default_regex = true;  // the built-in expression: texts are screened first
    // "flow.flow-id": the agent's own random identifier, never masked. One
    // version-4 UUID in about 7,000 holds a run that the default expression
    // takes for a card number; masked, it no longer named the flow's stored
    // packets, which are filed under the id as it was made.
    Vocabulary::TermRef m_flow_id_term = Vocabulary::UNDEFINED_TERM_REF;
    char m_credit_card_mask = 'X';
    std::atomic<bool> m_have_ssl_keys{false};
    // Events that left the reactor, per event type (references beyond the
    // table share its last slot): the end state of a run, in the statistics.
    // Counted per thread: every processing thread counts each event.
    static constexpr std::size_t EVENT_TYPE_SLOTS = 4096;
    ThreadTableCounters<EVENT_TYPE_SLOTS> m_events_by_type;
    std::shared_ptr<const Vocabulary> m_stats_vocabulary;
    void emitEventsByType(YajlGen& gen) const;
    std::uint32_t m_max_event_attributes = DEFAULT_MAX_EVENT_ATTR_COUNT;
    sniffer::CaptureMode m_capture_mode = sniffer::CAPTURE_MODE_UNSET;
    std::string m_scripts_dir;
    unsigned short m_processing_thread_count = 1;
    std::uint32_t m_max_packet_queue_size = DEFAULT_MAX_QUEUE_SIZE;
    std::unique_ptr<NetworkCaptureStrategy> m_capture_strategy;
    std::unique_ptr<PacketProcessorStrategy> m_processor_strategy;
    std::atomic<std::uint64_t> m_packet_stream_count{0};
};

// Card-number masking.
struct TransformRegex {
    static const char* const FIND_CC_NUMBER_RX;
    // Compiled once (thread-safe); copies share it.
    static boost::regex getDefaultCreditCardRegex();
};

// False when [begin, end) cannot hold a match of FIND_CC_NUMBER_RX: each of its
// matches has 14 digits or more, with at most one space, '+' or '-' between two.
// Bytes past ASCII count as digits, so no locale can make it miss one.
inline bool mayHoldCardNumber(const char* begin, const char* end) {
    // Most texts are short (addresses, names, protocol stacks): a run of 14
    // cannot fit in them or in what follows a break.
    if (end - begin < 14) return false;
    {
        // Fewer than 14 digits (or bytes past ASCII) in the whole text: no
        // run can hold them, and most texts (MAC addresses, dates, agents'
        // names) are let go here, eight bytes at a time.
        constexpr std::uint64_t ones = 0x0101010101010101ULL;
        const auto counted = [](std::uint64_t word) {
            const std::uint64_t low = word & (0x7F * ones);
            // Per byte: bit 7 set from '0' up, clear from ':' up, or set past ASCII.
            const std::uint64_t hits = (((low + 0x50 * ones) & ~(low + 0x46 * ones)) | word) & (0x80 * ones);
            return static_cast<unsigned>(((hits >> 7) * ones) >> 56);
        };
        unsigned found = 0;
        const char* p = begin;
        for (; end - p >= 8; p += 8) {
            std::uint64_t word;
            std::memcpy(&word, p, 8);
            found += counted(word);
        }
        if (p != end) {
            // The last eight bytes, those already counted shifted out (zero bytes count as none).
            std::uint64_t word;
            std::memcpy(&word, end - 8, 8);
            const auto seen = static_cast<unsigned>(8 - (end - p));
            if constexpr (std::endian::native == std::endian::little)
                word >>= 8 * seen;
            else
                word <<= 8 * seen;
            found += counted(word);
        }
        if (found < 14) return false;
    }
    unsigned digits = 0;
    bool gap = false;
    for (const char* p = begin; p != end; ++p) {
        // Between runs, eight bytes without a digit or a byte past ASCII are
        // passed over at once: most texts hold few digits.
        while (digits == 0 && end - p >= 8) {
            std::uint64_t word;
            std::memcpy(&word, p, 8);
            constexpr std::uint64_t ones = 0x0101010101010101ULL;
            const std::uint64_t low = word & (0x7F * ones);
            // Per byte: bit 7 set from '0' up, clear from ':' up, or set past ASCII.
            const std::uint64_t hits = (((low + 0x50 * ones) & ~(low + 0x46 * ones)) | word) & (0x80 * ones);
            if (hits != 0) break;
            p += 8;
            if (end - p < 14) return false;
        }
        const auto c = static_cast<unsigned char>(*p);
        if ((c >= '0' && c <= '9') || c >= 0x80) {
            if (++digits >= 14) return true;
            gap = false;
        } else if (digits != 0 && !gap && (c == ' ' || c == '+' || c == '-' || (c >= '\t' && c <= '\r'))) {
            gap = true;
        } else {
            if (end - p - 1 < 14) return false;
            digits = 0;
            gap = false;
        }
    }
    return false;
}

// Overwrites every match in [begin, end) with `mask`; an empty match moves the
// search on by one character. True when anything was masked.
template <typename It>
bool HideCreditCardNumbers(It begin, It end, const boost::regex& expression, const char& mask) {
    bool masked = false;
    It position = begin;
    boost::match_results<It> match;
    while (position != end && boost::regex_search(position, end, match, expression, boost::match_default)) {
        It from = match[0].first;
        It to = match[0].second;
        if (from == to) {
            position = (to == end) ? end : std::next(to);
            continue;
        }
        for (It it = from; it != to; ++it) *it = mask;
        masked = true;
        position = to;
    }
    return masked;
}

}  // namespace ferrowind

// Plugin entry points (registered by the program as "SnifferReactor").
extern "C" ferrowind::Reactor* dozi_create_SnifferReactor();
extern "C" void dozi_destroy_SnifferReactor(ferrowind::Reactor* reactor);
