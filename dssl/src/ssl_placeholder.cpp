// Stand-in for the SSL/TLS layer until the decoder is built: the environment
// keeps its servers, keys and cache interfaces, but no decoder is ever
// created, so a TCP connection recognised as SSL is given up (type 0), as the
// session layer does whenever a decoder cannot be created. The SSL layer
// replaces this file as a whole; the declarations are in dssl/ssl_link.h.
#include "dssl/ssl_link.h"

#include "dssl/errors.h"

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstdio>
#include <cstdlib>
#include <new>
#include <vector>

struct DSSL_ServerInfo_ {
    ip_addr addr;
    uint16_t port;
    EVP_PKEY* pkey;
};

struct DSSL_Env_ {
    std::vector<DSSL_ServerInfo*> servers;
    std::vector<DSSL_ServerInfo*> missing_key_servers;
    std::vector<EVP_PKEY*> keys;
    DSSL_SessionCacheCallbacks session_cache{};
    DSSL_TicketCacheCallbacks ticket_cache{};
    int cache_size = 0;
    int session_timeout = 3600;
};

namespace {

DSSL_ServerInfo* find(const std::vector<DSSL_ServerInfo*>& list, const ip_addr* addr, uint16_t port) {
    for (DSSL_ServerInfo* si : list)
        if (si->port == port && ADDR_CMP_ST(&si->addr, addr) == 0) return si;
    return nullptr;
}

void free_server(DSSL_ServerInfo* si) {
    if (si->pkey) EVP_PKEY_free(si->pkey);
    delete si;
}

int password_cb(char* buf, int size, int, void* userdata) {
    const char* pwd = static_cast<const char*>(userdata);
    int len = static_cast<int>(std::strlen(pwd));
    if (len > size) len = size;
    std::memcpy(buf, pwd, static_cast<size_t>(len));
    return len;
}

}  // namespace

DSSL_Env* DSSL_EnvCreate(int cache_size, int session_timeout, const DSSL_SessionCacheCallbacks* session_cache,
                         const DSSL_TicketCacheCallbacks* ticket_cache) {
    DSSL_Env* env = new (std::nothrow) DSSL_Env;
    if (!env) return nullptr;
    env->cache_size = cache_size;
    env->session_timeout = session_timeout ? session_timeout : 3600;
    if (session_cache) env->session_cache = *session_cache;
    if (ticket_cache) env->ticket_cache = *ticket_cache;
    return env;
}

void DSSL_EnvDestroy(DSSL_Env* env) {
    if (!env) return;
    for (DSSL_ServerInfo* si : env->servers) free_server(si);
    for (DSSL_ServerInfo* si : env->missing_key_servers) free_server(si);
    if (env->session_cache.destroy && env->session_cache.data) env->session_cache.destroy(env->session_cache.data);
    if (env->ticket_cache.destroy && env->ticket_cache.data) env->ticket_cache.destroy(env->ticket_cache.data);
    for (EVP_PKEY* k : env->keys) EVP_PKEY_free(k);
    delete env;
}

int DSSL_AddSSLKey(DSSL_Env* env, EVP_PKEY* key) {
    if (!env || !key) return DSSL_E_INVALID_PARAMETER;
    for (EVP_PKEY* k : env->keys)
        if (k == key) return 0;
    env->keys.push_back(key);
    return 0;
}

int DSSL_EnvSetServerInfoWithKey(DSSL_Env* env, const ip_addr* addr, uint16_t port, EVP_PKEY* key) {
    if (!env || !key) return DSSL_E_INVALID_PARAMETER;
    if (find(env->servers, addr, port)) {
        EVP_PKEY_free(key);
        return 0;
    }
    DSSL_ServerInfo* si = new (std::nothrow) DSSL_ServerInfo_{*addr, port, key};
    if (!si) {
        EVP_PKEY_free(key);
        return DSSL_E_OUT_OF_MEMORY;
    }
    env->servers.push_back(si);
    return 0;
}

int DSSL_EnvSetServerInfo(DSSL_Env* env, const ip_addr* addr, uint16_t port, const char* key_file,
                          const char* password) {
    if (!env || !key_file) return DSSL_E_INVALID_PARAMETER;
    FILE* f = std::fopen(key_file, "r");
    if (!f) return DSSL_E_SSL_PRIVATE_KEY_FILE_OPEN;
    EVP_PKEY* key = PEM_read_PrivateKey(f, nullptr, password_cb, const_cast<char*>(password ? password : ""));
    std::fclose(f);
    if (!key) return DSSL_E_SSL_LOAD_PRIVATE_KEY;
    return DSSL_EnvSetServerInfoWithKey(env, addr, port, key);
}

DSSL_ServerInfo* DSSL_EnvFindServerInfo(const DSSL_Env* env, const ip_addr* addr, uint16_t port) {
    return env ? find(env->servers, addr, port) : nullptr;
}

DSSL_ServerInfo* DSSL_EnvIsMissingKeyServer(const DSSL_Env* env, const ip_addr* addr, uint16_t port) {
    return env ? find(env->missing_key_servers, addr, port) : nullptr;
}

DSSL_Session* DSSL_EnvCreateSession(DSSL_Env*, const ip_addr*, uint16_t, const ip_addr*, uint16_t) {
    return nullptr;
}

void DSSL_SessionDeInit(DSSL_Session*) {}
void DSSL_SessionSetCallback(DSSL_Session*, DataCallbackProc, ErrorCallbackProc, void*) {}
void DSSL_SessionSetEventCallback(DSSL_Session*, EventCallbackProc) {}
int DSSL_SessionProcessData(DSSL_Session*, NM_PacketDir, u_char*, uint32_t) { return DSSL_E_NOT_IMPL; }
void dssl_session_set_current_packet(DSSL_Session*, DSSL_Pkt*) {}
uint32_t dssl_session_get_flags(const DSSL_Session*) { return 0; }
int dssl_session_get_stack_state(const DSSL_Session*, NM_PacketDir) { return 0; }

void dssl_env_get_usage(const DSSL_Env* env, uint32_t* session_cache_entries, uint32_t* servers,
                        uint32_t* missing_key_servers, uint32_t* keys) {
    if (session_cache_entries)
        *session_cache_entries = (env->session_cache.count && env->session_cache.data)
                                     ? env->session_cache.count(env->session_cache.data)
                                     : 0;
    if (servers) *servers = static_cast<uint32_t>(env->servers.size());
    if (missing_key_servers) *missing_key_servers = static_cast<uint32_t>(env->missing_key_servers.size());
    if (keys) *keys = static_cast<uint32_t>(env->keys.size());
}
