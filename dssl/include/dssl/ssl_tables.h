/* An SSL environment's own resumption tables: session id -> master secret and
 * session ticket -> master secret. Owned by one environment, no locks. */
#pragma once

#include "dssl/ssl_session.h"

typedef struct DSSL_SessionKeyEntry_ {
    u_char session_id[32];
    int64_t last_used;
    struct DSSL_SessionKeyEntry_* next;
    DSSL_SessionKeyData data;
} DSSL_SessionKeyEntry;

typedef struct dssl_SessionKT_ {
    DSSL_SessionKeyEntry** buckets;
    uint32_t count;
    uint32_t bucket_count;
    int64_t timeout;
    int64_t last_cleanup;
    uint32_t max_entries; /* bound on count; new entries are refused beyond it */
    uint64_t refused;     /* entries refused because the table was full */
} dssl_SessionKT;

typedef struct DSSL_SessionTicketEntry_ {
    u_char* ticket;
    uint32_t ticket_len;
    uint16_t version;
    uint16_t cipher_suite;
    uint8_t compression_method;
    u_char master_secret[48];
    int64_t stored;
    struct DSSL_SessionTicketEntry_* next;
} DSSL_SessionTicketEntry;

typedef struct dssl_SessionTicketTable_ {
    DSSL_SessionTicketEntry** buckets;
    uint32_t count;
    uint32_t bucket_count;
    int64_t timeout;
    int64_t last_cleanup;
    uint32_t max_entries;
    uint64_t ticket_bytes; /* bytes of all stored tickets */
    uint64_t max_ticket_bytes;
    uint64_t refused;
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
void dssl_SessionKT_session_closed(void);

dssl_SessionTicketTable* dssl_SessionTicketTable_Create(uint32_t size, int64_t timeout);
void dssl_SessionTicketTable_destroy(dssl_SessionTicketTable* table);
int dssl_SessionTicketTable_lookup(dssl_SessionTicketTable* table, const u_char* ticket, uint32_t ticket_len,
                                   DSSL_TLSSessionTicketData* out);
int dssl_SessionTicketTable_store(dssl_SessionTicketTable* table, const DSSL_Session* sess,
                                  const u_char* ticket, uint32_t ticket_len, const struct timeval* now);
int dssl_SessionTicketTable_Remove(dssl_SessionTicketTable* table, const u_char* ticket, uint32_t ticket_len);
void dssl_SessionTicketTable_RemoveAll(dssl_SessionTicketTable* table);

/* FNV-1 over bytes from the offset basis 0x811C9DC5. */
uint32_t dssl_fnv1_hash(const u_char* data, uint32_t len);
