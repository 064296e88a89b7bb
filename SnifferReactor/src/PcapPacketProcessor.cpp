#include <sniffer/PcapPacketProcessor.hpp>

#include <sniffer/FrameChunk.hpp>
#include <sniffer/PacketDispatcher.hpp>

#include <ferrowind/ConfigManager.hpp>
#include <ferrowind/YajlGen.hpp>

#include <dssl/session_table.h>

#include <log4cplus/loggingmacros.h>

#include <sys/mman.h>

#include <chrono>
#include <ostream>

namespace ferrowind {

namespace {

constexpr std::size_t GROUP_LIVE_BYTES = DSSL_ROUTE_GROUPS * sizeof(std::atomic<std::uint8_t>);

}  // namespace

PcapPacketProcessor::PcapPacketProcessor(unsigned id, PcapPacketProcessorStrategy& strategy,
                                         SnifferReactor& reactor)
    : PacketProcessorBase(id, strategy, reactor) {
    void* live =
        ::mmap(nullptr, GROUP_LIVE_BYTES, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    // Without them (no memory) nothing is counted, and no group moves.
    if (live != MAP_FAILED) m_group_live = static_cast<std::atomic<std::uint8_t>*>(live);
}

PcapPacketProcessor::~PcapPacketProcessor() {
    // The thread uses this object: it must end before the object goes.
    stop(true);
    join();
    finishQueue(true);
    // The environment goes after this (in the base): its table stops counting.
    if (m_environment != nullptr && m_environment->session_table != nullptr)
        SessionTableCountGroups(m_environment->session_table, nullptr);
    if (m_group_live != nullptr) ::munmap(m_group_live, GROUP_LIVE_BYTES);
}

void PcapPacketProcessor::create() {
    setRecyclePacketBlocks(true);
    PacketProcessorBase::create();
    // A new table starts empty, as every count does once the last
    // environment's sessions were freed.
    if (m_environment != nullptr && m_environment->session_table != nullptr)
        SessionTableCountGroups(m_environment->session_table, m_group_live);
    CapEnvSetOwnPackets(m_environment, 1);
    CapEnvSetSessionCallback(m_environment, sessionCallbackProc, this);
}

void PcapPacketProcessor::setConfig(const Vocabulary& vocabulary, xmlNode* /*first*/) {
    std::lock_guard lock(m_mutex);
    if (m_terms_loaded) return;
    m_flow_terms.loadTerms(vocabulary);
    m_flow_settings.terms = &m_flow_terms;
    m_terms_loaded = true;
}

bool PcapPacketProcessor::enqueuePackets(DSSL_Pkt* first, std::size_t count, std::uint64_t ahead,
                                         bool pass_wake) {
    const std::uint64_t queued = m_queued.load(std::memory_order_relaxed);
    if (queued + count >= m_reactor->getMaxPacketQueueSize()) return false;
    if (ahead != 0 && queued != 0 && queued + count > ahead) return false;
    first->batch_count = static_cast<std::uint32_t>(count);
    m_enqueued_total.fetch_add(count, std::memory_order_relaxed);
    m_batches.push(first);
    m_queued.fetch_add(count, std::memory_order_relaxed);
    // Pairs with the idle check in process(): either the processor sees
    // this batch before it sleeps, or it is woken here.
    // Only a batch to an empty queue leaves the wake to a peer: a second
    // one finding this processor still asleep means the peer is late (not
    // scheduled on a loaded host), and the wake is done here after all.
    if (m_idle.load(std::memory_order_seq_cst) && !(pass_wake && queued == 0 && leaveWake())) wake();
    return true;
}

bool PcapPacketProcessor::leaveWake() {
    if (m_board == nullptr || getId() >= WakeBoard::MAX_OWED) return false;
    const std::uint64_t owed = std::uint64_t{1} << (8 + getId());
    std::uint64_t word = m_board->word.load(std::memory_order_relaxed);
    do {
        if ((word & 0xFF) == 0) return false;
        if ((word & owed) != 0) return true;
    } while (!m_board->word.compare_exchange_weak(word, word | owed, std::memory_order_acq_rel,
                                                  std::memory_order_relaxed));
    return true;
}

void PcapPacketProcessor::countAwake() {
    if (m_board != nullptr) m_board->word.fetch_add(1, std::memory_order_acq_rel);
}

void PcapPacketProcessor::retire() {
    if (m_board == nullptr) return;
    // The count down and the wakes owed taken in one step: a wake left
    // after it finds this processor no longer counted.
    std::uint64_t word = m_board->word.load(std::memory_order_relaxed);
    while (!m_board->word.compare_exchange_weak(word, (word & 0xFF) - 1, std::memory_order_acq_rel,
                                                std::memory_order_relaxed)) {
    }
    wakeAll(word >> 8);
}

void PcapPacketProcessor::wakeOwed() {
    wakeAll(m_board->word.fetch_and(0xFF, std::memory_order_acq_rel) >> 8);
}

void PcapPacketProcessor::wakeAll(std::uint64_t owed) {
    // This one's own batch is seen before it sleeps.
    owed &= ~(std::uint64_t{1} << getId());
    while (owed != 0) {
        const auto id = static_cast<std::size_t>(__builtin_ctzll(owed));
        owed &= owed - 1;
        m_board->processors[id]->wake();
    }
}

DSSL_Pkt* PcapPacketProcessor::takeAll() {
    DSSL_Pkt* batch = m_batches.takeAll();
    // Only the batches' first packets are touched here: the packets
    // themselves are read once, in order, as they are processed.
    DSSL_Pkt* oldest_first = nullptr;
    std::uint64_t count = 0;
    while (batch != nullptr) {
        DSSL_Pkt* older = batch->queue_prev;
        batch->queue_prev = oldest_first;
        oldest_first = batch;
        count += batch->batch_count;
        batch = older;
    }
    // A capture thread waiting for room looks at the count again shortly.
    if (count != 0) m_queued.fetch_sub(count, std::memory_order_relaxed);
    return oldest_first;
}

template <typename Handle>
void PcapPacketProcessor::forEachPacket(DSSL_Pkt* batches, const SessionTable* table, Handle&& handle) {
    const auto prefetch_record = [](const DSSL_Pkt* p) {
        __builtin_prefetch(p);
        __builtin_prefetch(reinterpret_cast<const char*>(p) + 64);
        __builtin_prefetch(reinterpret_cast<const char*>(p) + 128);
        __builtin_prefetch(reinterpret_cast<const char*>(p) + 192);
    };
    const auto bucket_of = [table](const DSSL_Pkt* p) -> TcpSession* const* {
        return table != nullptr ? SessionTableBucketOf(table, p) : nullptr;
    };
    // Frames still in a chunk of the file are lent to the packet while it is
    // processed (most packets end there: acknowledgements, datagrams); one
    // that is kept beyond that takes its bytes then (PktKeepFrame). The chunk
    // is released once for all its packets in a row, after the last of them
    // was processed.
    struct ChunkReleaser {
        FrameChunk* chunk = nullptr;
        std::int64_t count = 0;
        void add(FrameChunk* owner) {
            if (owner != chunk) {
                flush();
                chunk = owner;
            }
            ++count;
        }
        void flush() {
            if (chunk != nullptr) FrameChunk::release(chunk, count);
            chunk = nullptr;
            count = 0;
        }
        ~ChunkReleaser() { flush(); }
    } released;
    while (batches != nullptr) {
        DSSL_Pkt* next_batch = batches->queue_prev;
        batches->queue_prev = nullptr;
        DSSL_Pkt* packet = batches;
        if (batches->queue_next != nullptr) prefetch_record(batches->queue_next);
        TcpSession* const* bucket = bucket_of(packet);
        while (packet != nullptr) {
            DSSL_Pkt* next = packet->queue_next;
            // The capture thread wrote the packets: while this one is
            // processed, the record and first bytes of the one after the
            // next are fetched, and for the next one (its record fetched a
            // packet ago) its session's bucket; this packet's bucket was
            // fetched a packet ago, so the session in it can be now.
            TcpSession* const* next_bucket = nullptr;
            if (next != nullptr) {
                const DSSL_Pkt* after = next->queue_next != nullptr ? next->queue_next : next_batch;
                if (after != nullptr) prefetch_record(after);
                if ((next_bucket = bucket_of(next)) != nullptr) __builtin_prefetch(next_bucket);
                if (next->frame_owner != nullptr) {
                    __builtin_prefetch(next->frame);
                    __builtin_prefetch(next->frame + 64);
                }
            } else if (next_batch != nullptr) {
                prefetch_record(next_batch);
            }
            if (bucket != nullptr && *bucket != nullptr) {
                __builtin_prefetch(*bucket);
                __builtin_prefetch(reinterpret_cast<const char*>(*bucket) + 64);
            }
            packet->queue_next = nullptr;
            if (packet->frame_owner != nullptr) {
                auto* owner = static_cast<FrameChunk*>(packet->frame_owner);
                packet->frame_owner = nullptr;
                packet->pkt_flags |= PKT_FLAG_FRAME_LENT;
                released.add(owner);
            }
            handle(packet);
            packet = next;
            bucket = next_bucket;
        }
        batches = next_batch;
    }
}

void PcapPacketProcessor::process() {
    {
        std::lock_guard lock(m_mutex);
        m_running.store(true, std::memory_order_release);
    }
    m_started.notify_all();
    if (!m_reactor->setProcessorNum(getId())) LOG4CPLUS_ERROR(m_logger, "Unable to set processer number");
    // The group counts' pages written before the capture thread reads them:
    // a page read first maps the shared zero page, and this thread's first
    // count there then replaces it with a flush of every core's address
    // translations, an interrupt to each thread. An addition of nothing
    // writes without changing a count the dispatcher may read meanwhile.
    if (m_group_live != nullptr)
        for (std::size_t at = 0; at < GROUP_LIVE_BYTES; at += 4096)
            m_group_live[at].fetch_add(0, std::memory_order_relaxed);
    bindPacketBlocks();

    const std::uint32_t interval = m_strategy->getPacketProcessingSleepInterval();
    // The latest time of any source: when the table is cleaned. Each
    // session idles by its own source's clock, so that packets of a
    // capture from another time (two files read at once) neither end it
    // nor give up on its missing packets.
    long clock_sec = 0, clock_usec = 0;
    if (m_environment != nullptr) m_environment->packet_clock = nullptr;
    m_source_clocks.clear();
    m_last_source = nullptr;
    countAwake();
    for (;;) {
        if (m_stopping.load(std::memory_order_acquire)) {
            retire();
            finishQueue(m_discard_on_stop.load(std::memory_order_acquire));
            reportSuppressedDrops();
            destroyEnvironment();
            releasePacketBlocks();
            m_flush_requested.store(false, std::memory_order_release);
            m_discard_on_stop.store(true, std::memory_order_release);
            {
                std::lock_guard lock(m_wake_mutex);
                m_running.store(false, std::memory_order_release);
            }
            m_ended.notify_all();
            return;
        }
        if (DSSL_Pkt* batches = takeAll()) {
            const SessionTable* table = m_environment != nullptr ? m_environment->session_table : nullptr;
            std::uint64_t processed = 0;
            forEachPacket(batches, table, [&](DSSL_Pkt* packet) {
                const long sec = packet->capture_time.tv_sec;
                const long usec = packet->capture_time.tv_usec;
                std::int64_t& source = sourceClock(packet);
                if (sec != 0) source = sec;
                if (sec > clock_sec || (sec == clock_sec && usec > clock_usec)) {
                    clock_sec = sec;
                    clock_usec = usec;
                }
                if (m_environment != nullptr) m_environment->packet_clock = &source;
                CapEnvProcessPacket(m_environment, packet);
                if (++processed % OWED_WAKES_PACKETS == 0) passOnWakes();
            });
            m_processed_total.fetch_add(processed, std::memory_order_release);
            passOnWakes();
            prune(clock_sec);
            publishMemoryUsage();
            continue;
        }
        if (clock_sec != 0) {
            prune(clock_sec);
            publishMemoryUsage();
        }
        if (m_flush_requested.load(std::memory_order_acquire)) {
            if (m_environment != nullptr && m_environment->session_table != nullptr)
                SessionTableRemoveAll(m_environment->session_table);
            publishMemoryUsage();
            m_flush_requested.store(false, std::memory_order_release);
        }
        // Idle: sleep until the interval ends or a batch, stop or flush comes.
        const auto slept_from = std::chrono::steady_clock::now();
        retire();
        {
            std::unique_lock lock(m_wake_mutex);
            m_idle.store(true, std::memory_order_seq_cst);
            if (m_batches.empty(std::memory_order_seq_cst) && !m_stopping.load(std::memory_order_acquire) &&
                !m_flush_requested.load(std::memory_order_acquire))
                m_wake.wait_for(lock, std::chrono::microseconds(interval));
            m_idle.store(false, std::memory_order_relaxed);
        }
        countAwake();
        if (clock_sec != 0) {
            clock_usec += std::chrono::duration_cast<std::chrono::microseconds>(
                              std::chrono::steady_clock::now() - slept_from)
                              .count();
            const long passed = clock_usec / 1000000;
            clock_sec += passed;
            clock_usec %= 1000000;
            for (auto& source : m_source_clocks)
                if (source.second != 0) source.second += passed;
        }
    }
}

std::int64_t& PcapPacketProcessor::sourceClock(const DSSL_Pkt* packet) {
    if (m_last_source != nullptr && m_last_source->first == packet->source_id) return m_last_source->second;
    for (auto& source : m_source_clocks)
        if (source.first == packet->source_id) {
            m_last_source = &source;
            return source.second;
        }
    m_last_source = &m_source_clocks.emplace_back(packet->source_id, 0);
    return m_last_source->second;
}

void PcapPacketProcessor::prune(long seconds) {
    if (m_stopping.load(std::memory_order_relaxed) || m_environment == nullptr) return;
    SessionTable* table = m_environment->session_table;
    if (table == nullptr || seconds < table->next_cleanup_time) return;
    SessionTableCleanup(table, seconds);
    // Counted once the round is through: a round cut short by the cleanup
    // limit goes on after the next batch.
    if (table->next_cleanup_time > seconds)
        m_event_attribute_count.store(countEventAttributes(), std::memory_order_relaxed);
}

void PcapPacketProcessor::finishQueue(bool discard) {
    DSSL_Pkt* batches = takeAll();
    if (batches == nullptr) return;
    std::uint64_t processed = 0;
    if (discard || m_environment == nullptr) {
        LOG4CPLUS_DEBUG(m_logger, "Discarding packets from processor queue");
        forEachPacket(batches, nullptr, [&](DSSL_Pkt* packet) {
            discardPacket(packet);
            ++processed;
        });
    } else {
        forEachPacket(batches, m_environment->session_table, [&](DSSL_Pkt* packet) {
            CapEnvProcessPacket(m_environment, packet);
            ++processed;
        });
    }
    m_processed_total.fetch_add(processed, std::memory_order_release);
}

void PcapPacketProcessor::start() {
    std::unique_lock lock(m_mutex);
    if (m_running.load(std::memory_order_acquire)) return;
    if (m_thread.joinable()) m_thread.join();  // an earlier run that ended
    create();
    LOG4CPLUS_DEBUG(m_logger, "Starting packet processor");
    m_stopping.store(false, std::memory_order_release);
    m_discard_on_stop.store(true, std::memory_order_release);
    resetReportTimes();
    m_thread = std::thread([this] { process(); });
    m_started.wait(lock, [this] { return m_running.load(std::memory_order_acquire); });
}

void PcapPacketProcessor::stop(bool discard) {
    std::lock_guard lock(m_mutex);
    if (!m_running.load(std::memory_order_acquire) || m_stopping.load(std::memory_order_acquire)) return;
    LOG4CPLUS_DEBUG(m_logger, "Stopping packet processor");
    m_discard_on_stop.store(discard, std::memory_order_release);
    m_stopping.store(true, std::memory_order_release);
    wake();
}

void PcapPacketProcessor::wake() {
    std::lock_guard lock(m_wake_mutex);
    m_wake.notify_one();
}

void PcapPacketProcessor::join() {
    std::lock_guard lock(m_mutex);
    if (m_thread.joinable()) {
        if (m_thread.get_id() == std::this_thread::get_id())
            throw std::system_error(std::make_error_code(std::errc::resource_deadlock_would_occur),
                                    "boost thread: trying joining itself");
        m_thread.join();
    }
    reportDropsAtEnd();
}

void PcapPacketProcessor::awaitEnd() {
    std::lock_guard lock(m_mutex);
    {
        std::unique_lock ended(m_wake_mutex);
        m_ended.wait(ended, [this] { return !m_running.load(std::memory_order_acquire); });
    }
    reportDropsAtEnd();
}

void PcapPacketProcessor::reportDropsAtEnd() {
    if (m_suppressed_session_drops != 0) {
        LOG4CPLUS_ERROR(m_logger, "Dropped " << m_suppressed_session_drops
                                             << " TCP session(s) due to session limit reached");
        m_suppressed_session_drops = 0;
    }
    reportSuppressedDrops();
}

void PcapPacketProcessor::flush() {
    LOG4CPLUS_DEBUG(m_logger, "Flushing packet processor");
    std::lock_guard lock(m_mutex);
    if (!m_running.load(std::memory_order_acquire)) return;
    m_flush_requested.store(true, std::memory_order_release);
    wake();
    while (m_flush_requested.load(std::memory_order_acquire) && m_running.load(std::memory_order_acquire))
        std::this_thread::sleep_for(std::chrono::microseconds(
            std::min<std::uint32_t>(PcapPacketProcessorStrategy::FLUSH_POLL_US,
                                    m_strategy->getPacketProcessingSleepInterval() + 1000)));
}

void PcapPacketProcessor::drain() {
    const std::uint64_t handed = m_enqueued_total.load(std::memory_order_relaxed);
    while (m_processed_total.load(std::memory_order_acquire) < handed &&
           m_running.load(std::memory_order_acquire))
        std::this_thread::sleep_for(std::chrono::microseconds(PcapPacketProcessorStrategy::FLUSH_POLL_US));
}

void PcapPacketProcessor::emitProcessorSpecificStats(YajlGen& gen) const {
    gen.jsonEmit("packetQueueSize", static_cast<long long>(queueSize()));
}

void PcapPacketProcessor::emitProcessorSpecificQuery(std::ostream& out) const {
    out << '<' << SnifferReactor::PACKET_QUEUE_SIZE_ELEMENT_NAME << '>' << queueSize() << "</"
        << SnifferReactor::PACKET_QUEUE_SIZE_ELEMENT_NAME << ">\n";
    out.flush();
}

// ---------------------------------------------------------------- strategy

PcapPacketProcessorStrategy::~PcapPacketProcessorStrategy() {
    try {
        stopProcessors(true);
    } catch (...) {
    }
}

void PcapPacketProcessorStrategy::setConfig(const Vocabulary& vocabulary, xmlNode* first) {
    PacketProcessorStrategy::setConfig(vocabulary, first);
    // Read as the reactor reads its other counts: "-3" or "abc" is refused by
    // name, and a count above 16 bits cannot wrap when the reactor is told.
    std::uint16_t count = 2;
    if (SnifferReactor::readCount(SnifferReactor::PROC_THREAD_COUNT_ELEMENT_NAME, count, first) && count < 1)
        throw SnifferReactor::InvalidProcessingThreadCountException(
            "SnifferReactor invalid processing thread number specified: " + m_reactor.getId());
    stopProcessors(true);
    m_processors.clear();
    for (unsigned i = 0; i < count; ++i) {
        auto p = std::make_shared<PcapPacketProcessor>(i, *this, m_reactor);
        p->setConfig(vocabulary, first);
        m_processors.push_back(std::move(p));
    }
    // Only a file's dispatcher for that many leaves wakes to peers; the
    // board counts up to MAX_OWED of them.
    if (count >= PacketDispatcher::STREAM_PROCESSORS && count <= WakeBoard::MAX_OWED) {
        auto board = std::make_shared<WakeBoard>();
        for (auto& p : m_processors) board->processors.push_back(&static_cast<PcapPacketProcessor&>(*p));
        for (auto& p : m_processors) static_cast<PcapPacketProcessor&>(*p).setWakeBoard(board);
    }
    m_reactor.setProcessingThreadCount(count);
    m_pcap_buffer_size = DEFAULT_PCAP_BUFFER_SIZE;
    SnifferReactor::readCount(SnifferReactor::PCAP_BUFFER_SIZE_ELEMENT_NAME, m_pcap_buffer_size, first);
    if (m_packet_batch_size > MAX_PACKET_BATCH_SIZE) m_packet_batch_size = MAX_PACKET_BATCH_SIZE;
}

std::shared_ptr<const DispatchSettings> PcapPacketProcessorStrategy::dispatchSettings() const {
    auto settings = std::make_shared<DispatchSettings>();
    for (std::size_t i = 0; i < m_processors.size(); ++i) settings->processors.push_back(&processor(i));
    settings->router = this;
    settings->batch_packets = m_packet_batch_size == 0 ? 1 : m_packet_batch_size;
    settings->max_gap_us = SnifferReactor::MAX_PACKET_QUEUE_DELAY_MKS;
    settings->pcap_buffer_bytes = m_pcap_buffer_size;
    settings->test_move_every = m_test_move_every;
    settings->test_moves = m_test_moves;
    return settings;
}

void PcapPacketProcessorStrategy::startProcessors() { processor_list::startAll(m_processors); }

void PcapPacketProcessorStrategy::stopProcessors(bool discard) {
    if (discard) {
        processor_list::stopAll(m_processors, true);
        return;
    }
    // The end of the input waits for the processors' last work only: a
    // thread's exit (jemalloc purging the arena it leaves, some megabytes of
    // madvise with TLB shoot-downs) goes on while the last batches are sent,
    // and the next stop or start joins it.
    for (std::size_t i = 0; i < m_processors.size(); ++i) processor(i).stop(false);
    for (std::size_t i = 0; i < m_processors.size(); ++i) processor(i).awaitEnd();
}

void PcapPacketProcessorStrategy::flushProcessors() { processor_list::flushAll(m_processors); }

void PcapPacketProcessorStrategy::drainProcessors() {
    for (std::size_t i = 0; i < m_processors.size(); ++i) processor(i).drain();
}

}  // namespace ferrowind
