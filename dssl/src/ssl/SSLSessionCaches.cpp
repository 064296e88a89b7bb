#include "dssl/SSLSessionCaches.hpp"

#include <log4cplus/logger.h>
#include <log4cplus/loggingmacros.h>

#include <cstring>
#include <ctime>
#include <mutex>
#include <string>

#include "dssl/ssl_tables.h"

namespace {

int64_t seconds_of(const struct timeval* now) {
    return now ? static_cast<int64_t>(now->tv_sec) : static_cast<int64_t>(std::time(nullptr));
}

std::string to_hex(const u_char* data, uint32_t len) {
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
bool SSLSessionID::operator==(const SSLSessionID& o) const { return std::memcmp(m_id, o.m_id, sizeof(m_id)) == 0; }
size_t SSLSessionIDHash::operator()(const SSLSessionID& id) const { return dssl_fnv1_hash(id.m_id, 32); }

SSLSessionKeyValue::SSLSessionKeyValue(const DSSL_Session* session, const struct timeval* now)
    : m_time(seconds_of(now)) {
    *this = *session;
    m_time.store(seconds_of(now));
}

SSLSessionKeyValue& SSLSessionKeyValue::operator=(const DSSL_Session& s) {
    std::memcpy(m_masterSecret, s.master_secret, sizeof(m_masterSecret));
    m_masterSecretLen = s.master_secret_len;
    std::memcpy(m_keyArg, s.ssl2_key_arg, sizeof(m_keyArg));
    m_keyArgLen = s.ssl2_key_arg_len;
    m_cipherSuite = s.cipher_suite;
    m_flags = (s.flags & SSF_EPHEMERAL_KEY_EXCHANGE) ? DSSL_KEY_FLAG_EPHEMERAL : 0;
    return *this;
}

TLSSessionTicketID::TLSSessionTicketID(const u_char* data, uint32_t len) : m_data(data), m_len(len), m_owned(false) {}

TLSSessionTicketID::TLSSessionTicketID(const u_char* data, uint32_t len, bool copy)
    : m_data(data), m_len(len), m_owned(false) {
    if (copy && len) {
        auto* p = new u_char[len];
        std::memcpy(p, data, len);
        m_data = p;
        m_owned = true;
    }
}

TLSSessionTicketID::TLSSessionTicketID(const TLSSessionTicketID& o) : TLSSessionTicketID(o.m_data, o.m_len, true) {}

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

TLSSessionTicketData::TLSSessionTicketData(const DSSL_Session& s, int64_t time)
    : m_version(s.version), m_cipherSuite(s.cipher_suite), m_compressionMethod(s.compression_method), m_time(time) {
    std::memcpy(m_masterSecret, s.master_secret, sizeof(m_masterSecret));
}

/* Session ids */

SSLSessionKeyCache::SSLSessionKeyCache(unsigned int timeout, unsigned int pruneInterval, size_t maxEntries)
    : m_sessions(10), m_pruneInterval(pruneInterval), m_timeout(timeout), m_maxEntries(maxEntries) {}

bool SSLSessionKeyCache::lookup(const u_char* session_id, DSSL_SessionKeyData& out, const struct timeval* now) const {
    std::shared_lock<std::shared_mutex> lock(m_mutex);
    auto it = m_sessions.find(SSLSessionID(session_id));
    if (it == m_sessions.end()) return false;
    const SSLSessionKeyValue& v = *it->second;
    std::memcpy(out.master_secret, v.m_masterSecret, sizeof(out.master_secret));
    out.master_secret_len = v.m_masterSecretLen;
    std::memcpy(out.ssl2_key_arg, v.m_keyArg, sizeof(out.ssl2_key_arg));
    out.ssl2_key_arg_len = v.m_keyArgLen;
    out.cipher_suite = v.m_cipherSuite;
    out.key_flags = v.m_flags;
    it->second->m_time.store(seconds_of(now));
    return true;
}

int SSLSessionKeyCache::store(const DSSL_Session* session, const struct timeval* now) {
    std::unique_lock<std::shared_mutex> lock(m_mutex);
    SSLSessionID id(session->session_id);
    auto it = m_sessions.find(id);
    if (it != m_sessions.end()) {
        *it->second = *session;
        it->second->m_time.store(seconds_of(now));
    } else {
        const int64_t secs = seconds_of(now);
        if (m_sessions.size() >= m_maxEntries && m_lastForcedPrune != secs) {
            m_lastForcedPrune = secs;
            erase_expired(secs);
        }
        if (m_sessions.size() >= m_maxEntries)
            ++m_refused;
        else
            m_sessions.emplace(id, std::make_shared<SSLSessionKeyValue>(session, now));
    }
    prune(seconds_of(now));
    return 0;
}

uint64_t SSLSessionKeyCache::refused() const {
    std::shared_lock<std::shared_mutex> lock(m_mutex);
    return m_refused;
}

size_t SSLSessionKeyCache::count() const {
    std::shared_lock<std::shared_mutex> lock(m_mutex);
    return m_sessions.size();
}

void SSLSessionKeyCache::prune(int64_t now) {
    if (m_nextPrune == 0) m_nextPrune = now + m_pruneInterval;
    if (m_nextPrune >= now) return;
    erase_expired(now);
    m_nextPrune = now + m_pruneInterval;
}

void SSLSessionKeyCache::erase_expired(int64_t now) {
    for (auto it = m_sessions.begin(); it != m_sessions.end();) {
        if (it->second->m_time.load() + static_cast<int64_t>(m_timeout) < now)
            it = m_sessions.erase(it);
        else
            ++it;
    }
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

TLSSessionTicketCache::TLSSessionTicketCache(unsigned int timeout, unsigned int pruneInterval, size_t maxEntries,
                                             size_t maxBytes)
    : m_pruneInterval(pruneInterval), m_timeout(timeout), m_maxEntries(maxEntries), m_maxBytes(maxBytes) {}

bool TLSSessionTicketCache::lookup(const u_char* ticket, uint32_t ticket_len, DSSL_TLSSessionTicketData& out) const {
    bool found = false;
    {
        std::shared_lock<std::shared_mutex> lock(m_mutex);
        auto it = m_tickets.find(TLSSessionTicketID(ticket, ticket_len));
        if (it != m_tickets.end()) {
            const TLSSessionTicketData& d = *it->second;
            out.version = d.m_version;
            out.cipher_suite = d.m_cipherSuite;
            out.compression_method = d.m_compressionMethod;
            std::memcpy(out.master_secret, d.m_masterSecret, sizeof(out.master_secret));
            found = true;
        }
    }
    LOG4CPLUS_DEBUG(ssl_logger(), (found ? "session ticket found: " : "session ticket lookup failed: ")
                                      << to_hex(ticket, ticket_len));
    return found;
}

int TLSSessionTicketCache::store(const DSSL_Session* session, const u_char* ticket, uint32_t ticket_len,
                                 const struct timeval* now) {
    const int64_t secs = seconds_of(now);
    auto data = std::make_shared<TLSSessionTicketData>(*session, secs);
    std::unique_lock<std::shared_mutex> lock(m_mutex);
    auto it = m_tickets.find(TLSSessionTicketID(ticket, ticket_len));
    if (it != m_tickets.end()) {
        it->second = data;
    } else {
        auto full = [&] { return m_tickets.size() >= m_maxEntries || m_bytes + ticket_len > m_maxBytes; };
        if (full() && m_lastForcedPrune != secs) {
            m_lastForcedPrune = secs;
            erase_expired(secs);
        }
        if (full()) {
            ++m_refused;
        } else {
            m_tickets.emplace(TLSSessionTicketID(ticket, ticket_len, true), data);
            m_bytes += ticket_len;
        }
    }
    prune(secs);
    return 0;
}

uint64_t TLSSessionTicketCache::refused() const {
    std::shared_lock<std::shared_mutex> lock(m_mutex);
    return m_refused;
}

size_t TLSSessionTicketCache::size() const {
    std::shared_lock<std::shared_mutex> lock(m_mutex);
    return m_tickets.size();
}

void TLSSessionTicketCache::prune(int64_t now) {
    if (m_nextPrune == 0) m_nextPrune = now + m_pruneInterval;
    if (m_nextPrune >= now) return;
    erase_expired(now);
    m_nextPrune = now + m_pruneInterval;
}

void TLSSessionTicketCache::erase_expired(int64_t now) {
    for (auto it = m_tickets.begin(); it != m_tickets.end();) {
        if (it->second->m_time + static_cast<int64_t>(m_timeout) < now) {
            m_bytes -= it->first.m_len;
            it = m_tickets.erase(it);
        } else {
            ++it;
        }
    }
}

int TLSSessionTicketCache::s_lookup(void* cache, const u_char* ticket, uint32_t ticket_len,
                                    DSSL_TLSSessionTicketData* out) {
    if (!cache || !ticket || !out) return 0;
    return static_cast<TLSSessionTicketCache*>(cache)->lookup(ticket, ticket_len, *out) ? 1 : 0;
}

void TLSSessionTicketCache::s_store(void* cache, const DSSL_Session* session, const u_char* ticket,
                                    uint32_t ticket_len, const struct timeval* now) {
    if (cache && session && ticket) static_cast<TLSSessionTicketCache*>(cache)->store(session, ticket, ticket_len, now);
}

void TLSSessionTicketCache::s_destroy(void*) {}

DSSL_TicketCacheCallbacks TLSSessionTicketCache::callbacks() {
    return DSSL_TicketCacheCallbacks{s_destroy, s_lookup, s_store, this};
}
