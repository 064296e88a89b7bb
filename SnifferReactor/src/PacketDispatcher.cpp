#include <sniffer/PacketDispatcher.hpp>

#include <sniffer/PcapFileReader.hpp>
#include <sniffer/PcapPacketProcessor.hpp>

#include <dssl/session_table.h>

#include <sys/mman.h>

#include <algorithm>
#include <chrono>
#include <thread>

namespace ferrowind {

namespace {

// The session hash's low bits depend only on the low bits of each address
// byte: mixed first, or sessions of neighbouring hosts share a processor.
std::uint32_t spread(std::uint32_t hash) { return DSSLRouteSpread(hash); }

constexpr std::size_t SLOT_BYTES = DSSL_ROUTE_GROUPS * sizeof(std::uint32_t);
constexpr std::uint32_t POSITION_MASK = 0xFFFFFF;

// a % n for the n of `multiplier` (UINT64_MAX / n + 1), without a division:
// a 64-bit division per packet was a tenth of the dispatch.
std::size_t remainder(std::uint32_t a, std::uint64_t multiplier, std::size_t n) {
    const std::uint64_t low = multiplier * a;
    return static_cast<std::size_t>((static_cast<unsigned __int128>(low) * n) >> 64);
}

void sleepUs(std::uint64_t us) { std::this_thread::sleep_for(std::chrono::microseconds(us)); }

std::int64_t microsecondsOf(const timeval& t) {
    return static_cast<std::int64_t>(t.tv_sec) * 1000000 + t.tv_usec;
}

}  // namespace

PacketDispatcher::PacketDispatcher(std::shared_ptr<const DispatchSettings> settings, bool offline)
    : m_settings(std::move(settings)), m_offline(offline) {
    if (!m_settings) return;
    const std::size_t n = m_settings->processors.size();
    m_batches.resize(n);
    if (n != 0) m_multiplier = UINT64_MAX / n + 1;
    for (std::size_t i = 0; i < n; ++i) {
        Batch& b = m_batches[i];
        b.processor = m_settings->processors[i];
        b.blocks.reset(&b.processor->packetBlocks());
        b.limit = std::max<std::uint64_t>(m_settings->batch_packets, 1);
        b.stream_records = n >= STREAM_PROCESSORS;
        b.pass_wake = offline && b.stream_records;
        if (offline) {
            b.ahead = n > 1 ? DispatchSettings::OFFLINE_SHARED_READ_AHEAD_PACKETS
                            : DispatchSettings::OFFLINE_READ_AHEAD_PACKETS;
            b.limit = std::min<std::uint64_t>(b.limit, DispatchSettings::OFFLINE_BATCH_PACKETS);
        }
    }
    if (!offline || !m_settings->movable_groups || n < 2 || n >= UINT8_MAX) return;
    for (const Batch& b : m_batches)
        if (b.processor->groupLive() == nullptr) return;
    // Made present now: a slot is read before it is first written, and a page
    // read first maps the shared zero page, whose replacement at the write
    // then flushes every core's address translations (an interrupt to each
    // processor, 64 of them as the groups first fill).
    void* slots = ::mmap(nullptr, SLOT_BYTES, PROT_READ | PROT_WRITE,
                         MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
    if (slots == MAP_FAILED) return;
    m_slots = static_cast<std::uint32_t*>(slots);
    for (Batch& b : m_batches) {
        b.base = b.processor->handedOver();
        b.group_live = b.processor->groupLive();
    }
    m_groups = true;
    m_may_move = true;
    m_test_countdown = m_settings->test_move_every;
}

PacketDispatcher::~PacketDispatcher() {
    for (Batch& b : m_batches) {
        b.drop();
        b.blocks.giveBack();
    }
    if (m_slots != nullptr) ::munmap(m_slots, SLOT_BYTES);
}

bool PacketDispatcher::dispatch(const DSSL_Pkt* packet, ChunkCursor* records, const std::atomic<bool>& stop) {
    return dispatchRouted(packet, m_settings->router->getPacketHashCode(packet), records, stop);
}

bool PacketDispatcher::dispatchRouted(const DSSL_Pkt* packet, std::uint32_t route, ChunkCursor* records,
                                      const std::atomic<bool>& stop) {
    if (!m_groups) return dispatchTo(processorOfRoute(route), packet, records, stop);
    const std::uint32_t group = spread(route) & (DSSL_ROUTE_GROUPS - 1);
    std::size_t index = placed(group);
    if ((index == m_hot || m_test_countdown != 0) && m_may_move) [[unlikely]]
        index = reconsider(group, index);
    if (!dispatchTo(index, packet, records, stop)) return false;
    setSlot(group, index, ++m_batches[index].sent);
    return true;
}

std::size_t PacketDispatcher::placed(std::uint32_t group) const {
    // A slot holds its group's processor plus one: a slot never written
    // (zero, its page never touched) leaves the group where it starts,
    // where its routes went with fixed placement (the same processor when
    // the count is a power of two).
    const std::uint32_t slot = m_slots[group] & 0xFF;
    return slot != 0 ? slot - 1 : remainder(group, m_multiplier, m_batches.size());
}

void PacketDispatcher::setSlot(std::uint32_t group, std::size_t index, std::uint64_t position) {
    m_slots[group] = (static_cast<std::uint32_t>(position) << 8) | static_cast<std::uint32_t>(index + 1);
}

std::size_t PacketDispatcher::reconsider(std::uint32_t group, std::size_t index) {
    std::size_t target = m_target;
    if (m_test_countdown != 0) {
        if (--m_test_countdown != 0) return index;
        m_test_countdown = m_settings->test_move_every;
        target = (index + 1) % m_batches.size();
    }
    if (target == index) return index;
    // A route that groups several connections (SSL keys: all TCP between
    // two addresses, or by server) shares its group with flows' own
    // hashes: no group moves then.
    if (!m_settings->router->routesEachFlowAlone()) return index;
    const Batch& from = m_batches[index];
    // Every packet sent there for the group processed (acquire: the
    // sessions they made are counted), then none of its sessions left.
    // Positions are kept to 24 bits: far fewer packets than that wait at
    // once, and a group idle for longer may look busy, never the reverse.
    const auto done = static_cast<std::uint32_t>(from.processor->processedCount() - from.base);
    if (((done - (m_slots[group] >> 8)) & POSITION_MASK) > POSITION_MASK / 2) return index;
    if (from.group_live[group].load(std::memory_order_acquire) != 0) return index;
    // The packet, sent there now, writes the group's slot.
    ++m_moves;
    if (m_settings->test_moves != nullptr) m_settings->test_moves->fetch_add(1, std::memory_order_relaxed);
    return target;
}

void PacketDispatcher::judge(std::size_t index, bool waited) {
    const Batch& batch = m_batches[index];
    const std::uint64_t queued = batch.processor->queueSize();
    // Routes that group connections keep every group in place: the packets
    // of the waiting processor are then not looked at one by one.
    if ((waited || queued * 4 >= batch.ahead * 3) && m_settings->router->routesEachFlowAlone()) {
        std::size_t best = index;
        std::uint64_t best_queued = queued;
        for (std::size_t i = 0; i < m_batches.size(); ++i) {
            if (i == index) continue;
            const std::uint64_t q = m_batches[i].processor->queueSize() + m_batches[i].count;
            if (q < best_queued) {
                best = i;
                best_queued = q;
            }
        }
        // Clearly less queued, or the move only passes the wait on.
        if (best != index && best_queued * 2 <= queued) {
            m_hot = index;
            m_target = best;
            return;
        }
    }
    if (m_hot == index) m_hot = NO_PROCESSOR;
}

bool PacketDispatcher::dispatchTo(std::size_t index, const DSSL_Pkt* packet, ChunkCursor* records,
                                  const std::atomic<bool>& stop) {
    Batch& batch = m_batches[index];
    if (m_hold) return batch.hold(packet, records);
    if (batch.count != 0) {
        // Live capture hands a batch on once its packets lie far apart in time.
        // A file's batches are handed on full, and all of them before the
        // reader sleeps for pacing: small batches would only cost a wake-up
        // of an idle processor each.
        const auto far_apart = [&] {
            const std::int64_t gap =
                microsecondsOf(batch.newest().capture_time) - microsecondsOf(packet->capture_time);
            return gap >= m_settings->max_gap_us || -gap >= m_settings->max_gap_us;
        };
        if (batch.count >= batch.limit || (!m_offline && far_apart())) {
            if (m_offline) {
                const bool waited = !batch.tryHandOver();
                if (waited) batch.handOverWaiting(stop);
                if (m_may_move) judge(index, waited);
            } else {
                for (int attempt = 0; attempt < LIVE_RETRIES && !batch.tryHandOver(); ++attempt)
                    sleepUs(LIVE_RETRY_US);
            }
        }
    }
    if (batch.count >= batch.limit) return false;
    if (batch.count == 0) batch.startBatch();
    return batch.append(packet, records);
}

void PacketDispatcher::holdBatches(bool hold) {
    m_hold = hold;
    // Held packets reach their processors out of the order counted here.
    if (hold) m_may_move = false;
    for (Batch& b : m_batches) b.share_blocks = hold;
}

std::size_t PacketDispatcher::processorOf(const DSSL_Pkt* packet) const {
    return processorOfRoute(m_settings->router->getPacketHashCode(packet));
}

std::size_t PacketDispatcher::processorOfRoute(std::uint32_t route) const {
    if (m_groups) {
        return placed(spread(route) & (DSSL_ROUTE_GROUPS - 1));
    }
    return remainder(spread(route), m_multiplier, m_batches.size());
}

bool PacketDispatcher::flush() {
    for (Batch& b : m_batches)
        if (!b.tryHandOver()) return false;
    return true;
}

void PacketDispatcher::flushWaiting(const std::atomic<bool>& stop) {
    for (Batch& b : m_batches) {
        b.handOverHeld(stop);
        b.handOverWaiting(stop);
    }
}

void PacketDispatcher::heldMarks(std::uint32_t* marks) const {
    for (const Batch& b : m_batches) *marks++ = static_cast<std::uint32_t>(b.held.size());
}

bool PacketDispatcher::dispatchAmongHeld(const DSSL_Pkt* packet, const std::uint32_t* marks) {
    const std::size_t i = processorOf(packet);
    Batch& batch = m_batches[i];
    DSSL_Pkt* copy = batch.copy(packet, nullptr);
    if (copy == nullptr) return false;
    batch.inserted.emplace_back(marks[i], copy);
    return true;
}

void PacketDispatcher::drop() {
    for (Batch& b : m_batches) b.drop();
}

void PacketDispatcher::flushProcessors() {
    for (Batch& b : m_batches) b.processor->flush();
}

void PacketDispatcher::copyFrames() {
    for (Batch& b : m_batches) b.copyFrames();
}

DSSL_Pkt* PacketDispatcher::Batch::copy(const DSSL_Pkt* packet, ChunkCursor* records) {
    const std::size_t k = PacketBlockPool::classOf(PktBlockSize(packet));
    if (!processor->recyclesPacketBlocks() || k == PacketBlockPool::CLASSES)
        return PktClone(packet, processor->getEnvironment());
    void* block = blocks.take(k, share_blocks);
    if (block == nullptr) return nullptr;
    auto* packet_copy = static_cast<DSSL_Pkt*>(block);
    if (records != nullptr && in_place)
        PktCopyRecord(packet_copy, packet, records->holdRecord());
    else
        PktCopy(packet_copy, packet);
    return packet_copy;
}

bool PacketDispatcher::Batch::append(const DSSL_Pkt* packet, ChunkCursor* records) {
    const std::size_t k = PacketBlockPool::classOf(PktBlockSize(packet));
    const bool pooled = processor->recyclesPacketBlocks() && k != PacketBlockPool::CLASSES;
    auto* block = static_cast<DSSL_Pkt*>(pooled ? blocks.take(k, share_blocks)
                                                : PktClone(packet, processor->getEnvironment()));
    if (block == nullptr) return false;
    if (staged_pending) {
        staged.queue_next = block;
        PktStreamRecord(tail, &staged);
        staged_pending = false;
    } else if (tail != nullptr) {
        tail->queue_next = block;
    } else {
        head = block;
    }
    if (pooled && !stream_records) {
        if (records != nullptr && in_place)
            PktCopyRecord(block, packet, records->holdRecord());
        else
            PktCopy(block, packet);
    } else if (pooled) {
        if (records != nullptr && in_place)
            PktCopyRecord(&staged, packet, records->holdRecord());
        else
            PktCopyFor(&staged, packet, block);
        staged_pending = true;
    } else {
        block->queue_next = nullptr;
    }
    tail = block;
    ++count;
    return true;
}

void PacketDispatcher::Batch::writeStaged() {
    if (staged_pending) {
        PktStreamRecord(tail, &staged);
        staged_pending = false;
    }
    PktStreamFence();
}

bool PacketDispatcher::Batch::hold(const DSSL_Pkt* packet, ChunkCursor* records) {
    if (held.size() % limit == 0) startBatch();
    DSSL_Pkt* copy = this->copy(packet, records);
    if (copy == nullptr) return false;
    copy->queue_next = nullptr;
    if (!held.empty()) held.back()->queue_next = copy;
    held.push_back(copy);
    return true;
}

void PacketDispatcher::Batch::handOverHeld(const std::atomic<bool>& stop) {
    if (held.empty() && inserted.empty()) return;
    // Whatever this batch held before goes first (it is empty when holding).
    handOverWaiting(stop);
    // The held packets are linked in order already, and were last written
    // long ago, on this thread: only the links where a batch ends or a
    // packet goes in between are written.
    std::size_t next = 0, insert = 0;
    while ((next < held.size() || insert < inserted.size()) && !stop.load(std::memory_order_acquire)) {
        DSSL_Pkt* first = nullptr;
        DSSL_Pkt* last = nullptr;
        std::uint64_t n = 0;
        const auto follow = [&](DSSL_Pkt* p) {
            if (last != nullptr)
                last->queue_next = p;
            else
                first = p;
        };
        while (n < limit && (next < held.size() || insert < inserted.size())) {
            if (insert < inserted.size() && inserted[insert].first <= next) {
                DSSL_Pkt* p = inserted[insert++].second;
                follow(p);
                last = p;
                ++n;
                continue;
            }
            std::size_t end = std::min<std::size_t>(held.size(), next + (limit - n));
            if (insert < inserted.size()) end = std::min<std::size_t>(end, inserted[insert].first);
            follow(held[next]);
            last = held[end - 1];
            n += end - next;
            next = end;
        }
        last->queue_next = nullptr;
        head = first;
        tail = last;
        count = n;
        handOverWaiting(stop);
    }
    // A stop leaves the rest: freed here, as a dispatcher frees what it holds.
    for (; next < held.size(); ++next) processor->discardPacket(held[next]);
    for (; insert < inserted.size(); ++insert) processor->discardPacket(inserted[insert].second);
    held.clear();
    inserted.clear();
}

bool PacketDispatcher::Batch::tryHandOver() {
    if (count == 0) return true;
    writeStaged();
    if (!processor->enqueuePackets(head, count, ahead, pass_wake)) return false;
    head = tail = nullptr;
    count = 0;
    return true;
}

void PacketDispatcher::Batch::handOverWaiting(const std::atomic<bool>& stop) {
    while (!tryHandOver() && !stop.load(std::memory_order_acquire)) {
        copyFrames();
        sleepUs(WAIT_POLL_US);
    }
}

void PacketDispatcher::Batch::drop() {
    for (DSSL_Pkt* p : held) processor->discardPacket(p);
    for (auto [at, p] : inserted) processor->discardPacket(p);
    held.clear();
    inserted.clear();
    if (count != 0) writeStaged();
    while (head != nullptr) {
        DSSL_Pkt* next = head->queue_next;
        processor->discardPacket(head);
        head = next;
    }
    tail = nullptr;
    count = 0;
}

}  // namespace ferrowind
