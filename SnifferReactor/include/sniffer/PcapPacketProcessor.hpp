// Processing threads of libpcap capture: capture threads hand each processor
// batches of packets on a lock-free stack; the processor takes the whole
// stack at once, puts the batches back in arrival order and feeds its session environment,
// whose time-outs follow the packets' own capture times.
#pragma once

#include <sniffer/PacketProcessor.hpp>
#include <sniffer/TaggedStack.hpp>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace ferrowind {

class PcapPacketProcessorStrategy;
class PcapPacketProcessor;

// The wake-ups a strategy's processors owe each other. Waking a sleeping
// thread costs its waker tens of microseconds on this kind of host (the
// wake of an idle vCPU): a file's capture thread, which all processors wait
// on from six of them on, leaves the wake of a processor it gave a batch to
// a processor that is awake, which owes it until it next looks (every few
// dozen packets) or before it sleeps itself. With none awake, or when the
// next batch finds the processor still asleep, it wakes it itself.
struct WakeBoard {
    // The most processors a board serves: a bit each above the count's byte.
    static constexpr std::size_t MAX_OWED = 56;
    // Low byte: processors awake; bit 8 + id: the wake of processor id owed.
    alignas(64) std::atomic<std::uint64_t> word{0};
    std::vector<PcapPacketProcessor*> processors;  // by id, set before they start
};

class PcapPacketProcessor : public PacketProcessorBase {
public:
    PcapPacketProcessor(unsigned id, PcapPacketProcessorStrategy& strategy, SnifferReactor& reactor);
    // Stops (discarding the queue) and waits for the thread.
    ~PcapPacketProcessor() override;

    void create() override;
    void setConfig(const Vocabulary& vocabulary, xmlNode* first) override;
    void start() override;
    void stop(bool discard) override;
    void join() override;
    // Returns once a thread told to stop has done its last work (its queue,
    // its sessions' ends), without waiting for the thread to exit; a later
    // join() or start() reaps it.
    void awaitEnd();
    // Returns once the thread has ended every session in an idle cycle.
    void flush() override;
    // Returns once every packet handed over so far has been processed (or
    // the processor stopped); the sessions stay open.
    void drain();
    void emitProcessorSpecificStats(YajlGen& gen) const override;
    void emitProcessorSpecificQuery(std::ostream& out) const override;

    // Takes a batch of `count` packets chained through queue_next from
    // `first` (oldest) to the newest, whose queue_next is null; false leaves
    // them with the caller (queue full). A nonzero `ahead` also refuses while
    // more than that many packets wait, unless none do: a file is read no
    // further ahead than that.
    // `pass_wake`: the wake of a processor asleep on an empty queue may be
    // left to one awake.
    bool enqueuePackets(DSSL_Pkt* first, std::size_t count, std::uint64_t ahead = 0, bool pass_wake = false);
    std::uint64_t queueSize() const { return m_queued.load(std::memory_order_relaxed); }
    // Packets handed over since creation, and of them those processed or
    // discarded (acquire: what their processing wrote is seen).
    std::uint64_t handedOver() const { return m_enqueued_total.load(std::memory_order_relaxed); }
    std::uint64_t processedCount() const { return m_processed_total.load(std::memory_order_acquire); }
    // Live sessions per route group (DSSL_ROUTE_GROUPS counters, written by
    // this processor's thread only), for its file's dispatcher.
    const std::atomic<std::uint8_t>* groupLive() const { return m_group_live; }
    bool isRunning() const { return m_running.load(std::memory_order_acquire); }
    // Before the thread starts: the board this processor shares with its peers.
    void setWakeBoard(std::shared_ptr<WakeBoard> board) { m_board = std::move(board); }

private:
    void process();
    void prune(long seconds);
    // The clock of the packet's source: the time of its last packet, moved
    // on while the processor idles. Stays where it is until the processor
    // restarts (sessions point at it).
    std::int64_t& sourceClock(const DSSL_Pkt* packet);
    void finishQueue(bool discard);
    void wake();
    // The board's side: this thread counts itself awake, or no longer
    // (taking every wake owed then), or does the wakes owed so far.
    void countAwake();
    void retire();
    void passOnWakes() {
        if (m_board != nullptr && (m_board->word.load(std::memory_order_relaxed) >> 8) != 0) wakeOwed();
    }
    void wakeOwed();
    void wakeAll(std::uint64_t owed);
    // The capture thread's side: true when an awake processor now owes this one's wake.
    bool leaveWake();
    void reportDropsAtEnd();
    // The whole stack: its batches oldest first, linked through their first
    // packets' queue_prev; null when empty.
    DSSL_Pkt* takeAll();
    // Each packet of takeAll()'s batches in arrival order, unlinked; the
    // sessions the next packets look up in `table` (if any) are fetched ahead.
    template <typename Handle>
    static void forEachPacket(DSSL_Pkt* batches, const SessionTable* table, Handle&& handle);

    // Batches link through their first packets' queue_prev while they wait
    // here; the packets of a batch through queue_next.
    struct BatchLink {
        static DSSL_Pkt* next(const DSSL_Pkt* p) { return p->queue_prev; }
        static void setNext(DSSL_Pkt* p, DSSL_Pkt* n) { p->queue_prev = n; }
    };
    TaggedStack<DSSL_Pkt, BatchLink> m_batches;
    std::atomic<std::uint64_t> m_queued{0};
    std::atomic<std::uint64_t> m_enqueued_total{0};   // packets handed over since creation
    std::atomic<std::uint64_t> m_processed_total{0};  // of them, processed or discarded
    std::atomic<bool> m_running{false};
    std::atomic<bool> m_stopping{false};
    std::atomic<bool> m_discard_on_stop{true};
    std::atomic<bool> m_flush_requested{false};
    std::atomic<bool> m_idle{false};
    std::mutex m_wake_mutex;
    std::condition_variable m_wake;
    std::condition_variable m_ended;  // m_running went false; with m_wake_mutex
    std::mutex m_mutex;
    std::condition_variable m_started;
    std::thread m_thread;
    bool m_terms_loaded = false;
    std::shared_ptr<WakeBoard> m_board;
    // How often a busy processor looks for wakes it owes: a few dozen
    // microseconds of packets.
    static constexpr std::uint64_t OWED_WAKES_PACKETS = 32;
    // Mapped zeroed for the processor's life: only the groups used are written.
    std::atomic<std::uint8_t>* m_group_live = nullptr;
    // Processor thread only. Sources are few (capture devices).
    std::deque<std::pair<const void*, std::int64_t>> m_source_clocks;
    std::pair<const void*, std::int64_t>* m_last_source = nullptr;
};

class PcapPacketProcessorStrategy : public PacketProcessorStrategy {
public:
    static constexpr std::uint32_t WAIT_FOR_FLUSH_SLEEP_US = 100000;
    static constexpr std::uint32_t FLUSH_POLL_US = 1000;
    static constexpr std::uint32_t DEFAULT_PCAP_BUFFER_SIZE = 33554432;
    static constexpr std::uint32_t MAX_PACKET_BATCH_SIZE = 102400;

    explicit PcapPacketProcessorStrategy(SnifferReactor& reactor) : PacketProcessorStrategy(reactor) {}
    ~PcapPacketProcessorStrategy() override;

    // Base settings, ProcessingThreads (default 2; 0 or anything but a 16-bit
    // count is refused before the old processors go), PcapBufferSize, the
    // batch size bound.
    void setConfig(const Vocabulary& vocabulary, xmlNode* first) override;
    void startProcessors() override;
    void stopProcessors(bool discard) override;
    void flushProcessors() override;
    void drainProcessors() override;

    std::shared_ptr<const DispatchSettings> dispatchSettings() const override;
    std::uint32_t getPcapBufferSize() const { return m_pcap_buffer_size; }
    PcapPacketProcessor& processor(std::size_t index) const {
        return static_cast<PcapPacketProcessor&>(*m_processors[index]);
    }
    // Tests only: the next captures' dispatchers move a route group every
    // `every` packets when they may (DispatchSettings::test_move_every).
    void setTestGroupMoves(std::uint32_t every, std::atomic<std::uint64_t>* moves) {
        m_test_move_every = every;
        m_test_moves = moves;
    }

private:
    std::uint32_t m_pcap_buffer_size = DEFAULT_PCAP_BUFFER_SIZE;
    std::uint32_t m_test_move_every = 0;
    std::atomic<std::uint64_t>* m_test_moves = nullptr;
};

}  // namespace ferrowind
