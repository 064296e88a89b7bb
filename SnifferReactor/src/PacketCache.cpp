#include <sniffer/PacketProcessor.hpp>

#include <log4cplus/loggingmacros.h>

namespace ferrowind {

struct PacketWriterHolder {
    std::mutex mutex;
    PacketCache::Writer writer;
    static PacketWriterHolder& get() {
        static PacketWriterHolder holder;
        return holder;
    }
};

void PacketCache::setPacketWriter(Writer writer) {
    auto& h = PacketWriterHolder::get();
    std::lock_guard lock(h.mutex);
    h.writer = std::move(writer);
}

static void packetCacheFreeList(DSSL_Pkt* packet, CapEnv* environment) {
    while (packet != nullptr) {
        DSSL_Pkt* next = packet->queue_next;
        doPktFree(packet, environment);
        packet = next;
    }
}

std::uint32_t PacketCacheQueue::insert(DSSL_Pkt* packet) {
    DSSL_Pkt* after = m_tail;
    while (after != nullptr && PktCompareTimes(after, packet) > 0) after = after->queue_prev;
    packet->queue_prev = after;
    if (after == nullptr) {
        packet->queue_next = m_head;
        if (m_head != nullptr) m_head->queue_prev = packet;
        m_head = packet;
    } else {
        packet->queue_next = after->queue_next;
        if (after->queue_next != nullptr) after->queue_next->queue_prev = packet;
        after->queue_next = packet;
    }
    if (packet->queue_next == nullptr) m_tail = packet;
    ++m_count;
    if (m_limit == 0 || m_count <= m_limit) return 0;
    LOG4CPLUS_DEBUG(m_logger, "Packet cache limit " << m_limit << " exceeded, discarding earlier packet");
    DSSL_Pkt* oldest = m_head;
    m_head = oldest->queue_next;
    if (m_head != nullptr)
        m_head->queue_prev = nullptr;
    else
        m_tail = nullptr;
    --m_count;
    doPktFree(oldest, m_environment);
    return 1;
}

DSSL_Pkt* PacketCacheQueue::release() {
    DSSL_Pkt* head = m_head;
    m_head = m_tail = nullptr;
    m_count = 0;
    return head;
}

void PacketCacheQueue::freePackets() { packetCacheFreeList(release(), m_environment); }

PacketCache::~PacketCache() { clear(); }

void PacketCache::add(const std::string& flowId, DSSL_Pkt* packet) {
    auto& queue = m_queues[flowId];
    if (!queue) queue = std::make_unique<PacketCacheQueue>(m_environment, m_limit);
    m_total.fetch_add(1, std::memory_order_relaxed);
    const std::uint32_t dropped = queue->insert(packet);
    if (dropped != 0) m_total.fetch_sub(dropped, std::memory_order_relaxed);
}

void PacketCache::send(const std::string& flowId, const std::string& captureBucket) {
    auto it = m_queues.find(flowId);
    if (it == m_queues.end()) return;
    std::unique_ptr<PacketCacheQueue> queue = std::move(it->second);
    m_queues.erase(it);
    m_total.fetch_sub(queue->count(), std::memory_order_relaxed);
    DSSL_Pkt* packets = queue->release();
    Writer writer;
    {
        auto& h = PacketWriterHolder::get();
        std::lock_guard lock(h.mutex);
        writer = h.writer;
    }
    if (writer)
        writer(flowId, captureBucket, packets, m_environment);
    else
        packetCacheFreeList(packets, m_environment);
}

void PacketCache::drop(const std::string& flowId) {
    auto it = m_queues.find(flowId);
    if (it == m_queues.end()) return;
    m_total.fetch_sub(it->second->count(), std::memory_order_relaxed);
    it->second->freePackets();
    m_queues.erase(it);
}

void PacketCache::clear() {
    for (auto& [id, queue] : m_queues) {
        m_total.fetch_sub(queue->count(), std::memory_order_relaxed);
        queue->freePackets();
    }
    m_queues.clear();
}

}  // namespace ferrowind
