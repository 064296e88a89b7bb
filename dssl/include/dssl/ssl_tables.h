/* An SSL environment's own resumption tables: session id -> master secret and
 * session ticket -> master secret. Owned by one environment, no locks. */
#pragma once

#include "dssl/ssl_session.h"

struct dssl_SessionKeyMap;
struct dssl_SessionTicketMap;

/* Entries live from their last use and are replaced by a new store. */
typedef struct dssl_SessionKT_ {
    struct dssl_SessionKeyMap* entries;
    uint32_t bucket_count; /* buckets asked of the map when created */
    int64_t timeout;       /* 0: entries never expire */
    uint32_t max_entries;  /* bound on the count; new entries are refused beyond it */
} dssl_SessionKT;

/* Entries live from their store; a ticket stored again keeps its first value. */
typedef struct dssl_SessionTicketTable_ {
    struct dssl_SessionTicketMap* entries;
    uint32_t bucket_count;
    int64_t timeout;
    uint32_t max_entries;
    uint64_t max_ticket_bytes; /* bound on the bytes of all stored tickets */
} dssl_SessionTicketTable;

/* Seconds the purge of a table waits after the previous one. */
#define DSSL_CACHE_CLEANUP_INTERVAL 180
/* Bounds of the resumption tables and caches: traffic decides how many
 * sessions and how large tickets arrive within a time-out. */
#define DSSL_CACHE_MAX_ENTRIES 200000u
#define DSSL_TICKET_CACHE_MAX_BYTES (64ull << 20)

dssl_SessionKT* dssl_SessionKT_Create(uint32_t size, int64_t timeout);
void dssl_SessionKT_destroy(dssl_SessionKT* table);
int dssl_SessionKT_lookup(dssl_SessionKT* table, const u_char* session_id, DSSL_SessionKeyData* out,
                          const struct timeval* now);
int dssl_SessionKT_store(dssl_SessionKT* table, const DSSL_Session* sess, const struct timeval* now);
void dssl_SessionKT_CleanSessionCache(dssl_SessionKT* table, int64_t now);
int dssl_SessionKT_get_count(dssl_SessionKT* table);
uint64_t dssl_SessionKT_get_refused(dssl_SessionKT* table); /* new entries refused because it was full */
void dssl_SessionKT_session_closed(void);

dssl_SessionTicketTable* dssl_SessionTicketTable_Create(uint32_t size, int64_t timeout);
void dssl_SessionTicketTable_destroy(dssl_SessionTicketTable* table);
int dssl_SessionTicketTable_lookup(dssl_SessionTicketTable* table, const u_char* ticket, uint32_t ticket_len,
                                   DSSL_TLSSessionTicketData* out);
int dssl_SessionTicketTable_store(dssl_SessionTicketTable* table, const DSSL_Session* sess,
                                  const u_char* ticket, uint32_t ticket_len, const struct timeval* now);
int dssl_SessionTicketTable_Remove(dssl_SessionTicketTable* table, const u_char* ticket, uint32_t ticket_len);
void dssl_SessionTicketTable_RemoveAll(dssl_SessionTicketTable* table);
uint32_t dssl_SessionTicketTable_get_count(dssl_SessionTicketTable* table);
uint64_t dssl_SessionTicketTable_get_ticket_bytes(dssl_SessionTicketTable* table);
uint64_t dssl_SessionTicketTable_get_refused(dssl_SessionTicketTable* table);

/* FNV-1 over bytes from the offset basis 0x811C9DC5. */
uint32_t dssl_fnv1_hash(const u_char* data, uint32_t len);
