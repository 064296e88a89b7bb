#include "dssl/SSLSessionCaches.hpp"

#include <log4cplus/logger.h>
#include <log4cplus/loggingmacros.h>
#include <openssl/crypto.h>

#include <cstring>
#include <ctime>
#include <mutex>
#include <string>

#include "dssl/ssl_tables.h"

namespace {

int64_t cache_seconds_of(const struct timeval* now) {
    return now ? static_cast<int64_t>(now->tv_sec) : static_cast<int64_t>(std::time(nullptr));
}

std::string ticket_hex(const u_char* data, uint32_t len) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(static_cast<size_t>(len) * 2);
    for (uint32_t i = 0; i < len; ++i) {
        out.push_back(digits[data[i] >> 4]);
        out.push_back(digits[data[i] & 0xF]);
    }
    return out;
}

log4cplus::Logger& ssl_logger() {
    static log4cplus::Logger logger = log4cplus::Logger::getInstance(LOG4CPLUS_TEXT("stream.SSL"));
    return logger;
}

}  // namespace

SSLSessionID::SSLSessionID(const u_char* id) { std::memcpy(m_id, id, sizeof(m_id)); }
bool SSLSessionID::operator==(const SSLSessionID& o) const {
    return std::memcmp(m_id, o.m_id, sizeof(m_id)) == 0;
}
size_t SSLSessionIDHash::operator()(const SSLSessionID& id) const { return dssl_fnv1_hash(id.m_id, 32); }

SSLSessionKeyValue::SSLSessionKeyValue(const DSSL_Session& s)
    : m_masterSecretLen(s.master_secret_len),
      m_keyArgLen(s.ssl2_key_arg_len),
      m_cipherSuite(s.cipher_suite),
      m_flags((s.flags & SSF_EPHEMERAL_KEY_EXCHANGE) ? DSSL_KEY_FLAG_EPHEMERAL : 0) {
    std::memcpy(m_masterSecret, s.master_secret, sizeof(m_masterSecret));
    std::memcpy(m_keyArg, s.ssl2_key_arg, sizeof(m_keyArg));
}

TLSSessionTicketID::TLSSessionTicketID(const u_char* data, uint32_t len)
    : m_data(data), m_len(len), m_owned(false) {}

TLSSessionTicketID::TLSSessionTicketID(const u_char* data, uint32_t len, bool copy)
    : m_data(data), m_len(len), m_owned(false) {
    if (copy && len) {
        auto* p = new u_char[len];
        std::memcpy(p, data, len);
        m_data = p;
        m_owned = true;
    }
}

TLSSessionTicketID::TLSSessionTicketID(const TLSSessionTicketID& o)
    : TLSSessionTicketID(o.m_data, o.m_len, true) {}

TLSSessionTicketID::TLSSessionTicketID(TLSSessionTicketID&& o) noexcept
    : m_data(o.m_data), m_len(o.m_len), m_owned(o.m_owned) {
    o.m_owned = false;
}

TLSSessionTicketID::~TLSSessionTicketID() {
    if (m_owned) delete[] m_data;
}

bool TLSSessionTicketID::operator==(const TLSSessionTicketID& o) const {
    return m_len == o.m_len && (m_len == 0 || std::memcmp(m_data, o.m_data, m_len) == 0);
}

size_t TLSSessionTicketIDHash::operator()(const TLSSessionTicketID& id) const {
    return id.m_len ? dssl_fnv1_hash(id.m_data, id.m_len) : 0;
}

TLSSessionTicketData::TLSSessionTicketData(const DSSL_Session& s)
    : m_version(s.version), m_cipherSuite(s.cipher_suite), m_compressionMethod(s.compression_method) {
    std::memcpy(m_masterSecret, s.master_secret, sizeof(m_masterSecret));
}

/* Session ids */

SSLSessionKeyCache::SSLSessionKeyCache(unsigned int timeout, unsigned int pruneInterval, size_t maxEntries)
    : m_sessions({timeout, pruneInterval, maxEntries}, 10) {}

bool SSLSessionKeyCache::lookup(const u_char* session_id, DSSL_SessionKeyData& out,
                                const struct timeval* now) const {
    std::shared_lock<std::shared_mutex> lock(m_mutex);
    const SSLSessionKeyValue* v = m_sessions.findAndTouch(SSLSessionID(session_id), cache_seconds_of(now));
    if (v == nullptr) return false;
    std::memcpy(out.master_secret, v->m_masterSecret, sizeof(out.master_secret));
    out.master_secret_len = v->m_masterSecretLen;
    std::memcpy(out.ssl2_key_arg, v->m_keyArg, sizeof(out.ssl2_key_arg));
    out.ssl2_key_arg_len = v->m_keyArgLen;
    out.cipher_suite = v->m_cipherSuite;
    out.key_flags = v->m_flags;
    return true;
}

int SSLSessionKeyCache::store(const DSSL_Session* session, const struct timeval* now) {
    SSLSessionKeyValue value(*session);
    std::unique_lock<std::shared_mutex> lock(m_mutex);
    m_sessions.store(SSLSessionID(session->session_id), value, 0, cache_seconds_of(now));
    lock.unlock();
    OPENSSL_cleanse(&value, sizeof value);
    return 0;
}

uint64_t SSLSessionKeyCache::refused() const {
    std::shared_lock<std::shared_mutex> lock(m_mutex);
    return m_sessions.refused();
}

size_t SSLSessionKeyCache::count() const {
    std::shared_lock<std::shared_mutex> lock(m_mutex);
    return m_sessions.size();
}

int SSLSessionKeyCache::s_lookup(void* cache, const u_char* session_id, DSSL_SessionKeyData* out,
                                 const struct timeval* now) {
    if (!cache || !session_id || !out) return 0;
    return static_cast<SSLSessionKeyCache*>(cache)->lookup(session_id, *out, now) ? 1 : 0;
}

void SSLSessionKeyCache::s_store(void* cache, const DSSL_Session* session, const struct timeval* now) {
    if (cache && session) static_cast<SSLSessionKeyCache*>(cache)->store(session, now);
}

uint32_t SSLSessionKeyCache::s_count(void* cache) {
    return cache ? static_cast<uint32_t>(static_cast<SSLSessionKeyCache*>(cache)->count()) : 0;
}

void SSLSessionKeyCache::s_destroy(void*) {}  // the capture reactor owns the cache

DSSL_SessionCacheCallbacks SSLSessionKeyCache::callbacks() {
    return DSSL_SessionCacheCallbacks{s_destroy, s_lookup, s_store, s_count, this};
}

/* Tickets */

TLSSessionTicketCache::TLSSessionTicketCache(unsigned int timeout, unsigned int pruneInterval,
                                             size_t maxEntries, size_t maxBytes)
    : m_tickets({timeout, pruneInterval, maxEntries, maxBytes}) {}

bool TLSSessionTicketCache::lookup(const u_char* ticket, uint32_t ticket_len,
                                   DSSL_TLSSessionTicketData& out) const {
    bool found = false;
    {
        std::shared_lock<std::shared_mutex> lock(m_mutex);
        if (const TLSSessionTicketData* d = m_tickets.find(TLSSessionTicketID(ticket, ticket_len))) {
            out.version = d->m_version;
            out.cipher_suite = d->m_cipherSuite;
            out.compression_method = d->m_compressionMethod;
            std::memcpy(out.master_secret, d->m_masterSecret, sizeof(out.master_secret));
            found = true;
        }
    }
    LOG4CPLUS_DEBUG(ssl_logger(), (found ? "session ticket found: " : "session ticket lookup failed: ")
                                      << ticket_hex(ticket, ticket_len));
    return found;
}

int TLSSessionTicketCache::store(const DSSL_Session* session, const u_char* ticket, uint32_t ticket_len,
                                 const struct timeval* now) {
    TLSSessionTicketData data(*session);
    std::unique_lock<std::shared_mutex> lock(m_mutex);
    // The map copies the borrowed bytes into an owning key when it inserts.
    m_tickets.store(TLSSessionTicketID(ticket, ticket_len), data, ticket_len, cache_seconds_of(now));
    lock.unlock();
    OPENSSL_cleanse(&data, sizeof data);
    return 0;
}

uint64_t TLSSessionTicketCache::refused() const {
    std::shared_lock<std::shared_mutex> lock(m_mutex);
    return m_tickets.refused();
}

size_t TLSSessionTicketCache::size() const {
    std::shared_lock<std::shared_mutex> lock(m_mutex);
    return m_tickets.size();
}

int TLSSessionTicketCache::s_lookup(void* cache, const u_char* ticket, uint32_t ticket_len,
                                    DSSL_TLSSessionTicketData* out) {
    if (!cache || !ticket || !out) return 0;
    return static_cast<TLSSessionTicketCache*>(cache)->lookup(ticket, ticket_len, *out) ? 1 : 0;
}

void TLSSessionTicketCache::s_store(void* cache, const DSSL_Session* session, const u_char* ticket,
                                    uint32_t ticket_len, const struct timeval* now) {
    if (cache && session && ticket)
        static_cast<TLSSessionTicketCache*>(cache)->store(session, ticket, ticket_len, now);
}

void TLSSessionTicketCache::s_destroy(void*) {}

DSSL_TicketCacheCallbacks TLSSessionTicketCache::callbacks() {
    return DSSL_TicketCacheCallbacks{s_destroy, s_lookup, s_store, this};
}
