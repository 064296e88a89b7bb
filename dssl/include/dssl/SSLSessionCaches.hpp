// Process-wide SSL resumption caches shared by the processing threads'
// environments: session id -> master secret and session ticket -> master
// secret. Lookups run in parallel under a shared lock; stores take it
// exclusively and prune expired entries at most once per prune interval.
#pragma once

#include <cstdint>
#include <shared_mutex>

#include <sys/time.h>

#include "dssl/BoundedExpiringMap.hpp"
#include "dssl/ssl_session.h"
#include "dssl/ssl_tables.h"

struct SSLSessionID {
    u_char m_id[32];
    explicit SSLSessionID(const u_char* id);
    bool operator==(const SSLSessionID& o) const;
};

struct SSLSessionIDHash {
    size_t operator()(const SSLSessionID& id) const;
};

// What a session id resumes: plain bytes, wiped when the cache frees them.
struct SSLSessionKeyValue {
    explicit SSLSessionKeyValue(const DSSL_Session& session);

    u_char m_masterSecret[48];
    uint32_t m_masterSecretLen;
    u_char m_keyArg[8];
    uint16_t m_keyArgLen;
    uint16_t m_cipherSuite;
    uint16_t m_flags;
};

class TLSSessionTicketID {
public:
    // Borrows the bytes (lookup key).
    TLSSessionTicketID(const u_char* data, uint32_t len);
    // Owns a copy of the bytes (stored key).
    TLSSessionTicketID(const u_char* data, uint32_t len, bool copy);
    TLSSessionTicketID(const TLSSessionTicketID& o);
    TLSSessionTicketID(TLSSessionTicketID&& o) noexcept;
    TLSSessionTicketID& operator=(const TLSSessionTicketID&) = delete;
    virtual ~TLSSessionTicketID();
    bool operator==(const TLSSessionTicketID& o) const;

    const u_char* m_data;
    uint32_t m_len;
    bool m_owned;
};

struct TLSSessionTicketIDHash {
    size_t operator()(const TLSSessionTicketID& id) const;
};

// What a ticket resumes: plain bytes, wiped when the cache frees them.
struct TLSSessionTicketData {
    explicit TLSSessionTicketData(const DSSL_Session& session);

    uint16_t m_version;
    uint16_t m_cipherSuite;
    uint8_t m_compressionMethod;
    u_char m_masterSecret[48];
};

class SSLSessionKeyCache {
public:
    // maxEntries bounds the memory that traffic can make the cache hold; a
    // store into a full cache first drops expired entries, then is refused.
    SSLSessionKeyCache(unsigned int timeout, unsigned int pruneInterval,
                       size_t maxEntries = DSSL_CACHE_MAX_ENTRIES);
    virtual ~SSLSessionKeyCache() = default;

    bool lookup(const u_char* session_id, DSSL_SessionKeyData& out, const struct timeval* now) const;
    int store(const DSSL_Session* session, const struct timeval* now);
    size_t count() const;
    uint64_t refused() const;

    // The interface an SSL environment calls (data: the cache object).
    static int s_lookup(void* cache, const u_char* session_id, DSSL_SessionKeyData* out,
                        const struct timeval* now);
    static void s_store(void* cache, const DSSL_Session* session, const struct timeval* now);
    static uint32_t s_count(void* cache);
    static void s_destroy(void* cache);
    DSSL_SessionCacheCallbacks callbacks();

private:
    // Entries live from their last use.
    dssl::BoundedExpiringMap<SSLSessionID, SSLSessionKeyValue, SSLSessionIDHash, dssl::WipeFreedValues>
        m_sessions;
    mutable std::shared_mutex m_mutex;
};

class TLSSessionTicketCache {
public:
    TLSSessionTicketCache(unsigned int timeout, unsigned int pruneInterval,
                          size_t maxEntries = DSSL_CACHE_MAX_ENTRIES,
                          size_t maxBytes = DSSL_TICKET_CACHE_MAX_BYTES);
    virtual ~TLSSessionTicketCache() = default;

    bool lookup(const u_char* ticket, uint32_t ticket_len, DSSL_TLSSessionTicketData& out) const;
    int store(const DSSL_Session* session, const u_char* ticket, uint32_t ticket_len,
              const struct timeval* now);
    size_t size() const;  // for tests; the environment interface has no count for tickets
    uint64_t refused() const;

    static int s_lookup(void* cache, const u_char* ticket, uint32_t ticket_len,
                        DSSL_TLSSessionTicketData* out);
    static void s_store(void* cache, const DSSL_Session* session, const u_char* ticket, uint32_t ticket_len,
                        const struct timeval* now);
    static void s_destroy(void* cache);
    DSSL_TicketCacheCallbacks callbacks();

private:
    // Entries live from their store; the tickets' bytes count against maxBytes.
    dssl::BoundedExpiringMap<TLSSessionTicketID, TLSSessionTicketData, TLSSessionTicketIDHash,
                             dssl::WipeFreedValues>
        m_tickets;
    mutable std::shared_mutex m_mutex;
};
