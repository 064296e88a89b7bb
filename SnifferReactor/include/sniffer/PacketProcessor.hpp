// Packet processors: each owns one session environment (CapEnv) and runs its
// callbacks on its own thread, one FlowHandler per session, and hands the
// flows' events to the capture reactor. The strategy owns the processors and
// decides which processor a packet goes to.
#pragma once

#include <sniffer/PacketBlockPool.hpp>
#include <sniffer/PacketDispatcher.hpp>
#include <sniffer/SnifferReactor.hpp>
#include <sniffer/TaggedStack.hpp>

#include <ferrowind/FlowHandler.hpp>
#include <ferrowind/FlowTerms.hpp>

#include <dssl/capenv.h>
#include <dssl/packet.h>

#include <log4cplus/logger.h>
#include <boost/pool/pool.hpp>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace ferrowind {

class YajlGen;
class PacketProcessorStrategy;

// Size classes of STEP bytes up to MAX bytes; reused blocks come from a
// lock-free stack, new ones from a pool under the class mutex.
template <std::size_t STEP, std::size_t MAX, bool A = true, bool B = true>
class PoolAllocator {
public:
    static constexpr std::size_t CLASS_COUNT = MAX / STEP;

    // A free block's first word links it to the next free one.
    struct FreeBlock {
        std::atomic<FreeBlock*> next;
        struct Link {
            static FreeBlock* next(const FreeBlock* b) { return b->next.load(std::memory_order_relaxed); }
            static void setNext(FreeBlock* b, FreeBlock* n) { b->next.store(n, std::memory_order_relaxed); }
        };
    };

    struct FixedSizeAlloc {
        explicit FixedSizeAlloc(std::size_t size) : block_size(size), pool(size, 32) {}
        std::size_t block_size;
        boost::pool<boost::default_user_allocator_new_delete> pool;
        std::mutex mutex;
        TaggedStack<FreeBlock, typename FreeBlock::Link> free_list;
        std::atomic<std::uint64_t> pool_refills{0};  // allocations that took the mutex
    };

    PoolAllocator() {
        for (std::size_t k = 0; k < CLASS_COUNT; ++k)
            m_classes[k] = std::make_unique<FixedSizeAlloc>(STEP * (k + 1));
    }
    virtual ~PoolAllocator() = default;
    PoolAllocator(const PoolAllocator&) = delete;
    PoolAllocator& operator=(const PoolAllocator&) = delete;

    static constexpr std::size_t classOf(std::size_t size) { return (size - 1) / STEP; }

    void* allocate(std::size_t size) {
        if (size == 0 || size > MAX) return std::malloc(size == 0 ? 1 : size);
        FixedSizeAlloc& c = *m_classes[classOf(size)];
        if (FreeBlock* block = c.free_list.pop()) return block;
        std::lock_guard lock(c.mutex);
        c.pool_refills.fetch_add(1, std::memory_order_relaxed);
        return c.pool.malloc();
    }

    void deallocate(void* block, std::size_t size) {
        if (block == nullptr) return;
        if (size == 0 || size > MAX) {
            std::free(block);
            return;
        }
        m_classes[classOf(size)]->free_list.push(static_cast<FreeBlock*>(block));
    }

    std::uint64_t poolRefills(std::size_t size) const {
        return m_classes[classOf(size)]->pool_refills.load(std::memory_order_relaxed);
    }

private:
    std::array<std::unique_ptr<FixedSizeAlloc>, CLASS_COUNT> m_classes;
};

using ProcessorPool = PoolAllocator<256, 16384, true, true>;

class PacketCacheQueue {
public:
    PacketCacheQueue(CapEnv* environment, std::uint32_t limit) : m_environment(environment), m_limit(limit) {}
    // Inserts by capture time; returns the packets dropped for the limit.
    std::uint32_t insert(DSSL_Pkt* packet);
    void freePackets();
    DSSL_Pkt* release();  // the list from the head; the queue is left empty
    std::uint32_t count() const { return m_count; }
    DSSL_Pkt* head() const { return m_head; }

private:
    CapEnv* m_environment;
    DSSL_Pkt* m_head = nullptr;
    DSSL_Pkt* m_tail = nullptr;
    std::uint32_t m_count = 0;
    std::uint32_t m_limit;
    log4cplus::Logger m_logger = log4cplus::Logger::getInstance("stream.PacketProcessor");
};

// The latest packets of each flow while a packet stream is configured; at the
// flow's end they go to the packet writer or are freed.
class PacketCache {
public:
    // The packet writer: takes the list (linked by queue_next) whatever it answers.
    using Writer = std::function<bool(const std::string& flowId, const std::string& captureBucket,
                                      DSSL_Pkt* packets, CapEnv* environment)>;
    // Installed by the program (the packet sender); without one, packets are freed.
    static void setPacketWriter(Writer writer);

    PacketCache() = default;
    ~PacketCache();
    PacketCache(const PacketCache&) = delete;
    PacketCache& operator=(const PacketCache&) = delete;

    void setEnvironment(CapEnv* environment, std::uint32_t limit) {
        m_environment = environment;
        m_limit = limit;
    }
    void add(const std::string& flowId, DSSL_Pkt* packet);
    void send(const std::string& flowId, const std::string& captureBucket);
    void drop(const std::string& flowId);
    // Frees every queue (the environment is about to go).
    void clear();
    std::uint64_t total() const { return m_total.load(std::memory_order_relaxed); }
    std::size_t flowCount() const { return m_queues.size(); }

private:
    CapEnv* m_environment = nullptr;
    std::map<std::string, std::unique_ptr<PacketCacheQueue>> m_queues;
    std::atomic<std::uint64_t> m_total{0};
    std::uint32_t m_limit = 50;
};

class PacketProcessorBase {
public:
    struct MemoryUsageInfo {
        std::uint32_t tcp_session_count = 0;
        std::uint32_t ssl_session_key_count = 0;
        std::uint32_t tcp_reassembly_packet_count = 0;
        std::uint64_t tcp_reassembly_payload_size = 0;
        std::uint32_t ssl_server_count = 0;
        std::uint32_t ssl_missing_key_server_count = 0;
        std::uint32_t ssl_key_count = 0;
        std::uint32_t event_attribute_count = 0;
    };
    class DsslException : public Exception {
    public:
        explicit DsslException(const std::string& text)
            : Exception("SnifferReactor SSL decryption error: ", text) {}
    };
    static constexpr int LOG_FREQUENCY_SEC = 60;
    static constexpr int MISSING_PACKET_COUNT = 100;
    static constexpr int MISSING_PACKET_TIMEOUT = 5;

    // While one lives, the processors created on its thread read the key
    // store once between them (the first that needs it), each still making
    // its own key objects: a start of N processors opens it once, not N times.
    // Scopes nest: an inner one shares the outer's reading, so that a reload
    // that configures the reactor and then starts it opens the store once.
    class SharedKeyReading {
    public:
        SharedKeyReading();
        ~SharedKeyReading();
        SharedKeyReading(const SharedKeyReading&) = delete;
        SharedKeyReading& operator=(const SharedKeyReading&) = delete;

        // Whether the key store holds a key, read as the processors read it.
        static bool anyKeys(const ConfigManager& manager);

        struct Keys;

    private:
        std::unique_ptr<Keys> m_keys;
        Keys* m_outer;
    };

    PacketProcessorBase(unsigned id, PacketProcessorStrategy& strategy, SnifferReactor& reactor);
    virtual ~PacketProcessorBase();
    PacketProcessorBase(const PacketProcessorBase&) = delete;
    PacketProcessorBase& operator=(const PacketProcessorBase&) = delete;

    virtual void setConfig(const Vocabulary& vocabulary, xmlNode* first) = 0;
    virtual void start() = 0;
    virtual void stop(bool discard) = 0;
    virtual void join() = 0;
    virtual void flush() = 0;
    virtual void emitProcessorSpecificStats(YajlGen& gen) const = 0;
    virtual void emitProcessorSpecificQuery(std::ostream& out) const = 0;
    virtual unsigned getId() const { return m_id; }
    virtual void create();

    // The figures the processor last published: its environment is read only
    // on its own thread, so statistics never meet one being torn down.
    void getMemoryUsage(MemoryUsageInfo& info) const;
    unsigned countEventAttributes() const;
    void configureDsslAllocator();
    static std::string getDsslError(int code);
    static void closeSession(TcpSession* session) { session->closing = 1; }
    static void setEventTerms(const Vocabulary& vocabulary, const std::set<Vocabulary::TermRef>& terms);
    static bool extractRequest() { return m_extract_request.load(std::memory_order_relaxed); }
    static bool extractResponse() { return m_extract_response.load(std::memory_order_relaxed); }

    // Session-environment callbacks.
    static void sessionCallbackProc(CapEnv* environment, TcpSession* session, char event);
    static void dataCallback(NM_PacketDir dir, void* handler, u_char* data, uint32_t length,
                             DSSL_Pkt* packet);
    static int missingPacketCallback(NM_PacketDir dir, void* handler, uint32_t position, uint32_t length);
    static void errorCallback(void* handler, int code);
    static void eventCallback(void* handler, int type, const void* data);
    static void packetCallback(void* handler, NM_PacketDir dir, const DSSL_Pkt* packet);
    static int isCacheEnabledCallback(CapEnv* environment);
    static void cacheCallback(CapEnv* environment, DSSL_Pkt* packet);
    static void* malloc_hook(size_t size, void* context);
    static void free_hook(void* block, size_t size, void* context);

    CapEnv* getEnvironment() const { return m_environment; }
    bool isCreated() const { return m_created; }
    const PacketCache& packetCache() const { return m_packet_cache; }
    const ProcessorPool& memoryPool() const { return m_memory_pool; }
    SnifferReactor& reactor() const { return *m_reactor; }
    // Writes the reassembly drops still counted (at the end of the processor).
    void reportSuppressedDrops();

    // Packet blocks are recycled when the processor asks for it (see
    // PacketBlockPool): capture threads take them with a PacketBlockPool::Taker.
    bool recyclesPacketBlocks() const { return m_block_pool.enabled(); }
    PacketBlockPool& packetBlocks() { return m_block_pool; }
    // Frees a packet copied into this processor's memory that no session
    // saw (a batch not handed over), on any thread, with or without the
    // environment.
    void discardPacket(DSSL_Pkt* packet);

protected:
    // Destroys the environment (on the processor's thread): open sessions end
    // and their events are delivered.
    void destroyEnvironment();
    void resetReportTimes();
    // Before create(); the processor thread then calls bindPacketBlocks().
    void setRecyclePacketBlocks(bool on) {
        if (on) m_block_pool.enable();
    }
    void bindPacketBlocks() { m_block_pool.bindOwnerThread(); }
    // Hands this thread's free blocks to the capture threads.
    void releasePacketBlocks() { m_block_pool.releaseOwnerBlocks(); }

    // On the processor's thread (or before it starts): copies the
    // environment's figures for getMemoryUsage.
    void publishMemoryUsage();

    std::atomic<std::uint32_t> m_event_attribute_count{0};
    mutable std::mutex m_usage_mutex;
    MemoryUsageInfo m_usage;
    CapEnv* m_environment = nullptr;
    unsigned m_id;
    PacketProcessorStrategy* m_strategy;
    bool m_created = false;
    log4cplus::Logger m_logger;
    log4cplus::Logger m_ssl_logger;
    std::time_t m_next_reassembly_report = 0;
    std::uint32_t m_suppressed_reassembly_drops = 0;
    std::time_t m_next_session_report = 0;
    std::uint32_t m_suppressed_session_drops = 0;
    FlowTerms m_flow_terms;
    FlowHandler::Settings m_flow_settings;
    PacketCache m_packet_cache;
    ProcessorPool m_memory_pool;
    SnifferReactor* m_reactor;

    static std::atomic<bool> m_extract_request;
    static std::atomic<bool> m_extract_response;

private:
    void* allocatePacketBlock(std::size_t size);
    void freePacketBlock(void* block, std::size_t size);

    PacketBlockPool m_block_pool;

    void onSessionClosed(TcpSession* session, FlowHandler* handler);
    // `stack`: the handler's protocol stack (empty without a protocol).
    void deliverFlowEvents(FlowHandler& handler, EventContainer& events, TcpSession* session,
                           const std::string& stack);
};

class PacketProcessorStrategy {
public:
    using Factory = std::function<std::unique_ptr<PacketProcessorStrategy>(SnifferReactor&)>;

    // Dedicated capture asked of a program built without DPDK.
    class DpdkNotSupportedException : public Exception {
    public:
        DpdkNotSupportedException()
            : Exception("This Marrowfin executable cannot run as Dedicated capture mode") {}
    };
    using ProcessorList = std::vector<std::shared_ptr<PacketProcessorBase>>;

    static constexpr std::uint32_t DEFAULT_MAX_FLOW_PACKETS_TO_CACHE = 50;
    static constexpr int DEFAULT_SESSION_TABLE_SIZE = 262144;
    static constexpr std::uint32_t DEFAULT_PACKET_BATCH_SIZE = 10240;
    // Most sessions one clean-up pass of a processing thread ends; a pass cut
    // short goes on after the next batch. Ending several hundred at once (their
    // events built in one go) held the thread for milliseconds while its queue
    // filled and the capture thread waited on it, the other processors idle.
    static constexpr int MAX_SESSION_CLEANUP_COUNT = 100;
    static constexpr std::uint32_t DEFAULT_MAX_TCP_REASSEMBLY_PACKET_COUNT = 500000;
    static constexpr std::uint32_t DEFAULT_MAX_FLOWS = 50000;
    static constexpr std::uint32_t DEFAULT_ARP_FLOW_TIMEOUT_SEC = 10;
    static constexpr std::uint32_t DEFAULT_IP_FLOW_TIMEOUT_SEC = 10;
    static constexpr std::uint32_t DEFAULT_UDP_FLOW_TIMEOUT_SEC = 10;
    static constexpr std::uint32_t DEFAULT_TCP_FLOW_TIMEOUT_SEC = 180;
    static constexpr std::uint32_t DEFAULT_PACKET_PROCESSING_SLEEP_INTERVAL = 100000;

    static const std::string USE_PACKET_MEM_POOL_ELEMENT_NAME;
    static const std::string TCP_FLOW_TIMEOUT_ELEMENT_NAME;
    static const std::string TCP_CONNECTION_TIMEOUT_ELEMENT_NAME;
    static const std::string UDP_FLOW_TIMEOUT_ELEMENT_NAME;
    static const std::string IP_FLOW_TIMEOUT_ELEMENT_NAME;
    static const std::string ARP_FLOW_TIMEOUT_ELEMENT_NAME;
    static const std::string MAX_FLOWS_ELEMENT_NAME;
    static const std::string TCP_MAX_TCP_SESSION_COUNT_ELEMENT_NAME;
    static const std::string TCP_MAX_TCP_REASSEMBLY_PACKET_COUNT_ELEMENT_NAME;
    static const std::string ANALYZE_SSL_ELEMENT_NAME;
    static const std::string SPDY_DECODER_ELEMENT_NAME;
    static const std::string MAX_FLOW_PACKETS_TO_CACHE_ELEMENT_NAME;
    static const std::string PACKET_PROCESSING_SLEEP_INTERVAL_ELEMENT_NAME;

    // Mode 1: the registered factory, else the libpcap processors; mode 2:
    // the registered factory; otherwise null.
    static std::unique_ptr<PacketProcessorStrategy> CreatePacketProcessorStrategy(SnifferReactor& reactor,
                                                                                  sniffer::CaptureMode mode);
    static void registerFactory(sniffer::CaptureMode mode, Factory factory);

    explicit PacketProcessorStrategy(SnifferReactor& reactor);
    virtual ~PacketProcessorStrategy() = default;
    PacketProcessorStrategy(const PacketProcessorStrategy&) = delete;
    PacketProcessorStrategy& operator=(const PacketProcessorStrategy&) = delete;

    virtual void init(xmlNode* parent);
    virtual void setConfig(const Vocabulary& vocabulary, xmlNode* first);
    virtual void startProcessors() = 0;
    virtual void stopProcessors(bool discard) = 0;
    virtual void emitStats(YajlGen& gen) const;
    virtual void query(std::ostream& out) const;
    virtual void flushProcessors() = 0;
    // Returns once every packet handed over so far has been processed; the
    // sessions stay open.
    virtual void drainProcessors() {}
    virtual std::size_t getPacketProcessorCount() const { return m_processors.size(); }

    std::uint32_t getPacketHashCode(const DSSL_Pkt* packet) const;
    // Whether getPacketHashCode gives every packet its own session hash now
    // (no SSL keys, no TCP routed by configured SSL server).
    bool routesEachFlowAlone() const;
    // What capture threads hand their packets on with, taken when the
    // captures start; null when these processors take no batches.
    virtual std::shared_ptr<const DispatchSettings> dispatchSettings() const { return nullptr; }

    SnifferReactor& getReactor() const { return m_reactor; }
    const ProcessorList& getProcessors() const { return m_processors; }
    std::uint32_t getPacketBatchSize() const { return m_packet_batch_size; }
    std::uint32_t getPacketProcessingSleepInterval() const { return m_packet_processing_sleep_interval; }
    bool getUsePacketMemoryPool() const { return m_use_packet_memory_pool; }
    std::uint32_t getTcpFlowTimeout() const { return m_tcp_flow_timeout; }
    std::uint32_t getUdpFlowTimeout() const { return m_udp_flow_timeout; }
    std::uint32_t getIpFlowTimeout() const { return m_ip_flow_timeout; }
    std::uint32_t getArpFlowTimeout() const { return m_arp_flow_timeout; }
    std::uint32_t getMaxFlows() const { return m_max_flows; }
    std::uint32_t getMaxTcpReassemblyPacketCount() const { return m_max_tcp_reassembly_packet_count; }
    bool getAnalyzeRawSsl() const { return m_analyze_raw_ssl; }
    bool getSpdyDecoder() const { return m_spdy_decoder; }
    std::uint32_t getMaxFlowPacketsToCache() const { return m_max_flow_packets_to_cache; }

protected:
    SnifferReactor& m_reactor;
    std::uint32_t m_packet_batch_size = DEFAULT_PACKET_BATCH_SIZE;
    std::uint32_t m_packet_processing_sleep_interval = DEFAULT_PACKET_PROCESSING_SLEEP_INTERVAL;
    log4cplus::Logger m_logger;
    ProcessorList m_processors;
    bool m_use_packet_memory_pool = false;
    std::uint32_t m_tcp_flow_timeout = DEFAULT_TCP_FLOW_TIMEOUT_SEC;
    std::uint32_t m_udp_flow_timeout = DEFAULT_UDP_FLOW_TIMEOUT_SEC;
    std::uint32_t m_ip_flow_timeout = DEFAULT_IP_FLOW_TIMEOUT_SEC;
    std::uint32_t m_arp_flow_timeout = DEFAULT_ARP_FLOW_TIMEOUT_SEC;
    std::uint32_t m_max_flows = DEFAULT_MAX_FLOWS;
    std::uint32_t m_max_tcp_reassembly_packet_count = DEFAULT_MAX_TCP_REASSEMBLY_PACKET_COUNT;
    bool m_analyze_raw_ssl = false;
    bool m_spdy_decoder = false;
    std::uint32_t m_max_flow_packets_to_cache = DEFAULT_MAX_FLOW_PACKETS_TO_CACHE;
};

// The processors of a strategy, as one: started in order (when one fails,
// those started are stopped with their queues discarded and joined before the
// error goes on), stopped and joined, flushed.
namespace processor_list {
template <typename List>
void startAll(List& processors) {
    std::size_t started = 0;
    try {
        for (; started < processors.size(); ++started) processors[started]->start();
    } catch (...) {
        for (std::size_t i = 0; i < started; ++i) processors[i]->stop(true);
        for (std::size_t i = 0; i < started; ++i) processors[i]->join();
        throw;
    }
}
template <typename List>
void stopAll(List& processors, bool discard) {
    for (auto& p : processors) p->stop(discard);
    for (auto& p : processors) p->join();
}
template <typename List>
void flushAll(List& processors) {
    for (auto& p : processors) p->flush();
}
}  // namespace processor_list

}  // namespace ferrowind
