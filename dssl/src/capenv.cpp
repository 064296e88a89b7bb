#include "dssl/capenv.h"

#include <cstdlib>

int CapEnvCreate(pcap_t* handle, int session_table_size, int ssl_cache_timeout, int tcp_timeout,
                 int udp_timeout, int ip_timeout, int arp_timeout,
                 const DSSL_SessionCacheCallbacks* session_cache,
                 const DSSL_TicketCacheCallbacks* ticket_cache, CapEnv** out) {
    if (!out) return DSSL_E_INVALID_PARAMETER;
    *out = nullptr;
    pcap_handler link_handler = nullptr;
    if (handle) {
        link_handler = GetPcapHandler(handle);
        if (!link_handler) return DSSL_E_UNSUPPORTED_LINK_TYPE;
    }
    CapEnv* env = static_cast<CapEnv*>(std::calloc(1, sizeof(CapEnv)));
    if (!env) return DSSL_E_OUT_OF_MEMORY;
    env->pcap_handle = handle;
    env->link_handler = link_handler;

    auto or_default = [](int v, int d) { return static_cast<uint64_t>(v == 0 ? d : v); };
    uint32_t buckets = session_table_size > 0 ? static_cast<uint32_t>(session_table_size) : 1u;
    env->session_table = CreateSessionTable(buckets, or_default(tcp_timeout, DSSL_DEFAULT_TCP_TIMEOUT),
                                            or_default(udp_timeout, DSSL_DEFAULT_IDLE_TIMEOUT),
                                            or_default(ip_timeout, DSSL_DEFAULT_IDLE_TIMEOUT),
                                            or_default(arp_timeout, DSSL_DEFAULT_IDLE_TIMEOUT));
    if (!env->session_table) {
        std::free(env);
        return DSSL_E_OUT_OF_MEMORY;
    }
    env->session_table->env = env;
    env->ssl_env = DSSL_EnvCreate(session_table_size, ssl_cache_timeout, session_cache, ticket_cache);
    if (!env->ssl_env) {
        CapEnvDestroy(env);
        return DSSL_E_OUT_OF_MEMORY;
    }
    *out = env;
    return 0;
}

void CapEnvDestroy(CapEnv* env) {
    if (!env) return;
    if (env->session_table) {
        DestroySessionTable(env->session_table);
        env->session_table = nullptr;
    }
    if (env->ssl_env) {
        DSSL_EnvDestroy(env->ssl_env);
        env->ssl_env = nullptr;
    }
    for (int i = 0; i < env->tcp_server_count; ++i) std::free(env->tcp_servers[i]);
    std::free(env->tcp_servers);
    std::free(env);
}

static bool opens_session(int type, const DSSL_Pkt* p) {
    switch (type) {
        case SESSION_TYPE_TCP:
        case SESSION_TYPE_TCP_UNDECIDED:
            if (PKT_HAS_TCP_FLAG(p, DSSL_TCP_SYN)) return true;
            if (PKT_HAS_TCP_FLAG(p, DSSL_TCP_FIN | DSSL_TCP_RST)) return false;
            return p->payload_length > 0;
        case SESSION_TYPE_UDP:
        case SESSION_TYPE_IP:
        case SESSION_TYPE_ARP:
            return true;
        default:
            return false;
    }
}

void CapEnvProcessPacket(CapEnv* env, DSSL_Pkt* pkt) {
    if (!env || !pkt) return;
    SessionTable* tbl = env->session_table;
    int kept = 0;
    NM_PacketDir dir = NM_DIR_UNKNOWN;
    TcpSession* s =
        (pkt->ip_hdr || pkt->arp_hdr) ? SessionTableFindSessionAndDirection(tbl, pkt, &dir) : nullptr;
    pkt->owner_session = s;
    if (s) {
        SessionProcessPacketInDirection(env, pkt, &kept, dir);
    } else if (pkt->ip_hdr || pkt->arp_hdr) {
        int type = _CaptureEnv_ResolveSessionType(env, pkt);
        if (opens_session(type, pkt)) {
            s = SessionTableCreateSession(tbl, pkt, type);
            pkt->owner_session = s;
            if (s) SessionProcessPacket(env, pkt, &kept);
        }
    }
    if (env->own_packets && !kept) PktFree(pkt, env);
    if (s && s->closing) SessionTableDestroySession(tbl, s);
}

int _CaptureEnv_ResolveSessionType(CapEnv* env, const DSSL_Pkt* p) {
    if (p->arp_hdr) return SESSION_TYPE_ARP;
    if (p->tcp_hdr) {
        if (CapEnvIsMissingKeyServerPacket(env, p)) return SESSION_TYPE_NONE;
        return CapEnvIsKnownTcpServerPacket(env, p) ? SESSION_TYPE_TCP : SESSION_TYPE_TCP_UNDECIDED;
    }
    if (p->udp_hdr) return SESSION_TYPE_UDP;
    if (p->ip_hdr) return SESSION_TYPE_IP;
    return SESSION_TYPE_NONE;
}

// ---------------------------------------------------------------------------

void CapEnvSetSessionCallback(CapEnv* env, CapEnvSessionCallback cb, void* user_data) {
    env->session_callback = cb;
    env->session_callback_data = user_data;
}
void* CapEnvGetUserData(CapEnv* env) { return env->session_callback_data; }
void CapEnvSetCacheCallback(CapEnv* env, CapEnvCacheCallback cb) { env->cache_callback = cb; }
void CapEnvSetIsCacheEnabledCallback(CapEnv* env, CapEnvIsCacheEnabledCallback cb) {
    env->is_cache_enabled_callback = cb;
}
void CapEnvSetOwnPackets(CapEnv* env, int own) { env->own_packets = own; }
void CapEnvSetSslPassThru(CapEnv* env, int pass_thru) { env->ssl_pass_thru = pass_thru; }
void CapEnvSetMaxSessionCount(CapEnv* env, int max_sessions) {
    env->session_table->max_sessions = max_sessions;
}
int CapEnvGetMaxSessionCount(const CapEnv* env) { return env->session_table->max_sessions; }
void CapEnvSetSessionCleanupLimit(CapEnv* env, int limit) {
    env->session_table->cleanup_limit = limit > 0 ? static_cast<uint32_t>(limit) : 0u;
}
void CapEnvSetMaxReassemblyPacketCount(CapEnv* env, int max_packets) {
    env->session_table->max_queued_packets = max_packets;
}
int CapEnvGetMaxReassemblyPacketCount(const CapEnv* env) { return env->session_table->max_queued_packets; }
void CapEnvSetMaxReassemblyBytes(CapEnv* env, uint64_t max_bytes) {
    env->session_table->max_queued_bytes = max_bytes;
}
void CapEnvSetTcpCleanupOffset(CapEnv* env, int offset) {
    env->session_table->cleanup_offset = offset > 0 ? static_cast<uint32_t>(offset) : 0u;
}

// ---------------------------------------------------------------------------

int CapEnvAddSSLKey(CapEnv* env, EVP_PKEY* key) {
    if (!env->ssl_env) return DSSL_E_NOT_IMPL;
    return DSSL_AddSSLKey(env->ssl_env, key);
}

int CapEnvSetSSL_ServerInfo(CapEnv* env, const ip_addr* addr, uint16_t port, const char* key_file,
                            const char* password) {
    if (!env->ssl_env) return DSSL_E_UNINITIALIZED_ARGUMENT;
    return DSSL_EnvSetServerInfo(env->ssl_env, addr, port, key_file, password);
}

int CapEnvSetSSL_ServerInfoWithKey(CapEnv* env, const ip_addr* addr, uint16_t port, EVP_PKEY* key) {
    if (!env->ssl_env) return DSSL_E_UNINITIALIZED_ARGUMENT;
    return DSSL_EnvSetServerInfoWithKey(env->ssl_env, addr, port, key);
}

DSSL_ServerInfo* CapEnvFindDSSL_ServerInfo(CapEnv* env, const ip_addr* addr, uint16_t port) {
    if (!env->ssl_env) return nullptr;
    return DSSL_EnvFindServerInfo(env->ssl_env, addr, port);
}

int CapEnvIsSSLPacket(const CapEnv* env, const DSSL_Pkt* p) {
    if (!env || !env->ssl_env || !p->ip_hdr || !p->tcp_hdr) return 0;
    ip_addr src{}, dst{};
    GET_IP_SRC_ST(p->ip_hdr, &src);
    GET_IP_DST_ST(p->ip_hdr, &dst);
    if (DSSL_EnvFindServerInfo(env->ssl_env, &dst, PKT_TCP_DPORT(p))) return 1;
    return DSSL_EnvFindServerInfo(env->ssl_env, &src, PKT_TCP_SPORT(p)) ? 1 : 0;
}

int CapEnvIsMissingKeyServerPacket(const CapEnv* env, const DSSL_Pkt* p) {
    if (!env || !env->ssl_env || !p->ip_hdr || !p->tcp_hdr) return 0;
    ip_addr src{}, dst{};
    GET_IP_SRC_ST(p->ip_hdr, &src);
    GET_IP_DST_ST(p->ip_hdr, &dst);
    if (DSSL_EnvIsMissingKeyServer(env->ssl_env, &dst, PKT_TCP_DPORT(p))) return 1;
    return DSSL_EnvIsMissingKeyServer(env->ssl_env, &src, PKT_TCP_SPORT(p)) ? 1 : 0;
}

// ---------------------------------------------------------------------------

static bool address_mask_match(const ip_addr* addr, const IpPortWildCard* e) {
    ip_addr x = *addr;
    if (ADDR_XOR_ST(&x, &e->address) != 0) return false;
    if (ADDR_OR_ST(&x, &e->wildcard_mask) != 0) return false;
    return ADDR_CMP_ST(&x, &e->wildcard_mask) == 0;
}

int IpWildCardMatch(const ip_addr* addr, uint16_t port, const IpPortWildCard* e) {
    return (e->port == 0 || e->port == port) && address_mask_match(addr, e);
}

int CapEnvAddTcpServer(CapEnv* env, const ip_addr* address, const ip_addr* wildcard_mask, uint16_t port) {
    for (int i = 0; i < env->tcp_server_count; ++i) {
        const IpPortWildCard* e = env->tcp_servers[i];
        if (e->port == port && ADDR_CMP_ST(&e->address, address) == 0 &&
            ADDR_CMP_ST(&e->wildcard_mask, wildcard_mask) == 0)
            return 0;
    }
    IpPortWildCard* e = static_cast<IpPortWildCard*>(std::calloc(1, sizeof(IpPortWildCard)));
    if (!e) return DSSL_E_OUT_OF_MEMORY;
    auto** grown = static_cast<IpPortWildCard**>(std::realloc(
        env->tcp_servers, sizeof(IpPortWildCard*) * static_cast<size_t>(env->tcp_server_count + 1)));
    if (!grown) {
        std::free(e);
        return DSSL_E_OUT_OF_MEMORY;
    }
    e->address = *address;
    e->wildcard_mask = *wildcard_mask;
    e->port = port;
    env->tcp_servers = grown;
    env->tcp_servers[env->tcp_server_count++] = e;
    return 0;
}

int CapEnvIsKnownTcpServerPacket(const CapEnv* env, const DSSL_Pkt* p) {
    if (!env || !p || !p->ip_hdr || !p->tcp_hdr) return 0;
    ip_addr src{}, dst{};
    GET_IP_SRC_ST(p->ip_hdr, &src);
    GET_IP_DST_ST(p->ip_hdr, &dst);
    uint16_t sport = PKT_TCP_SPORT(p), dport = PKT_TCP_DPORT(p);
    for (int i = 0; i < env->tcp_server_count; ++i) {
        const IpPortWildCard* e = env->tcp_servers[i];
        if ((e->port == 0 || e->port == sport) && address_mask_match(&src, e)) return 2;
        if ((e->port == 0 || e->port == dport) && address_mask_match(&dst, e)) return 1;
    }
    return 0;
}

void CapEnvGetMemoryUsage(const CapEnv* env, uint32_t* sessions, uint32_t* ssl_cache_entries,
                          uint32_t* queued_packets, uint64_t* queued_bytes, uint32_t* ssl_servers,
                          uint32_t* missing_key_servers, uint32_t* ssl_keys) {
    const SessionTable* tbl = env->session_table;
    if (sessions) *sessions = tbl ? static_cast<uint32_t>(tbl->session_count) : 0;
    if (queued_packets) *queued_packets = tbl ? static_cast<uint32_t>(tbl->queued_packets) : 0;
    if (queued_bytes) *queued_bytes = tbl ? tbl->queued_bytes : 0;
    if (ssl_cache_entries) *ssl_cache_entries = 0;
    if (ssl_servers) *ssl_servers = 0;
    if (missing_key_servers) *missing_key_servers = 0;
    if (ssl_keys) *ssl_keys = 0;
    if (env->ssl_env)
        dssl_env_get_usage(env->ssl_env, ssl_cache_entries, ssl_servers, missing_key_servers, ssl_keys);
}
