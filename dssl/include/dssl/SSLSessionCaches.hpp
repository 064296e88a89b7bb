// Process-wide SSL resumption caches shared by the processing threads'
// environments: session id -> master secret and session ticket -> master
// secret. Lookups run in parallel under a shared lock; stores take it
// exclusively and prune expired entries at most once per prune interval.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <unordered_map>
#include <vector>

#include <sys/time.h>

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

class SSLSessionKeyValue {
public:
    SSLSessionKeyValue(const DSSL_Session* session, const struct timeval* now);
    virtual ~SSLSessionKeyValue() = default;
    SSLSessionKeyValue& operator=(const DSSL_Session& session);

    u_char m_masterSecret[48];
    uint32_t m_masterSecretLen;
    u_char m_keyArg[8];
    uint16_t m_keyArgLen;
    uint16_t m_cipherSuite;
    uint16_t m_flags;
    // Written by lookups that share the lock.
    std::atomic<int64_t> m_time;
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

struct TLSSessionTicketData {
    uint16_t m_version;
    uint16_t m_cipherSuite;
    uint8_t m_compressionMethod;
    u_char m_masterSecret[48];
    int64_t m_time;
    TLSSessionTicketData(const DSSL_Session& session, int64_t time);
};

class SSLSessionKeyCache {
public:
    // maxEntries bounds the memory that traffic can make the cache hold; a
    // store into a full cache first drops expired entries, then is refused.
    SSLSessionKeyCache(unsigned int timeout, unsigned int pruneInterval, size_t maxEntries = DSSL_CACHE_MAX_ENTRIES);
    virtual ~SSLSessionKeyCache() = default;

    bool lookup(const u_char* session_id, DSSL_SessionKeyData& out, const struct timeval* now) const;
    int store(const DSSL_Session* session, const struct timeval* now);
    size_t count() const;
    uint64_t refused() const;

    // The interface an SSL environment calls (data: the cache object).
    static int s_lookup(void* cache, const u_char* session_id, DSSL_SessionKeyData* out, const struct timeval* now);
    static void s_store(void* cache, const DSSL_Session* session, const struct timeval* now);
    static uint32_t s_count(void* cache);
    static void s_destroy(void* cache);
    DSSL_SessionCacheCallbacks callbacks();

private:
    void prune(int64_t now);  // exclusive lock held
    void erase_expired(int64_t now);

    std::unordered_map<SSLSessionID, std::shared_ptr<SSLSessionKeyValue>, SSLSessionIDHash> m_sessions;
    mutable std::shared_mutex m_mutex;
    int64_t m_nextPrune = 0;
    unsigned int m_pruneInterval;
    unsigned int m_timeout;
    size_t m_maxEntries;
    int64_t m_lastForcedPrune = 0;
    uint64_t m_refused = 0;
};

class TLSSessionTicketCache {
public:
    TLSSessionTicketCache(unsigned int timeout, unsigned int pruneInterval, size_t maxEntries = DSSL_CACHE_MAX_ENTRIES,
                          size_t maxBytes = DSSL_TICKET_CACHE_MAX_BYTES);
    virtual ~TLSSessionTicketCache() = default;

    bool lookup(const u_char* ticket, uint32_t ticket_len, DSSL_TLSSessionTicketData& out) const;
    int store(const DSSL_Session* session, const u_char* ticket, uint32_t ticket_len, const struct timeval* now);
    size_t size() const;  // for tests; the environment interface has no count for tickets
    uint64_t refused() const;

    static int s_lookup(void* cache, const u_char* ticket, uint32_t ticket_len, DSSL_TLSSessionTicketData* out);
    static void s_store(void* cache, const DSSL_Session* session, const u_char* ticket, uint32_t ticket_len,
                        const struct timeval* now);
    static void s_destroy(void* cache);
    DSSL_TicketCacheCallbacks callbacks();

private:
    void prune(int64_t now);
    void erase_expired(int64_t now);

    std::unordered_map<TLSSessionTicketID, std::shared_ptr<TLSSessionTicketData>, TLSSessionTicketIDHash> m_tickets;
    mutable std::shared_mutex m_mutex;
    int64_t m_nextPrune = 0;
    unsigned int m_pruneInterval;
    unsigned int m_timeout;
    size_t m_maxEntries;
    size_t m_maxBytes;
    size_t m_bytes = 0;
    int64_t m_lastForcedPrune = 0;
    uint64_t m_refused = 0;
};
