// The packet record every captured frame travels in, the address record, the
// packet direction, header readers and the direction-independent session hash.
//
// Header pointers point into the frame bytes, which carry no alignment
// guarantee; read header fields only through the dssl_get16/dssl_get32
// helpers and the PKT_* readers below, never by casting to a header struct.
#pragma once

#include <sys/time.h>
#include <cstddef>
#include <cstdint>
#include <cstring>

struct CapEnv_;
typedef struct CapEnv_ CapEnv;
struct _TcpSession;
typedef struct _TcpSession TcpSession;
struct ip;
struct ip6_hdr;

typedef unsigned char u_char;

// ---------------------------------------------------------------------------
// Byte-order helpers (network order in, host order out)

inline uint16_t dssl_get16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
inline uint32_t dssl_get32(const uint8_t* p) {
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | static_cast<uint32_t>(p[3]);
}
inline void dssl_put32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

// ---------------------------------------------------------------------------
// Serial-number (RFC 1982) comparison of 32-bit TCP sequence and
// acknowledgement numbers: correct across the wrap at 2^32.

inline bool dssl_seq_lt(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b) < 0; }
inline bool dssl_seq_leq(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b) <= 0; }
inline bool dssl_seq_gt(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b) > 0; }
inline bool dssl_seq_geq(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b) >= 0; }

// ---------------------------------------------------------------------------
// Records

typedef struct ip_addr {
    uint8_t addr[16];  // IPv4 in the first 4 bytes, network order
    uint8_t len;       // 4, 16, or 0 for "no address"
} ip_addr;

typedef enum NM_PacketDir_ {
    NM_DIR_UNKNOWN = 0,
    NM_DIR_CLIENT_TO_SERVER = 1,
    NM_DIR_SERVER_TO_CLIENT = 2
} NM_PacketDir;

#define DSSL_VLAN_SLOTS 5

// pkt_flags bits
#define PKT_FLAG_ACKED_EXACTLY 0x01
#define PKT_FLAG_KEEP_ALIVE 0x02
#define PKT_FLAG_SESSION_HASH 0x04  // session_hash holds DSSLPktSessionHash
// The frame bytes still lie in a buffer shared with other packets, which
// stays as it is only while the packet is processed: whatever keeps the
// packet beyond that takes the bytes into its block first (PktKeepFrame).
#define PKT_FLAG_FRAME_LENT 0x08

// Link fields. A copied record lives on one list at a time, and the list
// that holds it owns queue_next and queue_prev; the lists are, in order:
//  1. a capture thread's batch for one processor (the capture layer):
//     queue_next links the batch's packets oldest to newest; while the batch
//     waits for its processor, its first packet's queue_prev links it to the
//     batch handed over before it and its batch_count holds the batch's size.
//     The processor clears both links before the packet reaches its session.
//  2. a stream's reassembly queue (this library), from StreamProcessPacket
//     until the segment is consumed or dropped;
//  3. the packet cache of a flow (the capture layer, through the cache
//     callback), both links, in capture-time order; handed to the packet
//     writer linked by queue_next.
// The links are shared rather than kept beside the record so that a packet
// costs one block, written once, on its whole way.
typedef struct DSSL_Pkt_ {
    uint8_t* frame;               // link-layer header of the frame
    struct timeval capture_time;  // 0 seconds: not known (wall clock is used)
    uint32_t captured_length;     // bytes available at frame
    uint32_t wire_length;
    uint8_t link_type;  // 1 Ethernet, 113 Linux cooked, 0 BSD loopback
    // List 1 above only: set on the first packet of a batch handed to a
    // processing thread, the packets of the batch (the processor takes the
    // count without walking them).
    uint32_t batch_count;
    uint8_t* eth_hdr;
    uint16_t vlan_ids[DSSL_VLAN_SLOTS];
    uint8_t* arp_hdr;
    uint8_t* ip_hdr;
    uint8_t* tcp_hdr;
    uint8_t* udp_hdr;
    TcpSession* owner_session;
    struct DSSL_Pkt_* queue_next;  // owned by the list that holds the record (above)
    struct DSSL_Pkt_* queue_prev;
    // While held for reassembly: the environment's segments of every session
    // in the order they were held, so that the oldest can be released first.
    struct DSSL_Pkt_* held_next;
    struct DSSL_Pkt_* held_prev;
    struct timeval acked_at;
    uint16_t payload_length;
    uint16_t pkt_flags;
    // The packet's session hash, kept by the thread that spread the packets
    // over the processors so that the session lookup does not compute it again.
    uint32_t session_hash;
    const char* source_name;
    // The capture source that read the packet, whichever file it read it
    // from (null: not told): its sessions idle by that source's clock.
    const void* source_id;
    uint16_t fragment_count;
    uint32_t vxlan_id;
    // Not null while the frame bytes still lie in a buffer shared with other
    // packets (a chunk of a capture file) rather than after the record; the
    // block has room for them, and the processor lends them to the packet
    // (PKT_FLAG_FRAME_LENT) until something keeps it (PktKeepFrame).
    void* frame_owner;
} DSSL_Pkt;

// ---------------------------------------------------------------------------
// TCP flag bits and header readers

#define DSSL_TCP_FIN 0x01
#define DSSL_TCP_SYN 0x02
#define DSSL_TCP_RST 0x04
#define DSSL_TCP_PSH 0x08
#define DSSL_TCP_ACK 0x10
#define DSSL_TCP_URG 0x20

inline uint16_t PKT_TCP_SPORT(const DSSL_Pkt* p) { return dssl_get16(p->tcp_hdr); }
inline uint16_t PKT_TCP_DPORT(const DSSL_Pkt* p) { return dssl_get16(p->tcp_hdr + 2); }
inline uint32_t PKT_TCP_SEQ(const DSSL_Pkt* p) { return dssl_get32(p->tcp_hdr + 4); }
inline uint32_t PKT_TCP_ACK(const DSSL_Pkt* p) { return dssl_get32(p->tcp_hdr + 8); }
inline uint8_t PKT_TCP_FLAGS(const DSSL_Pkt* p) { return p->tcp_hdr[13]; }
inline unsigned PKT_TCP_HDR_LEN(const DSSL_Pkt* p) { return (p->tcp_hdr[12] >> 4) * 4u; }
inline uint8_t* PKT_TCP_PAYLOAD(const DSSL_Pkt* p) { return p->tcp_hdr + PKT_TCP_HDR_LEN(p); }
inline bool PKT_HAS_TCP_FLAG(const DSSL_Pkt* p, uint8_t f) { return (PKT_TCP_FLAGS(p) & f) != 0; }
inline uint16_t PKT_UDP_SPORT(const DSSL_Pkt* p) { return dssl_get16(p->udp_hdr); }
inline uint16_t PKT_UDP_DPORT(const DSSL_Pkt* p) { return dssl_get16(p->udp_hdr + 2); }
inline uint8_t* PKT_UDP_PAYLOAD(const DSSL_Pkt* p) { return p->udp_hdr + 8; }
// ARP operation (1 request, 2 reply)
inline uint16_t PKT_ARP_OP(const DSSL_Pkt* p) { return dssl_get16(p->arp_hdr + 6); }

// ---------------------------------------------------------------------------
// IP and ARP header functions (pointers into a frame)

inline struct ip* IP4HDR(const uint8_t* h) { return reinterpret_cast<struct ip*>(const_cast<uint8_t*>(h)); }
inline struct ip6_hdr* IP6HDR(const uint8_t* h) {
    return reinterpret_cast<struct ip6_hdr*>(const_cast<uint8_t*>(h));
}
inline int IS_IPV4(const uint8_t* h) { return (h[0] >> 4) == 4; }
inline int IS_IPV6(const uint8_t* h) { return (h[0] >> 4) == 6; }
int IP_ADDR_LEN(const uint8_t* h);
int GET_IP_SRC(const uint8_t* h, const uint8_t** out);
int GET_IP_DST(const uint8_t* h, const uint8_t** out);
void GET_IP_SRC_ST(const uint8_t* h, ip_addr* out);
void GET_IP_DST_ST(const uint8_t* h, ip_addr* out);
uint8_t GET_IP_PROTO(const uint8_t* h);
void GET_ARP_IP_SRC_ST(const uint8_t* arp, ip_addr* out);
void GET_ARP_IP_DST_ST(const uint8_t* arp, ip_addr* out);
// Payload of an IP packet without TCP or UDP header (IPv4: after the options;
// any other version: 40 bytes).
uint8_t* PKT_IP_PAYLOAD(const DSSL_Pkt* p);

inline int ADDR_IS_IPV4(const ip_addr* a) { return a->len == 4; }
inline int ADDR_IS_IPV6(const ip_addr* a) { return a->len == 16; }
int ADDR_CMP_ST(const ip_addr* a, const ip_addr* b);
inline int ADDR_CMP(const void* a, const void* b, size_t n) { return std::memcmp(a, b, n); }
inline void ADDR_CPY_ST(ip_addr* dst, const ip_addr* src) { *dst = *src; }
inline void ADDR_SET(ip_addr* a, uint8_t v) { std::memset(a->addr, v, sizeof(a->addr)); }
int ADDR_XOR_ST(ip_addr* a, const ip_addr* b);
int ADDR_OR_ST(ip_addr* a, const ip_addr* b);

// The buffer must hold at least 40 bytes (48 for AddressToString).
const char* IpAddressToString(const ip_addr* a, char* buf);
const char* AddressToString(const ip_addr* a, uint16_t port, char* buf);

// ---------------------------------------------------------------------------
// Packet functions

// Every field zero or null, as DSSL_Pkt{} gives, by plain stores: the
// compiler turns the aggregate's zeroing into a `rep stos`, whose start-up
// cost is most of a frame decode on a reading thread.
inline void PktReset(DSSL_Pkt* p) {
    p->frame = nullptr;
    p->capture_time = timeval{};
    p->captured_length = 0;
    p->wire_length = 0;
    p->link_type = 0;
    p->batch_count = 0;
    p->eth_hdr = nullptr;
    for (uint16_t& id : p->vlan_ids) id = 0;
    p->arp_hdr = nullptr;
    p->ip_hdr = nullptr;
    p->tcp_hdr = nullptr;
    p->udp_hdr = nullptr;
    p->owner_session = nullptr;
    p->queue_next = nullptr;
    p->queue_prev = nullptr;
    p->held_next = nullptr;
    p->held_prev = nullptr;
    p->acked_at = timeval{};
    p->payload_length = 0;
    p->pkt_flags = 0;
    p->session_hash = 0;
    p->source_name = nullptr;
    p->source_id = nullptr;
    p->fragment_count = 0;
    p->vxlan_id = 0;
    p->frame_owner = nullptr;
}
// Inline: the reassembly asks both several times for every packet.
inline uint32_t PktNextTcpSeqExpected(const DSSL_Pkt* p) {
    uint32_t next = PKT_TCP_SEQ(p) + p->payload_length;
    if (PKT_HAS_TCP_FLAG(p, DSSL_TCP_SYN | DSSL_TCP_FIN) || (p->pkt_flags & PKT_FLAG_KEEP_ALIVE)) ++next;
    return next;
}
inline int PktCompareTimes(const DSSL_Pkt* a, const DSSL_Pkt* b) {
    if (a->capture_time.tv_sec > b->capture_time.tv_sec) return 1;
    if (a->capture_time.tv_sec < b->capture_time.tv_sec) return -1;
    return static_cast<int32_t>(a->capture_time.tv_usec - b->capture_time.tv_usec);
}
// Size of the block that holds a copy of p: the record plus its frame bytes.
inline size_t PktBlockSize(const DSSL_Pkt* p) { return sizeof(DSSL_Pkt) + p->captured_length; }
void PktCopy(DSSL_Pkt* dst, const DSSL_Pkt* src);
// The record only: `dst` (a block of PktBlockSize(src) bytes) keeps pointing
// at src's frame bytes, which `frame_owner` holds.
void PktCopyRecord(DSSL_Pkt* dst, const DSSL_Pkt* src, void* frame_owner);
// A packet kept beyond its processing: a lent frame (PKT_FLAG_FRAME_LENT)
// moves into the packet's block, after the record, and the headers with it.
void PktKeepFrame(DSSL_Pkt* p);
// As PktCopy(block, src), but the record is written to `record` (kept by the
// caller until PktStreamRecord puts it into `block`); the frame bytes go
// after the block's record at once.
void PktCopyFor(DSSL_Pkt* record, const DSSL_Pkt* src, DSSL_Pkt* block);
// Writes a finished record into its block past the cache: the block's lines
// were last written by the core that freed it, and plain stores would wait
// to take each line from there. The record is seen by other threads only
// after PktStreamFence() and a release of the block.
void PktStreamRecord(DSSL_Pkt* block, const DSSL_Pkt* record);
void PktStreamFence();
// Null when the allocation fails.
DSSL_Pkt* PktClone(const DSSL_Pkt* src, CapEnv* env);
int PktCloneChunk(const DSSL_Pkt* src, int tail_len, DSSL_Pkt** out, CapEnv* env);
int PktCache(DSSL_Pkt* p, CapEnv* env);
void PktFree(DSSL_Pkt* p, CapEnv* env);
void doPktFree(DSSL_Pkt* p, CapEnv* env);

// ---------------------------------------------------------------------------
// Hashes (32-bit FNV-1)

#define DSSL_FNV1_32_INIT 0x811C9DC5u

uint32_t fnv_32_buf(const void* buf, size_t len, uint32_t hval);
uint32_t DSSLIpAddrHash(const ip_addr* a, int count, uint32_t start);
uint32_t DSSLIpAddrHashCombine(const ip_addr* a, uint16_t port, uint32_t start);
uint32_t DSSLVlanIdHashCombine(const uint16_t* vlan_ids, uint32_t start);
uint32_t DSSLTcpSessionHash(const ip_addr* a1, uint16_t port1, const ip_addr* a2, uint16_t port2,
                            const uint16_t* vlan_ids);
uint32_t DSSLIPSessionHash(const ip_addr* a1, uint16_t port1, const ip_addr* a2, uint16_t port2,
                           const uint8_t extra[2]);
// The hash of the packet's endpoints (and VLANs), the same in both directions;
// the kept one when PKT_FLAG_SESSION_HASH is set.
uint32_t DSSLPktSessionHash(const DSSL_Pkt* p);
// Computes the hash and keeps it in the packet (and its copies).
uint32_t DSSLPktKeepSessionHash(DSSL_Pkt* p);
