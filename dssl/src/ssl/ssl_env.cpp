#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "dssl/ssl.h"
#include "ssl_internal.h"

using namespace dssl_internal;

namespace dssl_internal {

bool packet_endpoints(const DSSL_Pkt* pkt, ip_addr* src, uint16_t* sport, ip_addr* dst, uint16_t* dport) {
    if (!pkt || !pkt->ip_hdr || !pkt->tcp_hdr) return false;
    const u_char* ip = pkt->ip_hdr;
    ip_addr s{}, d{};
    if ((ip[0] >> 4) == 4) {
        s.len = d.len = 4;
        std::memcpy(s.addr, ip + 12, 4);
        std::memcpy(d.addr, ip + 16, 4);
    } else if ((ip[0] >> 4) == 6) {
        s.len = d.len = 16;
        std::memcpy(s.addr, ip + 8, 16);
        std::memcpy(d.addr, ip + 24, 16);
    } else {
        return false;
    }
    if (src) *src = s;
    if (dst) *dst = d;
    if (sport) *sport = get_u16(pkt->tcp_hdr);
    if (dport) *dport = get_u16(pkt->tcp_hdr + 2);
    return true;
}

const struct timeval* session_now(const DSSL_Session* sess) {
    return sess && sess->current_packet ? &sess->current_packet->capture_time : nullptr;
}

void wipe(void* p, size_t n) { OPENSSL_cleanse(p, n); }

void set_server_info(DSSL_Session* sess, DSSL_ServerInfo* entry) {
    DSSL_ServerInfo* old = sess->server_info;
    if (old == entry) return;
    sess->server_info = entry;
    if (entry) ++entry->session_refs;
    if (!old) return;
    if (old->session_refs) --old->session_refs;
    if (old->session_refs || !old->retired || !sess->env) return;
    DSSL_Env* env = sess->env;
    for (int i = 0; i < env->retired_server_count; ++i) {
        if (env->retired_servers[i] != old) continue;
        env->retired_servers[i] = env->retired_servers[--env->retired_server_count];
        DSSL_ServerInfoFree(old);
        return;
    }
}

void raise_event(DSSL_Session* sess, int event, const void* data) {
    if (sess && sess->event_callback) sess->event_callback(sess->user_data, event, data);
}

}  // namespace dssl_internal

namespace {

template <typename T>
int append_ptr(T*** array, int* count, T* item) {
    T** grown = static_cast<T**>(std::realloc(*array, sizeof(T*) * static_cast<size_t>(*count + 1)));
    if (!grown) return DSSL_E_OUT_OF_MEMORY;
    grown[*count] = item;
    *array = grown;
    ++*count;
    return 0;
}

DSSL_ServerInfo* find_server(DSSL_ServerInfo* const* list, int count, const ip_addr* addr, uint16_t port) {
    if (!addr) return nullptr;
    for (int i = 0; i < count; ++i)
        if (list[i]->port == port && same_address(list[i]->addr, *addr)) return list[i];
    return nullptr;
}

DSSL_ServerInfo* new_server(const ip_addr* addr, uint16_t port, EVP_PKEY* key) {
    auto* e = static_cast<DSSL_ServerInfo*>(std::calloc(1, sizeof(DSSL_ServerInfo)));
    if (!e) return nullptr;
    if (addr) e->addr = *addr;
    e->port = port;
    e->pkey = key;
    return e;
}

// Glue between the cache interfaces and the environment's own tables.
void kt_destroy(void* data) { dssl_SessionKT_destroy(static_cast<dssl_SessionKT*>(data)); }
int kt_lookup(void* data, const u_char* id, DSSL_SessionKeyData* out, const struct timeval* now) {
    return dssl_SessionKT_lookup(static_cast<dssl_SessionKT*>(data), id, out, now);
}
void kt_store(void* data, const DSSL_Session* s, const struct timeval* now) {
    dssl_SessionKT_store(static_cast<dssl_SessionKT*>(data), s, now);
}
uint32_t kt_count(void* data) {
    return static_cast<uint32_t>(dssl_SessionKT_get_count(static_cast<dssl_SessionKT*>(data)));
}
void tt_destroy(void* data) { dssl_SessionTicketTable_destroy(static_cast<dssl_SessionTicketTable*>(data)); }
int tt_lookup(void* data, const u_char* t, uint32_t n, DSSL_TLSSessionTicketData* out) {
    return dssl_SessionTicketTable_lookup(static_cast<dssl_SessionTicketTable*>(data), t, n, out);
}
void tt_store(void* data, const DSSL_Session* s, const u_char* t, uint32_t n, const struct timeval* now) {
    dssl_SessionTicketTable_store(static_cast<dssl_SessionTicketTable*>(data), s, t, n, now);
}

int read_password(char* buf, int size, int /*rwflag*/, void* u) {
    const char* pwd = static_cast<const char*>(u);
    if (!pwd || size <= 0) return 0;
    size_t n = std::strlen(pwd);
    if (n > static_cast<size_t>(size)) n = static_cast<size_t>(size);
    std::memcpy(buf, pwd, n);
    return static_cast<int>(n);
}

}  // namespace

DSSL_Env* DSSL_EnvCreate(int cache_size, int session_timeout, const DSSL_SessionCacheCallbacks* session_cache,
                         const DSSL_TicketCacheCallbacks* ticket_cache) {
    auto* env = static_cast<DSSL_Env*>(std::calloc(1, sizeof(DSSL_Env)));
    if (!env) return nullptr;
    env->decrypt_buffer = static_cast<u_char*>(std::malloc(DSSL_DECRYPT_BUFFER_SIZE));
    env->decompress_buffer = static_cast<u_char*>(std::malloc(DSSL_DECOMPRESS_BUFFER_SIZE));
    if (!env->decrypt_buffer || !env->decompress_buffer) {
        std::free(env->decrypt_buffer);
        std::free(env->decompress_buffer);
        std::free(env);
        return nullptr;
    }
    env->cache_size = cache_size;
    env->session_timeout = session_timeout == 0 ? 3600 : session_timeout;
    if (session_cache) env->session_cache = *session_cache;
    if (ticket_cache) env->ticket_cache = *ticket_cache;
    dssl_cipher_by_name(nullptr);  // build the cipher registry before the first session needs it
    return env;
}

void DSSL_EnvDestroy(DSSL_Env* env) {
    if (!env) return;
    for (int i = 0; i < env->server_count; ++i) DSSL_ServerInfoFree(env->servers[i]);
    std::free(env->servers);
    for (int i = 0; i < env->missing_key_server_count; ++i) DSSL_ServerInfoFree(env->missing_key_servers[i]);
    std::free(env->missing_key_servers);
    for (int i = 0; i < env->retired_server_count; ++i) DSSL_ServerInfoFree(env->retired_servers[i]);
    std::free(env->retired_servers);
    if (env->session_cache.destroy && env->session_cache.data)
        env->session_cache.destroy(env->session_cache.data);
    if (env->ticket_cache.destroy && env->ticket_cache.data)
        env->ticket_cache.destroy(env->ticket_cache.data);
    for (int i = 0; i < env->key_count; ++i) EVP_PKEY_free(env->keys[i]);
    std::free(env->keys);
    std::free(env->decrypt_buffer);
    std::free(env->decompress_buffer);
    std::free(env);
}

int DSSL_EnvSetFlags(DSSL_Env* env, uint32_t flags) {
    if (!env) return DSSL_E_INVALID_PARAMETER;
    env->flags = flags;
    return 0;
}

uint32_t DSSL_EnvGetFlags(const DSSL_Env* env) { return env ? env->flags : 0; }

int DSSL_CreateSSLSessionCache(DSSL_Env* env, int size, int timeout) {
    if (!env) return DSSL_E_INVALID_PARAMETER;
    if (!env->session_cache.data) {
        dssl_SessionKT* kt = dssl_SessionKT_Create(size > 0 ? static_cast<uint32_t>(size) : 0, timeout);
        if (!kt) return DSSL_E_OUT_OF_MEMORY;
        env->session_cache = DSSL_SessionCacheCallbacks{kt_destroy, kt_lookup, kt_store, kt_count, kt};
    }
    if (!env->ticket_cache.data) {
        dssl_SessionTicketTable* tt =
            dssl_SessionTicketTable_Create(size > 0 ? static_cast<uint32_t>(size) : 0, timeout);
        if (!tt) return DSSL_E_OUT_OF_MEMORY;
        env->ticket_cache = DSSL_TicketCacheCallbacks{tt_destroy, tt_lookup, tt_store, tt};
    }
    return 0;
}

int DSSL_AddSSLKey(DSSL_Env* env, EVP_PKEY* key) {
    if (!env || !key) return DSSL_E_INVALID_PARAMETER;
    if (!env->session_cache.data || !env->ticket_cache.data) {
        int rc = DSSL_CreateSSLSessionCache(env, env->cache_size, env->session_timeout);
        if (rc < 0) return rc;
    }
    if (DSSL_GetSSLKeyIndex(env, key) >= 0) return 0;
    return append_ptr(&env->keys, &env->key_count, key);
}

int DSSL_GetSSLKeyIndex(const DSSL_Env* env, const EVP_PKEY* key) {
    if (!env) return -1;
    for (int i = 0; i < env->key_count; ++i)
        if (env->keys[i] == key) return i;
    return -1;
}

int DSSL_EnvAddServer(DSSL_Env* env, DSSL_ServerInfo* entry) {
    if (!env || !entry) return DSSL_E_INVALID_PARAMETER;
    if (find_server(env->servers, env->server_count, &entry->addr, entry->port))
        return DSSL_E_SSL_DUPLICATE_SERVER;
    return append_ptr(&env->servers, &env->server_count, entry);
}

int DSSL_EnvSetServerInfoWithKey(DSSL_Env* env, const ip_addr* addr, uint16_t port, EVP_PKEY* key) {
    if (!env || !key || !addr) return DSSL_E_INVALID_PARAMETER;
    // A server key needs the resumption tables as much as a probed one does:
    // without them every NewSessionTicket would end the session (-9).
    if (!env->session_cache.data || !env->ticket_cache.data) {
        int rc = DSSL_CreateSSLSessionCache(env, env->cache_size, env->session_timeout);
        if (rc < 0) {
            EVP_PKEY_free(key);
            return rc;
        }
    }
    DSSL_ServerInfo* e = new_server(addr, port, key);
    if (!e) {
        EVP_PKEY_free(key);
        return DSSL_E_OUT_OF_MEMORY;
    }
    int rc = DSSL_EnvAddServer(env, e);
    if (rc == DSSL_E_SSL_DUPLICATE_SERVER) {
        DSSL_ServerInfoFree(e);
        return 0;
    }
    if (rc < 0) DSSL_ServerInfoFree(e);
    return rc;
}

int DSSL_EnvSetServerInfo(DSSL_Env* env, const ip_addr* addr, uint16_t port, const char* key_file,
                          const char* password) {
    if (!env || !key_file) return DSSL_E_INVALID_PARAMETER;
    FILE* f = std::fopen(key_file, "r");
    if (!f) return DSSL_E_SSL_PRIVATE_KEY_FILE_OPEN;
    EVP_PKEY* key =
        PEM_read_PrivateKey(f, nullptr, read_password, const_cast<char*>(password ? password : ""));
    std::fclose(f);
    if (!key) {
        ERR_clear_error();
        return DSSL_E_SSL_LOAD_PRIVATE_KEY;
    }
    return DSSL_EnvSetServerInfoWithKey(env, addr, port, key);
}

DSSL_ServerInfo* DSSL_EnvFindServerInfo(const DSSL_Env* env, const ip_addr* addr, uint16_t port) {
    return env ? find_server(env->servers, env->server_count, addr, port) : nullptr;
}

int DSSL_EnvAddMissingKeyServerInfo(DSSL_Env* env, DSSL_ServerInfo* entry) {
    if (!env || !entry) return DSSL_E_INVALID_PARAMETER;
    if (find_server(env->missing_key_servers, env->missing_key_server_count, &entry->addr, entry->port))
        return DSSL_E_SSL_DUPLICATE_SERVER;
    return append_ptr(&env->missing_key_servers, &env->missing_key_server_count, entry);
}

int DSSL_EnvAddMissingKeyServer(DSSL_Env* env, const ip_addr* addr, uint16_t port) {
    if (!env || !addr) return DSSL_E_INVALID_PARAMETER;
    DSSL_ServerInfo* e = new_server(addr, port, nullptr);
    if (!e) return DSSL_E_OUT_OF_MEMORY;
    int rc = DSSL_EnvAddMissingKeyServerInfo(env, e);
    if (rc < 0) DSSL_ServerInfoFree(e);
    return rc;
}

DSSL_ServerInfo* DSSL_EnvIsMissingKeyServer(const DSSL_Env* env, const ip_addr* addr, uint16_t port) {
    return env ? find_server(env->missing_key_servers, env->missing_key_server_count, addr, port) : nullptr;
}

int DSSL_MoveServerToMissingKeyList(DSSL_Env* env, DSSL_ServerInfo* entry) {
    if (!env || !entry) return 0;
    int idx = -1;
    for (int i = 0; i < env->server_count; ++i)
        if (env->servers[i] == entry) idx = i;
    if (idx < 0) return 0;
    DSSL_ServerInfo** rest = nullptr;
    if (env->server_count > 1) {
        rest =
            static_cast<DSSL_ServerInfo**>(std::malloc(sizeof(DSSL_ServerInfo*) * (env->server_count - 1)));
        if (!rest) return 0;
        int j = 0;
        for (int i = 0; i < env->server_count; ++i)
            if (i != idx) rest[j++] = env->servers[i];
    }
    // Sessions may still point at the entry: it stays until the last of them
    // lets go (set_server_info); one that none points at goes now.
    if (entry->session_refs) {
        if (append_ptr(&env->retired_servers, &env->retired_server_count, entry) < 0) {
            std::free(rest);
            return 0;
        }
        entry->retired = 1;
    } else {
        DSSL_ServerInfoFree(entry);
    }
    std::free(env->servers);
    env->servers = rest;
    --env->server_count;
    return 1;
}

void DSSL_ServerInfoFree(DSSL_ServerInfo* entry) {
    if (!entry) return;
    EVP_PKEY_free(entry->pkey);
    std::free(entry);
}

int ssls_register_missing_key_server(DSSL_Session* sess) {
    if (!sess || !sess->env || sess->env->key_count == 0) return 0;
    ip_addr dst{};
    uint16_t dport = 0;
    if (!packet_endpoints(sess->current_packet, nullptr, nullptr, &dst, &dport)) return 0;
    if (DSSL_EnvIsMissingKeyServer(sess->env, &dst, dport)) return 0;
    DSSL_ServerInfo* e = new_server(&dst, dport, nullptr);
    if (!e) return DSSL_E_OUT_OF_MEMORY;
    int rc = DSSL_EnvAddMissingKeyServerInfo(sess->env, e);
    if (rc < 0) {
        DSSL_ServerInfoFree(e);
        return rc;
    }
    raise_event(sess, DSSL_EVENT_MISSING_KEY_SERVER, e);
    return 0;
}

DSSL_Session* DSSL_EnvCreateSession(DSSL_Env* env, const ip_addr* addr1, uint16_t port1, const ip_addr* addr2,
                                    uint16_t port2) {
    if (!env) return nullptr;
    DSSL_ServerInfo* si = DSSL_EnvFindServerInfo(env, addr1, port1);
    if (!si) si = DSSL_EnvFindServerInfo(env, addr2, port2);
    auto* sess = static_cast<DSSL_Session*>(std::malloc(sizeof(DSSL_Session)));
    if (!sess) return nullptr;
    DSSL_SessionInit(env, sess, si);
    return sess;
}

int DSSL_SessionInit(DSSL_Env* env, DSSL_Session* sess, DSSL_ServerInfo* entry) {
    std::memset(sess, 0, sizeof(*sess));
    sess->env = env;
    set_server_info(sess, entry);
    dssl_decoder_stack_init(&sess->client_stack);
    dssl_decoder_stack_init(&sess->server_stack);
    dssl_certificate_info_init(&sess->certificate);
    return 0;
}

void DSSL_EnvOnSessionClosing(DSSL_Env* /*env*/, DSSL_Session* /*sess*/) {}

void DSSL_SessionDeInit(DSSL_Session* sess) {
    if (!sess) return;
    DSSL_EnvOnSessionClosing(sess->env, sess);
    set_server_info(sess, nullptr);
    std::free(sess->client_cipher_suites);
    sess->client_cipher_suites = nullptr;
    std::free(sess->client_compression_methods);
    sess->client_compression_methods = nullptr;
    ssls_free_extension_data(sess);
    dssl_decoder_stack_deinit(&sess->client_stack);
    dssl_decoder_stack_deinit(&sess->server_stack);
    ssl3_free_handshake_digests(sess);
    wipe(sess->master_secret, sizeof(sess->master_secret));
    wipe(sess->pre_master_secret, sizeof(sess->pre_master_secret));
}

void DSSL_SessionSetCallback(DSSL_Session* sess, DataCallbackProc data_callback,
                             ErrorCallbackProc error_callback, void* user_data) {
    if (!sess) return;
    sess->data_callback = data_callback;
    sess->error_callback = error_callback;
    sess->user_data = user_data;
}

void DSSL_SessionSetEventCallback(DSSL_Session* sess, EventCallbackProc event_callback) {
    if (sess) sess->event_callback = event_callback;
}

int ssls_get_decrypt_buffer(DSSL_Session* sess, u_char** out, uint32_t len) {
    if (!out || len == 0 || !sess || !sess->env) return DSSL_E_INVALID_PARAMETER;
    if (len > DSSL_DECRYPT_BUFFER_SIZE) return DSSL_E_OUT_OF_MEMORY;
    *out = sess->env->decrypt_buffer;
    return 0;
}

int ssls_get_decompress_buffer(DSSL_Session* sess, u_char** out, uint32_t len) {
    if (!out || len == 0 || !sess || !sess->env) return DSSL_E_INVALID_PARAMETER;
    if (len > DSSL_DECOMPRESS_BUFFER_SIZE) return DSSL_E_OUT_OF_MEMORY;
    *out = sess->env->decompress_buffer;
    return 0;
}

void ssls_release_decrypt_buffer(DSSL_Session* /*sess*/) {}
void ssls_release_decompress_buffer(DSSL_Session* /*sess*/) {}

EVP_PKEY* ssls_get_session_private_key(DSSL_Session* sess) {
    if (!sess) return nullptr;
    if (sess->session_key) return sess->session_key;
    return sess->server_info ? sess->server_info->pkey : nullptr;
}

int dssl_rsa_decrypt(EVP_PKEY* key, const u_char* in, uint32_t in_len, u_char* out, uint32_t out_cap) {
    if (!key || !in || !out || EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA) return -1;
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
    if (!ctx) return -1;
    int result = -1;
    if (EVP_PKEY_decrypt_init(ctx) > 0 && EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) > 0) {
        // Implicit rejection (OpenSSL 3.2+) turns a failed decryption into
        // random bytes; key probing needs the failure, so switch it off.
        const OSSL_PARAM* settable = EVP_PKEY_CTX_settable_params(ctx);
        if (settable && OSSL_PARAM_locate_const(settable, "rsa_pkcs1_implicit_rejection")) {
            unsigned int zero = 0;
            OSSL_PARAM params[] = {OSSL_PARAM_construct_uint("rsa_pkcs1_implicit_rejection", &zero),
                                   OSSL_PARAM_construct_end()};
            EVP_PKEY_CTX_set_params(ctx, params);
        }
        size_t need = 0;
        if (EVP_PKEY_decrypt(ctx, nullptr, &need, in, in_len) > 0) {
            u_char* tmp = static_cast<u_char*>(std::malloc(need ? need : 1));
            size_t outlen = need;
            if (tmp && EVP_PKEY_decrypt(ctx, tmp, &outlen, in, in_len) > 0 && outlen <= out_cap) {
                std::memcpy(out, tmp, outlen);
                result = static_cast<int>(outlen);
            }
            if (tmp) {
                wipe(tmp, need);
                std::free(tmp);
            }
        }
    }
    EVP_PKEY_CTX_free(ctx);
    ERR_clear_error();
    return result;
}

EVP_PKEY* ssls_try_ssl_keys(DSSL_Session* sess, const u_char* data, uint32_t len, u_char* out,
                            uint32_t* out_len, uint32_t expected_len) {
    if (!sess || !sess->env || sess->env->key_count == 0) return nullptr;
    DSSL_Env* env = sess->env;
    EVP_PKEY* found = nullptr;
    for (int i = 0; i < env->key_count && !found; ++i) {
        EVP_PKEY* k = env->keys[(env->next_key_index + i) % env->key_count];
        int n = dssl_rsa_decrypt(k, data, len, out, *out_len);
        // A wrong key can pass the padding check by chance (or, with implicit
        // rejection, always): demand the expected length as well.
        if (n >= 0 && (expected_len == 0 || static_cast<uint32_t>(n) == expected_len)) {
            found = k;
            *out_len = static_cast<uint32_t>(n);
        }
    }
    env->next_key_index = (env->next_key_index + 1) % env->key_count;
    return found;
}

int ssls_register_ssl_key(DSSL_Session* sess, EVP_PKEY* key) {
    if (!sess || !sess->env || !key) return DSSL_E_INVALID_PARAMETER;
    DSSL_Env* env = sess->env;
    ip_addr dst{};
    uint16_t dport = 0;
    const bool per_session = (env->flags & DSSL_ENV_FLAG_PER_SESSION_KEY) != 0;
    if (per_session) sess->session_key = key;
    if (!packet_endpoints(sess->current_packet, nullptr, nullptr, &dst, &dport)) return 0;
    DSSL_ServerInfo* si = DSSL_EnvFindServerInfo(env, &dst, dport);
    if (!si) {
        if (!EVP_PKEY_up_ref(key)) return DSSL_E_OUT_OF_MEMORY;
        si = new_server(&dst, dport, key);
        if (!si) {
            EVP_PKEY_free(key);
            return DSSL_E_OUT_OF_MEMORY;
        }
        int rc = DSSL_EnvAddServer(env, si);
        if (rc < 0) {
            DSSL_ServerInfoFree(si);
            return rc;
        }
    }
    if (!per_session) {
        set_server_info(sess, si);
        sess->flags |= SSF_TEMPORARY_SERVER_INFO;
    }
    return 0;
}

void dssl_session_set_current_packet(DSSL_Session* session, DSSL_Pkt* pkt) {
    if (session) session->current_packet = pkt;
}

uint32_t dssl_session_get_flags(const DSSL_Session* session) { return session ? session->flags : 0; }

int dssl_session_get_stack_state(const DSSL_Session* session, NM_PacketDir dir) {
    if (!session) return 0;
    return static_cast<int>(dir == NM_DIR_CLIENT_TO_SERVER ? session->client_stack.state
                                                           : session->server_stack.state);
}

void dssl_env_get_usage(const DSSL_Env* env, uint32_t* session_cache_entries, uint32_t* servers,
                        uint32_t* missing_key_servers, uint32_t* keys) {
    if (session_cache_entries)
        *session_cache_entries = env && env->session_cache.count && env->session_cache.data
                                     ? env->session_cache.count(env->session_cache.data)
                                     : 0;
    if (servers) *servers = env ? static_cast<uint32_t>(env->server_count) : 0;
    if (missing_key_servers)
        *missing_key_servers = env ? static_cast<uint32_t>(env->missing_key_server_count) : 0;
    if (keys) *keys = env ? static_cast<uint32_t>(env->key_count) : 0;
}
