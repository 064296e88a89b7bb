// The hash table of sessions of one capture environment, with idle time-outs
// and the table-wide reassembly figures.
#pragma once

#include "dssl/session.h"

#include <atomic>

// The table walks its sessions in the order of bucket_count buckets (hash
// modulo bucket_count, then the order they came in), whatever its size: the
// order sessions are ended and their events sent in does not depend on how
// far it grew. It holds slot_count slots, each for a run of neighbouring
// buckets, its chain in bucket order; it starts small and grows with the
// sessions it holds up to a slot per bucket, so that a thread's first
// sessions make a few pages present, not megabytes.
struct SessionTable_ {
    TcpSession** buckets;  // slot_count slots
    // The slots before the last growth, kept until the next one: a thread
    // that took a packet's slot ahead (SessionTableBucketOf) may read it
    // after the packet before made the table grow.
    TcpSession** retired_buckets;
    uint32_t bucket_count;
    uint32_t slot_count;
    // bucket_count a power of two: a hash's bucket is its low bits and its
    // slot that bucket shifted right by slot_shift.
    bool buckets_pow2;
    uint8_t slot_shift;
    // In a walk over the table: it does not grow under it.
    bool walking;
    int32_t session_count;
    uint32_t cleanup_limit;
    CapEnv* env;
    uint64_t tcp_timeout;
    uint64_t udp_timeout;
    uint64_t ip_timeout;
    uint64_t arp_timeout;
    uint32_t cleanup_offset;
    int64_t next_cleanup_time;
    // The bucket where a clean-up pass cut short by cleanup_limit goes on.
    uint32_t cleanup_cursor;
    // A bit per slot, set when a session enters it and cleared once it is
    // seen empty: the walks over the table (clean-up passes, iteration,
    // removing all) skip 64 slots at a time.
    uint64_t* used_bits;
    int32_t queued_packets;
    uint64_t queued_bytes;
    int32_t max_sessions;
    int32_t max_queued_packets;
    // Bytes of held segments at most (0: no bound): out-of-order segments of
    // many sessions with holes are small in count but not in memory. A
    // segment that would pass it first releases the oldest segments held, of
    // whichever session, so that a flood of sessions with holes cannot end
    // the sessions that come after it; a session that loses a segment so
    // meets a gap there. A session whose segment would pass the packet bound
    // (or the byte bound alone) ends with
    // DSSL_E_TCP_GLOBAL_REASSEMBLY_QUEUE_LIMIT, releasing what it held.
    uint64_t max_queued_bytes;
    // Sessions ended so by either bound.
    uint64_t reassembly_limit_drops;
    // Held segments released to keep within max_queued_bytes.
    uint64_t reassembly_released_segments;
    // Every held segment of the table, oldest first (DSSL_Pkt::held_next).
    DSSL_Pkt* held_oldest;
    DSSL_Pkt* held_newest;
    // Live sessions per route group (DSSLRouteGroup of their hash), or null:
    // written by the table's thread only, read by a dispatcher that moves
    // groups without sessions to another table's thread.
    std::atomic<uint8_t>* group_live;
};

typedef struct SessionTableIterator_ {
    int64_t bucket_index;
    TcpSession* current;
} SessionTableIterator;

// Held bytes per table unless the owner sets another bound.
#define DSSL_DEFAULT_MAX_QUEUED_BYTES (64ULL * 1024 * 1024)

// Null when memory runs out.
SessionTable* CreateSessionTable(uint32_t bucket_count, uint64_t tcp_timeout, uint64_t udp_timeout,
                                 uint64_t ip_timeout, uint64_t arp_timeout);
void DestroySessionTable(SessionTable* tbl);
int SessionTableInitIterator(SessionTableIterator* it);
TcpSession* SessionTableGetNextSession(SessionTable* tbl, SessionTableIterator* it);

TcpSession* SessionTableFindSession(SessionTable* tbl, DSSL_Pkt* pkt);
// The same, and the packet's direction in the session found (NM_DIR_UNKNOWN
// when none is found or the choice among several left it unknown).
TcpSession* SessionTableFindSessionAndDirection(SessionTable* tbl, DSSL_Pkt* pkt, NM_PacketDir* dir);
TcpSession* SessionTableCreateSession(SessionTable* tbl, DSSL_Pkt* pkt, int type);
void SessionTableDestroySession(SessionTable* tbl, TcpSession* s);
void SessionTableRemoveAll(SessionTable* tbl);
void SessionTableCleanup(SessionTable* tbl, int64_t now);
void SessionTableFreeSession(SessionTable* tbl, TcpSession* s);
uint32_t SessionTableHashSession(const TcpSession* s);

// Route groups: a session hash, mixed, picks one of DSSL_ROUTE_GROUPS groups
// by its low bits, and a dispatcher places whole groups on processing threads.
#define DSSL_ROUTE_GROUPS 65536u

// The session hash's low bits depend only on the low bits of each address
// byte: mixed first, or sessions of neighbouring hosts share a group.
inline uint32_t DSSLRouteSpread(uint32_t hash) {
    hash ^= hash >> 16;
    hash *= 0x45d9f3bU;
    hash ^= hash >> 16;
    hash *= 0x45d9f3bU;
    hash ^= hash >> 16;
    return hash;
}

inline uint32_t DSSLRouteGroup(uint32_t hash) { return DSSLRouteSpread(hash) & (DSSL_ROUTE_GROUPS - 1); }

// A count that reached this stays there: its group never looks empty again.
// A byte a group keeps each thread's counts to 64 KiB, mostly in its cache.
#define DSSL_ROUTE_GROUP_STUCK 255u

// From now on the empty table counts its live sessions per route group in
// `live` (DSSL_ROUTE_GROUPS counters, kept by the caller, null to stop): each
// is raised before a session's first packet is handled and lowered (release)
// once its session is freed, its flow's end handled.
void SessionTableCountGroups(SessionTable* tbl, std::atomic<uint8_t>* live);

// The bucket of a session hash: its place in the table's order.
inline uint32_t SessionTableBucketIndex(const SessionTable* tbl, uint32_t hash) {
    return tbl->buckets_pow2 ? hash & (tbl->bucket_count - 1) : hash % tbl->bucket_count;
}

// The slot that holds a bucket.
inline uint32_t SessionTableSlotOfBucket(const SessionTable* tbl, uint32_t bucket) {
    return tbl->buckets_pow2 ? bucket >> tbl->slot_shift
                             : static_cast<uint32_t>(uint64_t{bucket} * tbl->slot_count / tbl->bucket_count);
}

// The slot of a session hash.
inline uint32_t SessionTableSlotIndex(const SessionTable* tbl, uint32_t hash) {
    return SessionTableSlotOfBucket(tbl, SessionTableBucketIndex(tbl, hash));
}

// False when the slot holds no session; true when it may hold one. Only
// such a slot is read.
inline bool SessionTableSlotUsed(const SessionTable* tbl, uint32_t slot) {
    return (tbl->used_bits[slot / 64] >> (slot % 64)) & 1;
}

// For a thread that fetches ahead the sessions of the packets it will handle:
// the slot a packet with a kept session hash is looked up in, or null (also
// when that slot holds no session).
inline TcpSession* const* SessionTableBucketOf(const SessionTable* tbl, const DSSL_Pkt* p) {
    if (!(p->pkt_flags & PKT_FLAG_SESSION_HASH)) return nullptr;
    const uint32_t slot = SessionTableSlotIndex(tbl, p->session_hash);
    return SessionTableSlotUsed(tbl, slot) ? &tbl->buckets[slot] : nullptr;
}
