#include "dssl/ssl_tables.h"

#include <cstring>
#include <ctime>
#include <limits>
#include <new>

#include "dssl/BoundedExpiringMap.hpp"
#include "dssl/SSLSessionCaches.hpp"

// The tables' rules on the shared map: a timeout of 0 keeps everything, and a
// sweep for room also restarts the purge schedule.
struct dssl_SessionKeyMap {
    dssl::BoundedExpiringMap<SSLSessionID, DSSL_SessionKeyData, SSLSessionIDHash, dssl::WipeFreedValues> map;
};

struct dssl_SessionTicketMap {
    dssl::BoundedExpiringMap<TLSSessionTicketID, DSSL_TLSSessionTicketData, TLSSessionTicketIDHash,
                             dssl::WipeFreedValues>
        map;
};

namespace {

int64_t table_seconds_of(const struct timeval* now) {
    return now ? static_cast<int64_t>(now->tv_sec) : static_cast<int64_t>(std::time(nullptr));
}

uint32_t bucket_count_for(uint32_t size) { return size <= 110 ? 111 : size; }

template <class Map>
typename Map::Limits table_limits(int64_t timeout, size_t max_entries, size_t max_bytes) {
    typename Map::Limits limits{timeout, DSSL_CACHE_CLEANUP_INTERVAL, max_entries, max_bytes};
    limits.zeroTimeoutKeepsAll = true;
    limits.sweepRestartsSchedule = true;
    return limits;
}

// The owner may change the public bounds between stores.
void apply_bounds(dssl_SessionKT* t) {
    auto& limits = t->entries->map.limits();
    limits.timeout = t->timeout;
    limits.maxEntries = t->max_entries;
}

void apply_bounds(dssl_SessionTicketTable* t) {
    auto& limits = t->entries->map.limits();
    limits.timeout = t->timeout;
    limits.maxEntries = t->max_entries;
    limits.maxBytes = t->max_ticket_bytes;
}

DSSL_SessionKeyData key_data_of(const DSSL_Session& sess) {
    DSSL_SessionKeyData d{};
    std::memcpy(d.master_secret, sess.master_secret, 48);
    d.master_secret_len = sess.master_secret_len;
    std::memcpy(d.ssl2_key_arg, sess.ssl2_key_arg, 8);
    d.ssl2_key_arg_len = sess.ssl2_key_arg_len;
    d.cipher_suite = sess.cipher_suite;
    d.key_flags = (sess.flags & SSF_EPHEMERAL_KEY_EXCHANGE) ? DSSL_KEY_FLAG_EPHEMERAL : 0;
    return d;
}

DSSL_TLSSessionTicketData ticket_data_of(const DSSL_Session& sess) {
    DSSL_TLSSessionTicketData d{};
    d.version = sess.version;
    d.cipher_suite = sess.cipher_suite;
    d.compression_method = sess.compression_method;
    std::memcpy(d.master_secret, sess.master_secret, 48);
    return d;
}

}  // namespace

uint32_t dssl_fnv1_hash(const u_char* data, uint32_t len) {
    uint32_t h = 0x811C9DC5u;
    for (uint32_t i = 0; i < len; ++i) {
        h *= 16777619u;
        h ^= data[i];
    }
    return h;
}

dssl_SessionKT* dssl_SessionKT_Create(uint32_t size, int64_t timeout) {
    using Map = decltype(dssl_SessionKeyMap::map);
    auto* t = new (std::nothrow) dssl_SessionKT{};
    if (!t) return nullptr;
    t->bucket_count = bucket_count_for(size);
    t->timeout = timeout;
    t->max_entries = DSSL_CACHE_MAX_ENTRIES;
    try {
        t->entries = new dssl_SessionKeyMap{Map(
            table_limits<Map>(timeout, t->max_entries, std::numeric_limits<size_t>::max()), t->bucket_count)};
    } catch (const std::bad_alloc&) {
        delete t;
        return nullptr;
    }
    return t;
}

void dssl_SessionKT_destroy(dssl_SessionKT* t) {
    if (!t) return;
    delete t->entries;
    delete t;
}

int dssl_SessionKT_lookup(dssl_SessionKT* t, const u_char* session_id, DSSL_SessionKeyData* out,
                          const struct timeval* now) {
    if (!t || !session_id || !out) return 0;
    const DSSL_SessionKeyData* d =
        t->entries->map.findAndTouch(SSLSessionID(session_id), table_seconds_of(now));
    if (!d) return 0;
    *out = *d;
    return 1;
}

int dssl_SessionKT_store(dssl_SessionKT* t, const DSSL_Session* sess, const struct timeval* now) {
    if (!t || !sess) return DSSL_E_INVALID_PARAMETER;
    apply_bounds(t);
    try {
        t->entries->map.store(SSLSessionID(sess->session_id), key_data_of(*sess), 0, table_seconds_of(now));
    } catch (const std::bad_alloc&) {
        // Not kept: the session cannot be resumed, nothing else is lost.
    }
    return 0;
}

void dssl_SessionKT_CleanSessionCache(dssl_SessionKT* t, int64_t now) {
    if (t && t->entries->map.size() > 0) t->entries->map.sweep(now);
}

int dssl_SessionKT_get_count(dssl_SessionKT* t) { return t ? static_cast<int>(t->entries->map.size()) : 0; }

uint64_t dssl_SessionKT_get_refused(dssl_SessionKT* t) { return t ? t->entries->map.refused() : 0; }

void dssl_SessionKT_session_closed(void) {}

dssl_SessionTicketTable* dssl_SessionTicketTable_Create(uint32_t size, int64_t timeout) {
    using Map = decltype(dssl_SessionTicketMap::map);
    auto* t = new (std::nothrow) dssl_SessionTicketTable{};
    if (!t) return nullptr;
    t->bucket_count = bucket_count_for(size);
    t->timeout = timeout;
    t->max_entries = DSSL_CACHE_MAX_ENTRIES;
    t->max_ticket_bytes = DSSL_TICKET_CACHE_MAX_BYTES;
    try {
        t->entries = new dssl_SessionTicketMap{
            Map(table_limits<Map>(timeout, t->max_entries, t->max_ticket_bytes), t->bucket_count)};
    } catch (const std::bad_alloc&) {
        delete t;
        return nullptr;
    }
    return t;
}

void dssl_SessionTicketTable_RemoveAll(dssl_SessionTicketTable* t) {
    if (t) t->entries->map.clear();
}

void dssl_SessionTicketTable_destroy(dssl_SessionTicketTable* t) {
    if (!t) return;
    delete t->entries;
    delete t;
}

int dssl_SessionTicketTable_lookup(dssl_SessionTicketTable* t, const u_char* ticket, uint32_t ticket_len,
                                   DSSL_TLSSessionTicketData* out) {
    if (!t || !ticket || !out) return 0;
    const DSSL_TLSSessionTicketData* d = t->entries->map.find(TLSSessionTicketID(ticket, ticket_len));
    if (!d) return 0;
    *out = *d;
    return 1;
}

int dssl_SessionTicketTable_store(dssl_SessionTicketTable* t, const DSSL_Session* sess, const u_char* ticket,
                                  uint32_t ticket_len, const struct timeval* now) {
    if (!t || !sess) return DSSL_E_INVALID_PARAMETER;
    auto& map = t->entries->map;
    // A ticket already known keeps its first value.
    if (ticket && ticket_len && map.find(TLSSessionTicketID(ticket, ticket_len))) return 0;
    const int64_t secs = table_seconds_of(now);
    apply_bounds(t);
    map.prune(secs);
    if (!ticket || ticket_len == 0) return 0;
    try {
        map.insertNew(TLSSessionTicketID(ticket, ticket_len), ticket_data_of(*sess), ticket_len, secs);
    } catch (const std::bad_alloc&) {
        return DSSL_E_OUT_OF_MEMORY;
    }
    return 0;
}

int dssl_SessionTicketTable_Remove(dssl_SessionTicketTable* t, const u_char* ticket, uint32_t ticket_len) {
    if (!t) return 0;
    if (ticket) t->entries->map.erase(TLSSessionTicketID(ticket, ticket_len));
    return static_cast<int>(t->entries->map.size());
}

uint32_t dssl_SessionTicketTable_get_count(dssl_SessionTicketTable* t) {
    return t ? static_cast<uint32_t>(t->entries->map.size()) : 0;
}

uint64_t dssl_SessionTicketTable_get_ticket_bytes(dssl_SessionTicketTable* t) {
    return t ? t->entries->map.bytes() : 0;
}

uint64_t dssl_SessionTicketTable_get_refused(dssl_SessionTicketTable* t) {
    return t ? t->entries->map.refused() : 0;
}
