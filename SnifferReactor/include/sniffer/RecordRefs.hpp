// A file's prepared records handed to their processor by reference: the
// capture thread appends each record's form and bytes to a block of
// references in the processor's batch, and the processor builds the packet
// in a block of its own pool as it comes to it. The capture thread then
// writes a sixteen-byte reference per packet instead of a record of three
// or four lines into a block the processor freed, and the processor reads
// the record from no other core's writes but the preparer's.
#pragma once

#include <sniffer/FrameChunk.hpp>
#include <sniffer/PacketBlockPool.hpp>

#include <dssl/packet.h>

#include <cstdint>
#include <cstring>

namespace ferrowind {

// The preparer's verdict on a fragment that completed a datagram: the
// datagram lies in the chunk's frames, after a PreparedDatagram.
constexpr std::uint8_t PREPARED_DATAGRAM = 6;
// What a prepared datagram's record has no room for.
struct PreparedDatagram {
    std::uint32_t vxlan_id;
    std::uint16_t fragment_count;
    std::uint16_t unused;
};

// pkt_flags of a member of a processor's batch that is a block of
// references, not a packet.
constexpr std::uint16_t PKT_FLAG_RECORD_REFS = 0x8000;

struct RecordRef {
    const PreparedRecord* record;
    const unsigned char* data;  // as the cursor gave it
};

// A block of the pool's class CLASS. Its head links it into the batch as a
// packet would be (queue_next, and queue_prev and batch_count when it is
// the batch's first); frame_owner is the chunk all its records lie in (held
// once per reference), payload_length the references, source_name and
// source_id its packets'. captured_length gives PktBlockSize() the block's
// own size, so that it is freed into its class as a packet would be.
struct RecordRefs {
    static constexpr std::size_t CLASS = 1;
    static constexpr std::size_t CAPACITY =
        (PacketBlockPool::SIZES[CLASS] - sizeof(DSSL_Pkt)) / sizeof(RecordRef);
    DSSL_Pkt head;
    RecordRef refs[CAPACITY];

    static bool is(const DSSL_Pkt* p) { return (p->pkt_flags & PKT_FLAG_RECORD_REFS) != 0; }
    static RecordRefs* of(DSSL_Pkt* p) { return reinterpret_cast<RecordRefs*>(p); }
    // A fresh block's head: a member of no batch yet, without references.
    static void start(void* block, FrameChunk* chunk, const char* source_name, const void* source_id) {
        DSSL_Pkt& head = static_cast<RecordRefs*>(block)->head;
        head.frame = reinterpret_cast<std::uint8_t*>(static_cast<RecordRefs*>(block)->refs);
        head.captured_length = static_cast<std::uint32_t>(PacketBlockPool::SIZES[CLASS] - sizeof(DSSL_Pkt));
        head.batch_count = 0;
        head.queue_next = nullptr;
        head.queue_prev = nullptr;
        head.payload_length = 0;
        head.pkt_flags = PKT_FLAG_RECORD_REFS;
        head.session_hash = 0;
        head.source_name = source_name;
        head.source_id = source_id;
        head.frame_owner = chunk;
    }
};
static_assert(sizeof(RecordRefs) <= PacketBlockPool::SIZES[RecordRefs::CLASS]);
static_assert(RecordRefs::CAPACITY <= UINT16_MAX);

// The frame bytes of prepared record `record` (given as `data` by the
// cursor) and their length.
inline const unsigned char* preparedFrame(const PreparedRecord& record, const unsigned char* data,
                                          std::uint32_t& length) {
    if (record.result == PREPARED_DATAGRAM) {
        length = record.frame_length - static_cast<std::uint32_t>(sizeof(PreparedDatagram));
        return data + sizeof(PreparedDatagram);
    }
    length = record.caplen;
    return data;
}

// The packet of a prepared record (a decoded frame or a datagram) whose
// frame bytes (preparedFrame()) are at `frame`; every field set, the
// links null.
inline void buildPreparedPacket(DSSL_Pkt* packet, const PreparedRecord& record, const unsigned char* data,
                                std::uint8_t* frame, const char* source_name, const void* source_id) {
    std::uint32_t captured = record.caplen;
    packet->vxlan_id = 0;
    packet->fragment_count = 0;
    if (record.result == PREPARED_DATAGRAM) {
        PreparedDatagram datagram;
        std::memcpy(&datagram, data, sizeof datagram);
        packet->vxlan_id = datagram.vxlan_id;
        packet->fragment_count = datagram.fragment_count;
        captured = record.frame_length - static_cast<std::uint32_t>(sizeof datagram);
    }
    const auto at = [frame](std::uint16_t offset) {
        return offset == PreparedRecord::NONE ? nullptr : frame + offset;
    };
    packet->frame = frame;
    packet->capture_time.tv_sec = static_cast<time_t>(record.sec);
    packet->capture_time.tv_usec = static_cast<suseconds_t>(record.usec);
    packet->captured_length = captured;
    packet->wire_length = record.len;
    packet->link_type = record.link_type;
    packet->batch_count = 0;
    packet->eth_hdr = at(record.eth);
    std::memcpy(packet->vlan_ids, record.vlan_ids, sizeof packet->vlan_ids);
    packet->arp_hdr = at(record.arp);
    packet->ip_hdr = at(record.ip);
    packet->tcp_hdr = at(record.tcp);
    packet->udp_hdr = at(record.udp);
    packet->owner_session = nullptr;
    packet->queue_next = nullptr;
    packet->queue_prev = nullptr;
    packet->held_next = nullptr;
    packet->held_prev = nullptr;
    packet->acked_at = timeval{};
    packet->payload_length = record.payload_length;
    packet->pkt_flags = PKT_FLAG_SESSION_HASH;
    packet->session_hash = record.session_hash;
    packet->source_name = source_name;
    packet->source_id = source_id;
    packet->frame_owner = nullptr;
}

}  // namespace ferrowind
