#include "dssl/ssl_tables.h"

#include <cstdlib>
#include <cstring>
#include <ctime>

#include "ssl_internal.h"

namespace {

int64_t table_seconds_of(const struct timeval* now) {
    return now ? static_cast<int64_t>(now->tv_sec) : static_cast<int64_t>(std::time(nullptr));
}

uint32_t bucket_count_for(uint32_t size) { return size <= 110 ? 111 : size; }

void kt_purge(dssl_SessionKT* t, int64_t now) {
    t->last_cleanup = now;
    for (uint32_t b = 0; b < t->bucket_count; ++b) {
        DSSL_SessionKeyEntry** link = &t->buckets[b];
        while (*link) {
            DSSL_SessionKeyEntry* e = *link;
            if (now - e->last_used > t->timeout) {
                *link = e->next;
                dssl_internal::wipe(e, sizeof(*e));
                std::free(e);
                --t->count;
            } else {
                link = &e->next;
            }
        }
    }
}

void free_ticket_entry(dssl_SessionTicketTable* t, DSSL_SessionTicketEntry* e) {
    if (t) t->ticket_bytes -= e->ticket_len;
    std::free(e->ticket);
    dssl_internal::wipe(e, sizeof(*e));
    std::free(e);
}

void tt_purge(dssl_SessionTicketTable* t, int64_t now) {
    t->last_cleanup = now;
    for (uint32_t b = 0; b < t->bucket_count; ++b) {
        DSSL_SessionTicketEntry** link = &t->buckets[b];
        while (*link) {
            DSSL_SessionTicketEntry* e = *link;
            if (e->stored != 0 && now - e->stored > t->timeout) {
                *link = e->next;
                free_ticket_entry(t, e);
                --t->count;
            } else {
                link = &e->next;
            }
        }
    }
}

template <typename Table, typename Purge>
void purge_rule(Table* t, int64_t now, Purge purge) {
    if (t->last_cleanup == 0) t->last_cleanup = now;
    if (t->timeout != 0 && now - t->last_cleanup > DSSL_CACHE_CLEANUP_INTERVAL) purge(t, now);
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
    auto* t = static_cast<dssl_SessionKT*>(std::calloc(1, sizeof(dssl_SessionKT)));
    if (!t) return nullptr;
    t->bucket_count = bucket_count_for(size);
    t->buckets =
        static_cast<DSSL_SessionKeyEntry**>(std::calloc(t->bucket_count, sizeof(DSSL_SessionKeyEntry*)));
    if (!t->buckets) {
        std::free(t);
        return nullptr;
    }
    t->timeout = timeout;
    t->max_entries = DSSL_CACHE_MAX_ENTRIES;
    return t;
}

void dssl_SessionKT_destroy(dssl_SessionKT* t) {
    if (!t) return;
    for (uint32_t b = 0; b < t->bucket_count; ++b) {
        DSSL_SessionKeyEntry* e = t->buckets[b];
        while (e) {
            DSSL_SessionKeyEntry* n = e->next;
            dssl_internal::wipe(e, sizeof(*e));
            std::free(e);
            e = n;
        }
    }
    std::free(t->buckets);
    std::free(t);
}

static DSSL_SessionKeyEntry* kt_find(dssl_SessionKT* t, const u_char* id) {
    DSSL_SessionKeyEntry* e = t->buckets[dssl_fnv1_hash(id, 32) % t->bucket_count];
    while (e && std::memcmp(e->session_id, id, 32) != 0) e = e->next;
    return e;
}

int dssl_SessionKT_lookup(dssl_SessionKT* t, const u_char* session_id, DSSL_SessionKeyData* out,
                          const struct timeval* now) {
    if (!t || !session_id || !out) return 0;
    DSSL_SessionKeyEntry* e = kt_find(t, session_id);
    if (!e) return 0;
    *out = e->data;
    e->last_used = table_seconds_of(now);
    return 1;
}

int dssl_SessionKT_store(dssl_SessionKT* t, const DSSL_Session* sess, const struct timeval* now) {
    if (!t || !sess) return DSSL_E_INVALID_PARAMETER;
    const int64_t secs = table_seconds_of(now);
    DSSL_SessionKeyEntry* e = kt_find(t, sess->session_id);
    if (!e && t->count >= t->max_entries) {
        // Full: drop what has expired (at most once a second), else refuse.
        if (t->timeout != 0 && t->last_cleanup != secs) kt_purge(t, secs);
        if (t->count >= t->max_entries) {
            ++t->refused;
            return 0;
        }
    }
    if (!e) {
        e = static_cast<DSSL_SessionKeyEntry*>(std::calloc(1, sizeof(DSSL_SessionKeyEntry)));
        if (e) {
            std::memcpy(e->session_id, sess->session_id, 32);
            uint32_t b = dssl_fnv1_hash(e->session_id, 32) % t->bucket_count;
            e->next = t->buckets[b];
            t->buckets[b] = e;
            ++t->count;
        }
    }
    if (e) {
        e->last_used = secs;
        std::memcpy(e->data.master_secret, sess->master_secret, 48);
        e->data.master_secret_len = sess->master_secret_len;
        std::memcpy(e->data.ssl2_key_arg, sess->ssl2_key_arg, 8);
        e->data.ssl2_key_arg_len = sess->ssl2_key_arg_len;
        e->data.cipher_suite = sess->cipher_suite;
        e->data.key_flags = (sess->flags & SSF_EPHEMERAL_KEY_EXCHANGE) ? DSSL_KEY_FLAG_EPHEMERAL : 0;
    }
    purge_rule(t, secs, kt_purge);
    return 0;
}

void dssl_SessionKT_CleanSessionCache(dssl_SessionKT* t, int64_t now) {
    if (t && t->count > 0) kt_purge(t, now);
}

int dssl_SessionKT_get_count(dssl_SessionKT* t) { return t ? static_cast<int>(t->count) : 0; }

void dssl_SessionKT_session_closed(void) {}

dssl_SessionTicketTable* dssl_SessionTicketTable_Create(uint32_t size, int64_t timeout) {
    auto* t = static_cast<dssl_SessionTicketTable*>(std::calloc(1, sizeof(dssl_SessionTicketTable)));
    if (!t) return nullptr;
    t->bucket_count = bucket_count_for(size);
    t->buckets = static_cast<DSSL_SessionTicketEntry**>(
        std::calloc(t->bucket_count, sizeof(DSSL_SessionTicketEntry*)));
    if (!t->buckets) {
        std::free(t);
        return nullptr;
    }
    t->timeout = timeout;
    t->max_entries = DSSL_CACHE_MAX_ENTRIES;
    t->max_ticket_bytes = DSSL_TICKET_CACHE_MAX_BYTES;
    return t;
}

void dssl_SessionTicketTable_RemoveAll(dssl_SessionTicketTable* t) {
    if (!t) return;
    for (uint32_t b = 0; b < t->bucket_count; ++b) {
        DSSL_SessionTicketEntry* e = t->buckets[b];
        while (e) {
            DSSL_SessionTicketEntry* n = e->next;
            free_ticket_entry(t, e);
            e = n;
        }
        t->buckets[b] = nullptr;
    }
    t->count = 0;
}

void dssl_SessionTicketTable_destroy(dssl_SessionTicketTable* t) {
    if (!t) return;
    dssl_SessionTicketTable_RemoveAll(t);
    std::free(t->buckets);
    std::free(t);
}

static DSSL_SessionTicketEntry** tt_find(dssl_SessionTicketTable* t, const u_char* ticket, uint32_t len) {
    DSSL_SessionTicketEntry** link = &t->buckets[dssl_fnv1_hash(ticket, len) % t->bucket_count];
    while (*link && !((*link)->ticket_len == len && std::memcmp((*link)->ticket, ticket, len) == 0))
        link = &(*link)->next;
    return link;
}

int dssl_SessionTicketTable_lookup(dssl_SessionTicketTable* t, const u_char* ticket, uint32_t ticket_len,
                                   DSSL_TLSSessionTicketData* out) {
    if (!t || !ticket || !out) return 0;
    DSSL_SessionTicketEntry* e = *tt_find(t, ticket, ticket_len);
    if (!e) return 0;
    out->version = e->version;
    out->cipher_suite = e->cipher_suite;
    out->compression_method = e->compression_method;
    std::memcpy(out->master_secret, e->master_secret, 48);
    return 1;
}

int dssl_SessionTicketTable_store(dssl_SessionTicketTable* t, const DSSL_Session* sess, const u_char* ticket,
                                  uint32_t ticket_len, const struct timeval* now) {
    if (!t || !sess) return DSSL_E_INVALID_PARAMETER;
    if (ticket && ticket_len && *tt_find(t, ticket, ticket_len)) return 0;
    const int64_t secs = table_seconds_of(now);
    purge_rule(t, secs, tt_purge);
    if (!ticket || ticket_len == 0) return 0;
    auto full = [&] {
        return t->count >= t->max_entries || t->ticket_bytes + ticket_len > t->max_ticket_bytes;
    };
    if (full()) {
        if (t->timeout != 0 && t->last_cleanup != secs) tt_purge(t, secs);
        if (full()) {
            ++t->refused;
            return 0;
        }
    }
    auto* e = static_cast<DSSL_SessionTicketEntry*>(std::calloc(1, sizeof(DSSL_SessionTicketEntry)));
    if (!e) return DSSL_E_OUT_OF_MEMORY;
    e->ticket = static_cast<u_char*>(std::malloc(ticket_len));
    if (!e->ticket) {
        std::free(e);
        return DSSL_E_OUT_OF_MEMORY;
    }
    std::memcpy(e->ticket, ticket, ticket_len);
    e->ticket_len = ticket_len;
    t->ticket_bytes += ticket_len;
    e->version = sess->version;
    e->cipher_suite = sess->cipher_suite;
    e->compression_method = sess->compression_method;
    std::memcpy(e->master_secret, sess->master_secret, 48);
    e->stored = secs;
    uint32_t b = dssl_fnv1_hash(ticket, ticket_len) % t->bucket_count;
    e->next = t->buckets[b];
    t->buckets[b] = e;
    ++t->count;
    return 0;
}

int dssl_SessionTicketTable_Remove(dssl_SessionTicketTable* t, const u_char* ticket, uint32_t ticket_len) {
    if (!t) return 0;
    if (!ticket) return static_cast<int>(t->count);
    DSSL_SessionTicketEntry** link = tt_find(t, ticket, ticket_len);
    if (*link) {
        DSSL_SessionTicketEntry* e = *link;
        *link = e->next;
        free_ticket_entry(t, e);
        --t->count;
    }
    return static_cast<int>(t->count);
}
