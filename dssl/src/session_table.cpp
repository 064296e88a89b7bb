#include "dssl/capenv.h"

#include <sys/mman.h>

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

void mark_used(SessionTable* tbl, uint32_t bucket) {
    tbl->used_bits[bucket / 64] |= uint64_t{1} << (bucket % 64);
}

void mark_empty(SessionTable* tbl, uint32_t bucket) {
    tbl->used_bits[bucket / 64] &= ~(uint64_t{1} << (bucket % 64));
}

// The first bucket from `from` on that may hold a session; bucket_count when none.
uint32_t next_used(const SessionTable* tbl, uint32_t from) {
    if (from >= tbl->bucket_count) return tbl->bucket_count;
    uint32_t word = from / 64;
    uint64_t bits = tbl->used_bits[word] & (~uint64_t{0} << (from % 64));
    const uint32_t words = (tbl->bucket_count + 63) / 64;
    while (bits == 0) {
        if (++word == words) return tbl->bucket_count;
        bits = tbl->used_bits[word];
    }
    const uint32_t bucket = word * 64 + static_cast<uint32_t>(__builtin_ctzll(bits));
    return bucket < tbl->bucket_count ? bucket : tbl->bucket_count;
}

constexpr std::size_t kLargePage = std::size_t{2} << 20;

// A table of whole large pages goes on them: a run's sessions fall all over
// it, so that a few thousand of them write every small page (512 faults for
// a processor's 2 MiB table, on its own thread) and lookups miss the TLB.
// Other sizes, or a failed mapping, take calloc's zeroed memory.
TcpSession** allocate_buckets(uint32_t count, std::size_t* mapped) {
    const std::size_t bytes = std::size_t{count} * sizeof(TcpSession*);
    *mapped = 0;
    if (bytes % kLargePage == 0) {
        void* area = ::mmap(nullptr, bytes + kLargePage, PROT_READ | PROT_WRITE,
                            MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (area != MAP_FAILED) {
            const auto start = reinterpret_cast<std::uintptr_t>(area);
            const std::uintptr_t aligned = (start + kLargePage - 1) & ~(kLargePage - 1);
            if (aligned != start) ::munmap(area, aligned - start);
            const std::size_t tail = start + kLargePage - aligned;
            if (tail != 0) ::munmap(reinterpret_cast<void*>(aligned + bytes), tail);
            auto* buckets = reinterpret_cast<TcpSession**>(aligned);
            (void)::madvise(buckets, bytes, MADV_HUGEPAGE);
            *mapped = bytes;
            return buckets;
        }
    }
    return static_cast<TcpSession**>(std::calloc(count, sizeof(TcpSession*)));
}

void free_buckets(TcpSession** buckets, std::size_t mapped) {
    if (mapped != 0)
        ::munmap(buckets, mapped);
    else
        std::free(buckets);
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
    // The buckets are read only where their bit is set, so that a page of
    // them is first written, not read: a page read first maps the shared
    // zero page, and the write that follows replaces it with a flush of
    // every core's address translations, an interrupt to each processor
    // thread. The bits are cleared by writing, for the same reason.
    tbl->buckets = allocate_buckets(bucket_count, &tbl->buckets_mapped);
    const std::size_t bit_words = (bucket_count + 63) / 64;
    tbl->used_bits = static_cast<uint64_t*>(std::malloc(bit_words * sizeof(uint64_t)));
    if (tbl->used_bits) std::memset(tbl->used_bits, 0, bit_words * sizeof(uint64_t));
    if (!tbl->buckets || !tbl->used_bits) {
        free_buckets(tbl->buckets, tbl->buckets_mapped);
        std::free(tbl->used_bits);
        std::free(tbl);
        return nullptr;
    }
    tbl->bucket_count = bucket_count;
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
    free_buckets(tbl->buckets, tbl->buckets_mapped);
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
    for (uint32_t i = next_used(tbl, static_cast<uint32_t>(std::min<int64_t>(start, tbl->bucket_count)));
         i < tbl->bucket_count; i = next_used(tbl, i + 1)) {
        if (tbl->buckets[i]) {
            it->bucket_index = i;
            it->current = tbl->buckets[i];
            return it->current;
        }
    }
    it->bucket_index = tbl->bucket_count;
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
    if (!SessionTableBucketUsed(tbl, bucket)) return nullptr;
    TcpSession* s = tbl->buckets[bucket];
    if (p->arp_hdr) {
        uint16_t op = PKT_ARP_OP(p);
        for (; s; s = s->bucket_next) {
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
        for (; s; s = s->bucket_next) {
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
        for (; s; s = s->bucket_next) {
            const NM_PacketDir d = SessionGetPacketDirection(s, p);
            if (d != NM_DIR_UNKNOWN) {
                *found_dir = d;
                return s;
            }
        }
        return nullptr;
    }
    uint8_t proto = GET_IP_PROTO(p->ip_hdr);
    for (; s; s = s->bucket_next) {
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

    const uint32_t bucket = SessionTableBucketIndex(tbl, s->table_hash);
    s->bucket_next = nullptr;
    TcpSession** link = &tbl->buckets[bucket];
    if (SessionTableBucketUsed(tbl, bucket))
        while (*link) link = &(*link)->bucket_next;
    *link = s;
    mark_used(tbl, bucket);
    ++tbl->session_count;
    return s;
}

void SessionTableFreeSession(SessionTable* tbl, TcpSession* s) {
    CapEnv* env = tbl->env;
    if (env && env->session_callback) env->session_callback(env, s, SESSION_EVENT_CLOSED);
    SessionFree(s);
}

void SessionTableDestroySession(SessionTable* tbl, TcpSession* s) {
    const uint32_t bucket = SessionTableBucketIndex(tbl, s->table_hash);
    TcpSession** link = &tbl->buckets[bucket];
    while (*link && *link != s) link = &(*link)->bucket_next;
    if (!*link) return;
    unlink_session(tbl, link, s);
    if (!tbl->buckets[bucket]) mark_empty(tbl, bucket);
    free_unlinked(tbl, s);
}

void SessionTableRemoveAll(SessionTable* tbl) {
    // Walks only the buckets marked used, stops after the last session and
    // leaves empty buckets unwritten: most pages of a large, sparse table
    // were never touched, and a walk over them would fault every one in
    // (megabytes per processor, at each flush and again at the end).
    for (uint32_t i = next_used(tbl, 0); i < tbl->bucket_count && tbl->session_count > 0;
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
    uint32_t stopped_at = 0;
    for (uint32_t i = next_used(tbl, tbl->cleanup_cursor < tbl->bucket_count ? tbl->cleanup_cursor : 0);
         i < tbl->bucket_count && !limited; i = next_used(tbl, i + 1)) {
        if (tbl->session_count == 0) break;
        TcpSession** link = &tbl->buckets[i];
        while (*link) {
            if (tbl->cleanup_limit && removed >= tbl->cleanup_limit) {
                limited = true;
                stopped_at = i;
                break;
            }
            TcpSession* s = *link;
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
    if (limited) {
        tbl->cleanup_cursor = stopped_at;
        return;
    }
    tbl->cleanup_cursor = 0;
    if (tbl->cleanup_limit == 0 || removed < tbl->cleanup_limit) tbl->next_cleanup_time = now + 10;
}
