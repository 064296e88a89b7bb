// What the session engine needs from the SSL/TLS layer: the environment and
// per-connection decoder records, the resumption-cache interfaces, and the
// functions the capture environment and the sessions call. The decoder itself
// lives behind these declarations; until it is built, dssl/src/ssl_placeholder.cpp
// provides an environment that keeps servers and keys but creates no decoder,
// so connections recognised as SSL are given up (type 0).
#pragma once

#include "dssl/packet.h"

#include <sys/time.h>

typedef struct evp_pkey_st EVP_PKEY;

struct DSSL_Env_;
typedef struct DSSL_Env_ DSSL_Env;
struct DSSL_Session_;
typedef struct DSSL_Session_ DSSL_Session;
struct DSSL_ServerInfo_;
typedef struct DSSL_ServerInfo_ DSSL_ServerInfo;

// Callbacks shared by the TCP session and its SSL decoder.
typedef void (*DataCallbackProc)(NM_PacketDir dir, void* user_data, u_char* data, uint32_t len,
                                 DSSL_Pkt* pkt);
typedef void (*ErrorCallbackProc)(void* user_data, int error_code);
typedef void (*EventCallbackProc)(void* user_data, int event, const void* data);

// What a session-id cache keeps per entry.
typedef struct DSSL_SessionKeyData_ {
    u_char master_secret[48];
    uint32_t master_secret_len;
    u_char ssl2_key_arg[8];
    uint16_t ssl2_key_arg_len;
    uint16_t cipher_suite;
    uint16_t key_flags;
} DSSL_SessionKeyData;

// What a ticket cache keeps per entry.
typedef struct DSSL_TLSSessionTicketData_ {
    uint16_t version;
    uint16_t cipher_suite;
    u_char compression_method;
    u_char master_secret[48];
} DSSL_TLSSessionTicketData;

typedef struct DSSL_SessionCacheCallbacks_ {
    void (*destroy)(void* data);
    int (*lookup)(void* data, const u_char* session_id, DSSL_SessionKeyData* out, const struct timeval* now);
    void (*store)(void* data, const DSSL_Session* session, const struct timeval* now);
    uint32_t (*count)(void* data);
    void* data;
} DSSL_SessionCacheCallbacks;

typedef struct DSSL_TicketCacheCallbacks_ {
    void (*destroy)(void* data);
    int (*lookup)(void* data, const u_char* ticket, uint32_t ticket_len, DSSL_TLSSessionTicketData* out);
    void (*store)(void* data, const DSSL_Session* session, const u_char* ticket, uint32_t ticket_len,
                  const struct timeval* now);
    void* data;
} DSSL_TicketCacheCallbacks;

// Session flag bits the session layer reads.
#define SSF_CLOSE_NOTIFY_RECEIVED 0x002
#define SSF_FATAL_ALERT_RECEIVED 0x004
#define SSF_SERVER_CLOSE_NOTIFY_RECEIVED 0x100

// Decoder stack state of a direction whose handshake has finished.
#define SSL_STACK_STATE_HANDSHAKE_DONE 3

// Environment
DSSL_Env* DSSL_EnvCreate(int cache_size, int session_timeout, const DSSL_SessionCacheCallbacks* session_cache,
                         const DSSL_TicketCacheCallbacks* ticket_cache);
void DSSL_EnvDestroy(DSSL_Env* env);
int DSSL_AddSSLKey(DSSL_Env* env, EVP_PKEY* key);
int DSSL_EnvSetServerInfo(DSSL_Env* env, const ip_addr* addr, uint16_t port, const char* key_file,
                          const char* password);
int DSSL_EnvSetServerInfoWithKey(DSSL_Env* env, const ip_addr* addr, uint16_t port, EVP_PKEY* key);
DSSL_ServerInfo* DSSL_EnvFindServerInfo(const DSSL_Env* env, const ip_addr* addr, uint16_t port);
DSSL_ServerInfo* DSSL_EnvIsMissingKeyServer(const DSSL_Env* env, const ip_addr* addr, uint16_t port);

// Sessions. DSSL_EnvCreateSession allocates with malloc; the caller runs
// DSSL_SessionDeInit and then free()s it.
DSSL_Session* DSSL_EnvCreateSession(DSSL_Env* env, const ip_addr* addr1, uint16_t port1, const ip_addr* addr2,
                                    uint16_t port2);
void DSSL_SessionDeInit(DSSL_Session* session);
void DSSL_SessionSetCallback(DSSL_Session* session, DataCallbackProc data_callback,
                             ErrorCallbackProc error_callback, void* user_data);
void DSSL_SessionSetEventCallback(DSSL_Session* session, EventCallbackProc event_callback);
int DSSL_SessionProcessData(DSSL_Session* session, NM_PacketDir dir, u_char* data, uint32_t len);

// 0 and the hello's version in *version when data starts with an SSL 2.0 or
// SSL 3.0/TLS ClientHello; -42 otherwise.
int ssl_detect_client_hello_version(const u_char* data, uint32_t len, uint16_t* version);

// Accessors the session layer uses, so that it needs no knowledge of the
// decoder's record layout.
void dssl_session_set_current_packet(DSSL_Session* session, DSSL_Pkt* pkt);
uint32_t dssl_session_get_flags(const DSSL_Session* session);
// Decoder stack state of the given direction (3: handshake finished).
int dssl_session_get_stack_state(const DSSL_Session* session, NM_PacketDir dir);
// Figures for CapEnvGetMemoryUsage; each out pointer may be null.
void dssl_env_get_usage(const DSSL_Env* env, uint32_t* session_cache_entries, uint32_t* servers,
                        uint32_t* missing_key_servers, uint32_t* keys);
