// The hand-over from a capture thread to the processing threads: each
// decoded packet is copied into a block of the processor its session hash
// selects and gathered into that processor's batch, which goes on as a whole.
//
// A dispatcher belongs to one reading thread; several reading threads each
// have their own, over the same settings, and meet only in the processors'
// hand-over stacks and block pools, which take any number of threads.
//
// The only dispatcher of a file's processors places route groups (a mixed
// session hash's low bits) rather than routes: a group whose processor keeps
// the reader waiting moves to a processor with clearly less queued once the
// group has no live session there and every packet sent there for it has
// been processed, so that a flow stays on one processor for its whole life
// while new flows go where there is time. Groups move only while every route
// is a flow's own session hash (no SSL keys, no SSL servers routed by server).
#pragma once

#include <sniffer/PacketBlockPool.hpp>

#include <dssl/packet.h>
#include <dssl/session_table.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

namespace ferrowind {

class PacketProcessorStrategy;
class PcapPacketProcessor;
class ChunkCursor;

// What the dispatchers of a run work with, taken once when the captures
// start and never changed: a new configuration makes a new snapshot.
struct DispatchSettings {
    // The processors, by index of the spread session hash.
    std::vector<PcapPacketProcessor*> processors;
    // Gives the session hash that picks a packet's processor; its answer
    // follows the SSL servers and keys the reactor knows.
    const PacketProcessorStrategy* router = nullptr;
    // Packets per batch (at least 1).
    std::uint64_t batch_packets = 1;
    // Live capture: a batch goes on once its packets lie this far apart in time.
    std::uint32_t max_gap_us = 50000;
    // The kernel buffer a live handle asks for (PcapBufferSize of the processors).
    std::uint32_t pcap_buffer_bytes = 33554432;
    // Set when one reading thread alone feeds the processors: reading a file,
    // its dispatcher may then move idle route groups.
    bool movable_groups = false;
    // Tests only: every this many packets, the packet's group moves on to the
    // next processor whatever the queues, when it may; each move is counted.
    std::uint32_t test_move_every = 0;
    std::atomic<std::uint64_t>* test_moves = nullptr;

    // Reading a file, packets wait in smaller batches, and no more than
    // this many per processor: their blocks are then recycled while warm.
    // With several processors there is room for a burst of one flow: with
    // less, the capture thread waits on the processor that has it while the
    // others run dry.
    static constexpr std::uint32_t OFFLINE_READ_AHEAD_PACKETS = 512;
    static constexpr std::uint32_t OFFLINE_SHARED_READ_AHEAD_PACKETS = 2048;
    static constexpr std::uint32_t OFFLINE_BATCH_PACKETS = 128;
};

class PacketDispatcher {
public:
    // `offline`: a file is read, which never drops a packet for a full
    // queue and reads at most a few batches ahead of each processor.
    PacketDispatcher(std::shared_ptr<const DispatchSettings> settings, bool offline);
    // Packets not handed on are freed; blocks not used go back to their pools.
    ~PacketDispatcher();
    PacketDispatcher(const PacketDispatcher&) = delete;
    PacketDispatcher& operator=(const PacketDispatcher&) = delete;

    // Copies a decoded packet (its session hash kept) into its processor's
    // batch, first handing on the batch when it is due. `records`: the
    // packet is that cursor's last record, whose frame may stay where it is.
    // Reading a file this waits for room unless `stop` is set; live capture
    // tries five times, 250 us apart. False: the packet is dropped (no room
    // or no memory).
    bool dispatch(const DSSL_Pkt* packet, ChunkCursor* records, const std::atomic<bool>& stop);
    // As dispatch(), with the router's hash of the packet worked out before.
    bool dispatchRouted(const DSSL_Pkt* packet, std::uint32_t route, ChunkCursor* records,
                        const std::atomic<bool>& stop);
    // Where the route's place is kept (null: nowhere), in a table too large
    // for this core's nearer caches: for a prefetch a packet ahead. (GCC
    // drops an inline void function that only prefetches: the caller does.)
    const void* routeSlot(std::uint32_t route) const {
        return m_groups ? &m_slots[DSSLRouteGroup(route)] : nullptr;
    }
    // While set, packets wait here, in order per processor, instead of
    // being handed on: one of several reading threads decodes its chunk
    // before its turn to hand it on comes. flushWaiting() then hands them
    // on, cut into batches as they would have been.
    // Each reading thread then takes its processors' free blocks batch by
    // batch, leaving the rest to the others.
    void holdBatches(bool hold);
    // Where each processor's held packets stand (one count per processor,
    // in processor order), for a packet that is to go in among them later.
    void heldMarks(std::uint32_t* marks) const;
    // Holding: copies a packet to go before the held packet marks[i] of its
    // processor i (marks from heldMarks(), not decreasing from one such
    // packet to the next of the same processor). False: no memory.
    bool dispatchAmongHeld(const DSSL_Pkt* packet, const std::uint32_t* marks);
    // One attempt per non-empty batch; false at the first refusal.
    bool flush();
    // Every batch (those held first) handed on, waiting for room, unless
    // `stop` is set.
    void flushWaiting(const std::atomic<bool>& stop);
    // Every packet not handed on yet is freed.
    void drop();
    // The processors end their sessions (between two files of a directory).
    void flushProcessors();
    // The reader waits for a chunk: the next batches bring their frames.
    void copyFrames();

    std::size_t processorCount() const { return m_batches.size(); }
    // Route groups moved so far.
    std::uint64_t groupMoves() const { return m_moves; }
    // The processor the packets of a route go to now.
    std::size_t processorOfRoute(std::uint32_t route) const;

    // From this many processors on, this thread sets the pace and each
    // record is written into its block past the cache (PktStreamRecord):
    // plain stores wait for each line to come from the core that freed the
    // block. With fewer the processors set the pace, and read the streamed
    // records from memory instead of this core's cache.
    static constexpr std::size_t STREAM_PROCESSORS = 6;
    static constexpr std::uint32_t LIVE_RETRY_US = 250;
    static constexpr int LIVE_RETRIES = 5;
    // The processor takes its whole queue at once and then works through it:
    // a waiting file reader looks again every few microseconds rather than
    // have the processor wake it.
    static constexpr std::uint32_t WAIT_POLL_US = 20;

private:
    struct Batch {
        DSSL_Pkt* head = nullptr;  // oldest, chained to the newest through queue_next
        DSSL_Pkt* tail = nullptr;
        std::uint64_t count = 0;
        PcapPacketProcessor* processor = nullptr;
        PacketBlockPool::Taker blocks;
        std::uint64_t limit = 1;
        std::uint64_t ahead = 0;  // a file: at most this many packets queued ahead
        // Whether this batch's records read in place go without their frame
        // bytes, for the processor to copy. A processor that keeps this
        // thread waiting has less time than this thread: its next batches,
        // as many as it may have queued twice over, come with their frames.
        // Otherwise this thread, which all processors wait on, has less.
        bool in_place = false;
        // Other reading threads take from the same pools (holding).
        bool share_blocks = false;
        std::uint64_t copied_batches = 0;  // batches still to come with their frames
        // Moving groups: packets appended since the dispatcher started, and
        // the processor's handed-over and processed counts when it did.
        std::uint64_t sent = 0;
        std::uint64_t base = 0;
        const std::atomic<std::uint8_t>* group_live = nullptr;

        Batch() = default;
        Batch(Batch&&) noexcept = default;

        // Holding: the packets held, in order, each linked to the next.
        std::vector<DSSL_Pkt*> held;
        // Holding: packets to go before held[position], by position.
        std::vector<std::pair<std::uint32_t, DSSL_Pkt*>> inserted;

        // The newest packet's record, kept here until the next packet of
        // the batch (its queue_next) or the hand-over: then it is written
        // into its block (tail) once, whole, past the cache.
        DSSL_Pkt staged{};
        bool staged_pending = false;
        bool stream_records = false;
        // A file read for that many processors: a sleeping processor's wake
        // is left to one awake (WakeBoard), this thread's time being theirs.
        bool pass_wake = false;

        DSSL_Pkt* copy(const DSSL_Pkt* packet, ChunkCursor* records);
        // Copies the packet into a block at the batch's end. False: no memory.
        bool append(const DSSL_Pkt* packet, ChunkCursor* records);
        // The staged record into its block, and every streamed record made
        // visible before the batch is released.
        void writeStaged();
        const DSSL_Pkt& newest() const { return staged_pending ? staged : *tail; }
        // The in-place choice for the batch a packet starts.
        void startBatch() {
            in_place = copied_batches == 0;
            if (!in_place) --copied_batches;
        }
        bool hold(const DSSL_Pkt* packet, ChunkCursor* records);
        // Hands on the held packets, waiting for room, in batches of `limit`.
        void handOverHeld(const std::atomic<bool>& stop);
        bool tryHandOver();
        void handOverWaiting(const std::atomic<bool>& stop);
        void copyFrames() { copied_batches = 2 * ahead / limit; }
        void drop();
    };

    // The index of the packet's processor.
    std::size_t processorOf(const DSSL_Pkt* packet) const;
    bool dispatchTo(std::size_t index, const DSSL_Pkt* packet, ChunkCursor* records,
                    const std::atomic<bool>& stop);
    // Moving groups: the processor for a packet of `group`, now on `index`,
    // which is the one keeping the reader waiting or a test's turn.
    std::size_t reconsider(std::uint32_t group, std::size_t index);
    std::size_t placed(std::uint32_t group) const;
    void setSlot(std::uint32_t group, std::size_t index, std::uint64_t position);
    // After a full batch of processor `index` went on (`waited`: only once
    // the processor made room): whether it is the one to move groups from.
    void judge(std::size_t index, bool waited);

    static constexpr std::size_t NO_PROCESSOR = SIZE_MAX;

    std::shared_ptr<const DispatchSettings> m_settings;
    std::uint64_t m_multiplier = 0;  // for the remainder by the processor count
    bool m_offline;
    bool m_hold = false;
    std::vector<Batch> m_batches;

    // Moving groups (a file, one reading thread, up to 254 processors): a
    // slot per group, its processor (low byte, see placed()) and the
    // position (Batch::sent, 24 bits) of its last packet sent there; mapped
    // zeroed, one line read and written per packet.
    bool m_groups = false;
    bool m_may_move = false;  // off for good once batches are held
    std::uint32_t* m_slots = nullptr;
    std::size_t m_hot = NO_PROCESSOR;  // the processor groups move from
    std::size_t m_target = 0;          // and to
    std::uint64_t m_moves = 0;
    std::uint32_t m_test_countdown = 0;
};

}  // namespace ferrowind
