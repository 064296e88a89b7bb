#include "dssl/capenv.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {

int64_t table_packet_second(const DSSL_Pkt* p) {
    return p->capture_time.tv_sec ? static_cast<int64_t>(p->capture_time.tv_sec)
                                  : static_cast<int64_t>(time(nullptr));
}

// The packet's direction in s, NM_DIR_UNKNOWN when it is not s's.
NM_PacketDir tcp_match(TcpSession* s, const DSSL_Pkt* p) {
    NM_PacketDir dir = SessionGetPacketDirection(s, p);
    if (dir == NM_DIR_UNKNOWN) return dir;
    if (PKT_HAS_TCP_FLAG(p, DSSL_TCP_SYN)) {
        const TcpStream* st = dir == NM_DIR_CLIENT_TO_SERVER ? &s->client_stream : &s->server_stream;
        if ((st->state_flags & STREAM_SYN_SEEN) && st->initial_seq != PKT_TCP_SEQ(p)) return NM_DIR_UNKNOWN;
    }
    return dir;
}

const TcpStream* sending_stream(const TcpSession* s, const DSSL_Pkt* p) {
    return SessionGetPacketDirection(s, p) == NM_DIR_CLIENT_TO_SERVER ? &s->client_stream : &s->server_stream;
}

// Picks among sessions of one address and port pair (a port reused after a SYN
// with a new initial sequence number) by where the packet's sequence number fits.
TcpSession* find_by_sequence(TcpSession** cand, int n, const DSSL_Pkt* p) {
    uint32_t s = PKT_TCP_SEQ(p);
    for (int i = 0; i < n; ++i) {
        const TcpStream* st = sending_stream(cand[i], p);
        if (st->next_seq == s) return cand[i];
        if (st->queue_tail && PktNextTcpSeqExpected(st->queue_tail) == s) return cand[i];
    }
    TcpSession* answer = cand[0];
    uint32_t answer_dist = 0;
    for (int i = 0; i < n; ++i) {
        const TcpStream* st = sending_stream(cand[i], p);
        uint32_t hi = st->queue_tail ? PktNextTcpSeqExpected(st->queue_tail) : st->next_seq;
        uint32_t lo = st->initial_seq;
        uint32_t dist = 0;
        // Window [lo, hi] in serial-number terms: also right across the wrap.
        if (s - lo <= hi - lo) return cand[i];
        if (lo != 0 && dssl_seq_gt(s, hi)) dist = s - hi;
        if (i == 0) {
            answer_dist = dist;
        } else if (dist != 0 && answer_dist != 0 && dist < answer_dist) {
            answer = cand[i];
            answer_dist = dist;
        }
    }
    return answer;
}

void mark_used(SessionTable* tbl, uint32_t slot) { tbl->used_bits[slot / 64] |= uint64_t{1} << (slot % 64); }

void mark_empty(SessionTable* tbl, uint32_t slot) {
    tbl->used_bits[slot / 64] &= ~(uint64_t{1} << (slot % 64));
}

// The first slot from `from` on that may hold a session; slot_count when none.
uint32_t next_used(const SessionTable* tbl, uint32_t from) {
    if (from >= tbl->slot_count) return tbl->slot_count;
    uint32_t word = from / 64;
    uint64_t bits = tbl->used_bits[word] & (~uint64_t{0} << (from % 64));
    const uint32_t words = (tbl->slot_count + 63) / 64;
    while (bits == 0) {
        if (++word == words) return tbl->slot_count;
        bits = tbl->used_bits[word];
    }
    const uint32_t slot = word * 64 + static_cast<uint32_t>(__builtin_ctzll(bits));
    return slot < tbl->slot_count ? slot : tbl->slot_count;
}

uint32_t bucket_of(const SessionTable* tbl, const TcpSession* s) {
    return SessionTableBucketIndex(tbl, s->table_hash);
}

// The first session of `bucket` in its slot's chain, or null.
TcpSession* bucket_head(const SessionTable* tbl, uint32_t bucket) {
    const uint32_t slot = SessionTableSlotOfBucket(tbl, bucket);
    if (!SessionTableSlotUsed(tbl, slot)) return nullptr;
    TcpSession* s = tbl->buckets[slot];
    while (s && bucket_of(tbl, s) < bucket) s = s->bucket_next;
    return s && bucket_of(tbl, s) == bucket ? s : nullptr;
}

// The session after s in its bucket, or null.
TcpSession* bucket_next(const SessionTable* tbl, const TcpSession* s, uint32_t bucket) {
    TcpSession* n = s->bucket_next;
    return n && bucket_of(tbl, n) == bucket ? n : nullptr;
}

// A table starts with this many slots (4 KiB) and doubles them while it
// holds a quarter as many sessions: a lookup then seldom reads a session of
// another bucket before its own.
constexpr uint32_t kFirstSlots = 512;

bool allocate_slots(SessionTable* tbl, uint32_t slots) {
    // The bits are read before they are written: cleared by writing, or a
    // page of them read first maps the shared zero page, and the write that
    // follows replaces it with a flush of every core's address translations,
    // an interrupt to each processor thread. The slots are written first.
    const std::size_t words = (slots + 63) / 64;
    auto* buckets = static_cast<TcpSession**>(std::calloc(slots, sizeof(TcpSession*)));
    auto* bits = static_cast<uint64_t*>(std::malloc(words * sizeof(uint64_t)));
    if (!buckets || !bits) {
        std::free(buckets);
        std::free(bits);
        return false;
    }
    // Kept apart, or the compiler makes the two one calloc, which writes
    // nothing on fresh pages.
    asm volatile("" : : "r"(bits) : "memory");
    std::memset(bits, 0, words * sizeof(uint64_t));
    tbl->buckets = buckets;
    tbl->used_bits = bits;
    tbl->slot_count = slots;
    if (tbl->buckets_pow2)
        tbl->slot_shift = static_cast<uint8_t>(__builtin_ctz(tbl->bucket_count) - __builtin_ctz(slots));
    return true;
}

// Twice the slots, each chain split in order. Without memory the table
// stays as it is, its chains longer.
void grow(SessionTable* tbl) {
    TcpSession** old = tbl->buckets;
    uint64_t* old_bits = tbl->used_bits;
    const uint32_t old_slots = tbl->slot_count;
    const auto slots = static_cast<uint32_t>(std::min<uint64_t>(uint64_t{old_slots} * 2, tbl->bucket_count));
    if (!allocate_slots(tbl, slots)) return;
    // The old chains one after the other hold the sessions in bucket order,
    // and a later bucket never has an earlier slot: each session goes to
    // the tail of its new slot's chain.
    uint32_t tail_slot = slots;
    TcpSession** tail = nullptr;
    for (uint32_t i = 0; i < old_slots; ++i) {
        if (!((old_bits[i / 64] >> (i % 64)) & 1)) continue;
        for (TcpSession* s = old[i]; s;) {
            TcpSession* next = s->bucket_next;
            s->bucket_next = nullptr;
            const uint32_t slot = SessionTableSlotOfBucket(tbl, bucket_of(tbl, s));
            if (slot != tail_slot) {
                tail_slot = slot;
                tail = &tbl->buckets[slot];
                mark_used(tbl, slot);
            }
            *tail = s;
            tail = &s->bucket_next;
            s = next;
        }
    }
    std::free(tbl->retired_buckets);
    tbl->retired_buckets = old;
    std::free(old_bits);
}

void group_entered(SessionTable* tbl, uint32_t hash) {
    if (tbl->group_live == nullptr) return;
    std::atomic<uint8_t>& n = tbl->group_live[DSSLRouteGroup(hash)];
    const uint8_t was = n.load(std::memory_order_relaxed);
    if (was != DSSL_ROUTE_GROUP_STUCK) n.store(static_cast<uint8_t>(was + 1), std::memory_order_relaxed);
}

// After the session's end was handled: a dispatcher that sees the group
// empty may send the group's next packets to another thread.
void group_left(SessionTable* tbl, uint32_t hash) {
    if (tbl->group_live == nullptr) return;
    std::atomic<uint8_t>& n = tbl->group_live[DSSLRouteGroup(hash)];
    const uint8_t was = n.load(std::memory_order_relaxed);
    if (was != DSSL_ROUTE_GROUP_STUCK) n.store(static_cast<uint8_t>(was - 1), std::memory_order_release);
}

// Frees a session taken out of the table, then counts it gone.
void free_unlinked(SessionTable* tbl, TcpSession* s) {
    const uint32_t hash = s->table_hash;
    // The group's count is seldom in this core's cache: fetched while the
    // session's end is handled.
    if (tbl->group_live) __builtin_prefetch(&tbl->group_live[DSSLRouteGroup(hash)], 1);
    SessionTableFreeSession(tbl, s);
    group_left(tbl, hash);
}

void unlink_session(SessionTable* tbl, TcpSession** link, TcpSession* s) {
    *link = s->bucket_next;
    s->bucket_next = nullptr;
    --tbl->session_count;
}

}  // namespace

uint32_t SessionTableHashSession(const TcpSession* s) {
    return DSSLTcpSessionHash(&s->client_stream.endpoint, s->client_stream.port, &s->server_stream.endpoint,
                              s->server_stream.port, s->vlan_ids);
}

SessionTable* CreateSessionTable(uint32_t bucket_count, uint64_t tcp_timeout, uint64_t udp_timeout,
                                 uint64_t ip_timeout, uint64_t arp_timeout) {
    if (bucket_count == 0) bucket_count = 1;
    SessionTable* tbl = static_cast<SessionTable*>(std::calloc(1, sizeof(SessionTable)));
    if (!tbl) return nullptr;
    tbl->bucket_count = bucket_count;
    tbl->buckets_pow2 = (bucket_count & (bucket_count - 1)) == 0;
    // Slots are read only where their bit is set, so that a page of them is
    // first written, not read (see allocate_slots).
    if (!allocate_slots(tbl, std::min(bucket_count, kFirstSlots))) {
        std::free(tbl);
        return nullptr;
    }
    tbl->max_queued_bytes = DSSL_DEFAULT_MAX_QUEUED_BYTES;
    tbl->tcp_timeout = tcp_timeout;
    tbl->udp_timeout = udp_timeout;
    tbl->ip_timeout = ip_timeout;
    tbl->arp_timeout = arp_timeout;
    return tbl;
}

void DestroySessionTable(SessionTable* tbl) {
    if (!tbl) return;
    SessionTableRemoveAll(tbl);
    std::free(tbl->retired_buckets);
    std::free(tbl->buckets);
    std::free(tbl->used_bits);
    std::free(tbl);
}

void SessionTableCountGroups(SessionTable* tbl, std::atomic<uint8_t>* live) { tbl->group_live = live; }

int SessionTableInitIterator(SessionTableIterator* it) {
    if (!it) return DSSL_E_INVALID_PARAMETER;
    it->bucket_index = -1;
    it->current = nullptr;
    return 0;
}

TcpSession* SessionTableGetNextSession(SessionTable* tbl, SessionTableIterator* it) {
    int64_t start;
    if (it->bucket_index < 0) {
        start = 0;
    } else {
        if (it->current && it->current->bucket_next) {
            it->current = it->current->bucket_next;
            return it->current;
        }
        start = it->bucket_index + 1;
    }
    for (uint32_t i = next_used(tbl, static_cast<uint32_t>(std::min<int64_t>(start, tbl->slot_count)));
         i < tbl->slot_count; i = next_used(tbl, i + 1)) {
        if (tbl->buckets[i]) {
            it->bucket_index = i;
            it->current = tbl->buckets[i];
            return it->current;
        }
    }
    it->bucket_index = tbl->slot_count;
    it->current = nullptr;
    return nullptr;
}

TcpSession* SessionTableFindSession(SessionTable* tbl, DSSL_Pkt* p) {
    NM_PacketDir dir;
    return SessionTableFindSessionAndDirection(tbl, p, &dir);
}

TcpSession* SessionTableFindSessionAndDirection(SessionTable* tbl, DSSL_Pkt* p, NM_PacketDir* found_dir) {
    *found_dir = NM_DIR_UNKNOWN;
    if (!p->ip_hdr && !p->arp_hdr) return nullptr;
    const uint32_t bucket = SessionTableBucketIndex(tbl, DSSLPktSessionHash(p));
    TcpSession* s = bucket_head(tbl, bucket);
    if (p->arp_hdr) {
        uint16_t op = PKT_ARP_OP(p);
        for (; s; s = bucket_next(tbl, s, bucket)) {
            NM_PacketDir d = SessionGetPacketDirection(s, p);
            if ((d == NM_DIR_CLIENT_TO_SERVER && op == 1) || (d == NM_DIR_SERVER_TO_CLIENT && op == 2)) {
                *found_dir = d;
                return s;
            }
        }
        return nullptr;
    }
    if (p->tcp_hdr) {
        TcpSession* cand[16];
        int n = 0;
        TcpSession* first = nullptr;
        NM_PacketDir first_dir = NM_DIR_UNKNOWN;
        int total = 0;
        for (; s; s = bucket_next(tbl, s, bucket)) {
            const NM_PacketDir d = tcp_match(s, p);
            if (d == NM_DIR_UNKNOWN) continue;
            if (!first) {
                first = s;
                first_dir = d;
            }
            if (n < 16) cand[n++] = s;
            ++total;
        }
        if (total == 0) return nullptr;
        if (total == 1) {
            *found_dir = first_dir;
            return first;
        }
        return find_by_sequence(cand, n, p);
    }
    if (p->udp_hdr) {
        for (; s; s = bucket_next(tbl, s, bucket)) {
            const NM_PacketDir d = SessionGetPacketDirection(s, p);
            if (d != NM_DIR_UNKNOWN) {
                *found_dir = d;
                return s;
            }
        }
        return nullptr;
    }
    uint8_t proto = GET_IP_PROTO(p->ip_hdr);
    for (; s; s = bucket_next(tbl, s, bucket)) {
        if (s->ip_protocol != proto) continue;
        const NM_PacketDir d = SessionGetPacketDirection(s, p);
        if (d != NM_DIR_UNKNOWN) {
            *found_dir = d;
            return s;
        }
    }
    return nullptr;
}

TcpSession* SessionTableCreateSession(SessionTable* tbl, DSSL_Pkt* p, int type) {
    if (type == SESSION_TYPE_NONE) return nullptr;
    // The group's count and the slot are seldom in this core's cache:
    // fetched while the session is made.
    if (p->pkt_flags & PKT_FLAG_SESSION_HASH) {
        if (tbl->group_live) __builtin_prefetch(&tbl->group_live[DSSLRouteGroup(p->session_hash)], 1);
        __builtin_prefetch(&tbl->buckets[SessionTableSlotIndex(tbl, p->session_hash)], 1);
    }
    int64_t now = table_packet_second(p);
    if (tbl->next_cleanup_time == 0) tbl->next_cleanup_time = now + tbl->cleanup_offset + 10;
    if (tbl->cleanup_limit == 0 && now >= tbl->next_cleanup_time) SessionTableCleanup(tbl, now);

    CapEnv* env = tbl->env;
    if (tbl->max_sessions >= 1 && tbl->session_count >= tbl->max_sessions) {
        if (env && env->session_callback) env->session_callback(env, nullptr, SESSION_EVENT_TABLE_FULL);
        return nullptr;
    }
    TcpSession* s = static_cast<TcpSession*>(std::malloc(sizeof(TcpSession)));
    if (!s) return nullptr;
    if (SessionInit(env, s, p, type) != 0) {
        std::free(s);
        return nullptr;
    }
    s->table_hash = SessionTableHashSession(s);
    group_entered(tbl, s->table_hash);
    s->last_packet_time = p->capture_time;
    s->source_clock = env ? env->packet_clock : nullptr;
    if (s->type != SESSION_TYPE_NONE && env && env->session_callback)
        env->session_callback(env, s, SESSION_EVENT_NEW);

    if (tbl->session_count >= static_cast<int32_t>(tbl->slot_count / 4) &&
        tbl->slot_count < tbl->bucket_count && !tbl->walking)
        grow(tbl);
    // After the sessions of the buckets before it and of its own bucket.
    const uint32_t bucket = bucket_of(tbl, s);
    const uint32_t slot = SessionTableSlotOfBucket(tbl, bucket);
    s->bucket_next = nullptr;
    TcpSession** link = &tbl->buckets[slot];
    if (SessionTableSlotUsed(tbl, slot))
        while (*link && bucket_of(tbl, *link) <= bucket) link = &(*link)->bucket_next;
    s->bucket_next = *link;
    *link = s;
    mark_used(tbl, slot);
    ++tbl->session_count;
    return s;
}

void SessionTableFreeSession(SessionTable* tbl, TcpSession* s) {
    CapEnv* env = tbl->env;
    if (env && env->session_callback) env->session_callback(env, s, SESSION_EVENT_CLOSED);
    SessionFree(s);
}

void SessionTableDestroySession(SessionTable* tbl, TcpSession* s) {
    const uint32_t slot = SessionTableSlotIndex(tbl, s->table_hash);
    TcpSession** link = &tbl->buckets[slot];
    while (*link && *link != s) link = &(*link)->bucket_next;
    if (!*link) return;
    unlink_session(tbl, link, s);
    if (!tbl->buckets[slot]) mark_empty(tbl, slot);
    free_unlinked(tbl, s);
}

void SessionTableRemoveAll(SessionTable* tbl) {
    // Walks only the slots marked used and stops after the last session.
    tbl->walking = true;
    for (uint32_t i = next_used(tbl, 0); i < tbl->slot_count && tbl->session_count > 0;
         i = next_used(tbl, i + 1)) {
        mark_empty(tbl, i);
        TcpSession* s = tbl->buckets[i];
        if (!s) continue;
        tbl->buckets[i] = nullptr;
        while (s) {
            TcpSession* next = s->bucket_next;
            --tbl->session_count;
            SessionFlushPacketQueue(s);
            free_unlinked(tbl, s);
            s = next;
        }
    }
    tbl->session_count = 0;
    tbl->walking = false;
}

static uint64_t idle_limit(const SessionTable* tbl, const TcpSession* s) {
    int type = s->type;
    // A given-up session idles out like the connection it still counts.
    if (type == SESSION_TYPE_NONE && s->ip_protocol == 6) type = SESSION_TYPE_TCP;
    if (type == SESSION_TYPE_NONE && s->ip_protocol == 17) type = SESSION_TYPE_UDP;
    switch (type) {
        case SESSION_TYPE_UDP:
            return tbl->udp_timeout;
        case SESSION_TYPE_ARP:
            return tbl->arp_timeout;
        case SESSION_TYPE_TCP:
        case SESSION_TYPE_SSL:
        case SESSION_TYPE_TCP_UNDECIDED:
            if ((s->client_stream.state_flags & STREAM_FIN_SEEN) &&
                (s->server_stream.state_flags & STREAM_FIN_SEEN))
                return 5;
            return tbl->tcp_timeout;
        default:
            return tbl->ip_timeout;
    }
}

void SessionTableCleanup(SessionTable* tbl, int64_t now) {
    if (tbl->bucket_count == 0 || tbl->session_count == 0) {
        tbl->cleanup_cursor = 0;
        return;
    }
    uint32_t removed = 0;
    bool limited = false;
    // A pass cut short goes on at the bucket where it stopped: starting over
    // would walk the whole table again for every few hundred sessions ended.
    const uint32_t from = tbl->cleanup_cursor < tbl->bucket_count ? tbl->cleanup_cursor : 0;
    uint32_t stopped_at = 0;
    tbl->walking = true;
    for (uint32_t i = next_used(tbl, SessionTableSlotOfBucket(tbl, from)); i < tbl->slot_count && !limited;
         i = next_used(tbl, i + 1)) {
        if (tbl->session_count == 0) break;
        TcpSession** link = &tbl->buckets[i];
        while (*link) {
            TcpSession* s = *link;
            const uint32_t bucket = bucket_of(tbl, s);
            if (bucket < from) {
                link = &s->bucket_next;
                continue;
            }
            if (tbl->cleanup_limit && removed >= tbl->cleanup_limit) {
                limited = true;
                stopped_at = bucket;
                break;
            }
            if (s->last_activity == 0) {
                link = &s->bucket_next;
                continue;
            }
            // Judged by its own source's time: another source's packets
            // say nothing about how long this one has been quiet.
            const int64_t session_now = s->source_clock && *s->source_clock ? *s->source_clock : now;
            int64_t idle = session_now - s->last_activity;
            if (idle > 0 && static_cast<uint64_t>(idle) > idle_limit(tbl, s)) {
                unlink_session(tbl, link, s);
                SessionFlushPacketQueue(s);
                free_unlinked(tbl, s);
                ++removed;
                continue;
            }
            int r = SessionCleanMissingPackets(s, session_now);
            if (r < 0) {
                unlink_session(tbl, link, s);
                free_unlinked(tbl, s);
                ++removed;
            } else if (s->closing) {
                unlink_session(tbl, link, s);
                if (r == 0) SessionFlushPacketQueue(s);
                free_unlinked(tbl, s);
                ++removed;
            } else {
                link = &s->bucket_next;
            }
        }
        if (!tbl->buckets[i]) mark_empty(tbl, i);
    }
    tbl->walking = false;
    if (limited) {
        tbl->cleanup_cursor = stopped_at;
        return;
    }
    tbl->cleanup_cursor = 0;
    if (tbl->cleanup_limit == 0 || removed < tbl->cleanup_limit) tbl->next_cleanup_time = now + 10;
}
