/* SSL environment (one per capture environment), known servers and their
 * private keys, resumption cache interfaces, and the per-connection SSL
 * session record. Plain functions, no threads, no locks: an environment and
 * its sessions belong to one processing thread. */
#pragma once

#include <openssl/evp.h>
#include <stdint.h>
#include <sys/time.h>
#include <sys/types.h>

#include "dssl/errors.h"
#include "dssl/packet.h"
#include "dssl/ssl_certificate.h"
#include "dssl/ssl_decoder.h"
#include "dssl/ssl_link.h"

#define DSSL_ENV_FLAG_PER_SESSION_KEY 0x1

#define DSSL_DECRYPT_BUFFER_SIZE 33791
#define DSSL_DECOMPRESS_BUFFER_SIZE 32767

/* Session flags */
#define SSF_CLIENT_SESSION_ID_SET 0x001
#define SSF_TEMPORARY_SERVER_INFO 0x008
#define SSF_SSLV2_CHALLENGE 0x010
#define SSF_TLS_CLIENT_TICKET 0x020
#define SSF_TLS_SERVER_TICKET 0x040
#define SSF_EPHEMERAL_KEY_EXCHANGE 0x080
#define SSF_CLIENT_EXTENDED_MASTER_SECRET 0x200
#define SSF_SERVER_EXTENDED_MASTER_SECRET 0x400
/* encrypt-then-MAC (extension 22) offered by the client / accepted by the server */
#define SSF_CLIENT_ENCRYPT_THEN_MAC 0x800
#define SSF_SERVER_ENCRYPT_THEN_MAC 0x1000

/* Events raised through the session's event callback */
#define DSSL_EVENT_SERVER_KEY_WITHDRAWN 1
#define DSSL_EVENT_HANDSHAKE_COMPLETE 2
#define DSSL_EVENT_MISSING_KEY_SERVER 3

#define DSSL_KEY_FLAG_EPHEMERAL 0x80

struct DSSL_ServerInfo_ {
    ip_addr addr;
    uint16_t port;
    EVP_PKEY* pkey;
    /* Sessions whose server_info this entry is; a withdrawn entry is freed
     * when the last of them lets go. */
    uint32_t session_refs;
    uint8_t retired;
};

struct DSSL_Env_ {
    uint32_t flags;
    DSSL_ServerInfo** servers;
    int server_count;
    DSSL_ServerInfo** missing_key_servers;
    int missing_key_server_count;
    DSSL_SessionCacheCallbacks session_cache;
    DSSL_TicketCacheCallbacks ticket_cache;
    EVP_PKEY** keys;
    int key_count;
    int next_key_index;
    int session_timeout;
    int cache_size;
    u_char* decompress_buffer; /* DSSL_DECOMPRESS_BUFFER_SIZE bytes */
    u_char* decrypt_buffer;    /* DSSL_DECRYPT_BUFFER_SIZE bytes */
    /* Entries withdrawn from servers that sessions still point at; each is
     * freed when its last session lets go of it, or with the environment. */
    DSSL_ServerInfo** retired_servers;
    int retired_server_count;
};

typedef int (*DSSL_DecodeFinishedProc)(DSSL_Session* sess, NM_PacketDir dir, const u_char* body,
                                       uint32_t len);
typedef int (*DSSL_CalculateMacProc)(dssl_decoder_stack* stack, u_char content_type, const u_char* data,
                                     uint32_t len, u_char* out);

struct DSSL_Session_ {
    DSSL_Env* env;
    uint16_t version;
    uint16_t client_version;
    uint32_t ssl2_hello;
    dssl_decoder_stack client_stack;
    dssl_decoder_stack server_stack;
    u_char client_random[32];
    u_char server_random[32];
    u_char pre_master_secret[48];
    u_char master_secret[48];
    u_char ssl2_key_arg[8];
    u_char session_id[32];
    uint32_t flags;
    DSSL_ServerInfo* server_info;
    EVP_PKEY* session_key;
    uint16_t client_cipher_suites_len;
    u_char* client_cipher_suites;
    uint8_t client_compression_count;
    u_char* client_compression_methods;
    uint16_t cipher_suite;
    uint16_t ssl2_key_arg_len;
    uint32_t wire_cipher_suite;
    uint8_t compression_method;
    EVP_MD_CTX* sha1_hash;
    EVP_MD_CTX* md5_hash;
    EVP_MD_CTX* sha256_hash;
    EVP_MD_CTX* sha384_hash;
    /* The handshake digests are fed lazily: the messages wait here until a
     * digest is read (only on the way to decryption) or the bytes pass a
     * bound, so that a handshake no key can decrypt hashes nothing.
     * handshake_digest_kinds: the digests started (bit 0 MD5, 1 SHA-1,
     * 2 SHA-256, 3 SHA-384), their contexts made only when first fed. */
    u_char* handshake_pending;
    uint32_t handshake_pending_len;
    uint32_t handshake_pending_cap;
    uint8_t handshake_digest_kinds;
    const EVP_MD* prf_digest;
    DSSL_DecodeFinishedProc decode_finished;
    DSSL_CalculateMacProc calculate_mac;
    DataCallbackProc data_callback;
    ErrorCallbackProc error_callback;
    EventCallbackProc event_callback;
    void* user_data;
    uint32_t challenge_len;
    uint32_t connection_id_len;
    uint32_t master_secret_len;
    struct timeval handshake_start;
    uint32_t handshake_time;
    DSSL_Pkt* current_packet;
    u_char* client_ticket;
    uint32_t client_ticket_len;
    DSSL_CertificateInfo certificate;
    /* direction of the data being decoded */
    NM_PacketDir current_dir;
};

/* Environment */
DSSL_Env* DSSL_EnvCreate(int cache_size, int session_timeout, const DSSL_SessionCacheCallbacks* session_cache,
                         const DSSL_TicketCacheCallbacks* ticket_cache);
void DSSL_EnvDestroy(DSSL_Env* env);
int DSSL_EnvSetFlags(DSSL_Env* env, uint32_t flags);
uint32_t DSSL_EnvGetFlags(const DSSL_Env* env);
int DSSL_CreateSSLSessionCache(DSSL_Env* env, int size, int timeout);

/* Keys */
int DSSL_AddSSLKey(DSSL_Env* env, EVP_PKEY* key);
int DSSL_GetSSLKeyIndex(const DSSL_Env* env, const EVP_PKEY* key);

/* Servers */
int DSSL_EnvAddServer(DSSL_Env* env, DSSL_ServerInfo* entry);
int DSSL_EnvSetServerInfoWithKey(DSSL_Env* env, const ip_addr* addr, uint16_t port, EVP_PKEY* key);
int DSSL_EnvSetServerInfo(DSSL_Env* env, const ip_addr* addr, uint16_t port, const char* key_file,
                          const char* password);
DSSL_ServerInfo* DSSL_EnvFindServerInfo(const DSSL_Env* env, const ip_addr* addr, uint16_t port);
int DSSL_EnvAddMissingKeyServer(DSSL_Env* env, const ip_addr* addr, uint16_t port);
int DSSL_EnvAddMissingKeyServerInfo(DSSL_Env* env, DSSL_ServerInfo* entry);
DSSL_ServerInfo* DSSL_EnvIsMissingKeyServer(const DSSL_Env* env, const ip_addr* addr, uint16_t port);
int DSSL_MoveServerToMissingKeyList(DSSL_Env* env, DSSL_ServerInfo* entry);
void DSSL_ServerInfoFree(DSSL_ServerInfo* entry);
int ssls_register_missing_key_server(DSSL_Session* sess);

/* Sessions */
DSSL_Session* DSSL_EnvCreateSession(DSSL_Env* env, const ip_addr* addr1, uint16_t port1, const ip_addr* addr2,
                                    uint16_t port2);
int DSSL_SessionInit(DSSL_Env* env, DSSL_Session* sess, DSSL_ServerInfo* entry);
void DSSL_SessionDeInit(DSSL_Session* sess);
void DSSL_SessionSetCallback(DSSL_Session* sess, DataCallbackProc data_callback,
                             ErrorCallbackProc error_callback, void* user_data);
void DSSL_SessionSetEventCallback(DSSL_Session* sess, EventCallbackProc event_callback);
void DSSL_EnvOnSessionClosing(DSSL_Env* env, DSSL_Session* sess);
int DSSL_SessionProcessData(DSSL_Session* sess, NM_PacketDir dir, u_char* data, uint32_t len);

/* Scratch buffers shared by the sessions of an environment */
int ssls_get_decrypt_buffer(DSSL_Session* sess, u_char** out, uint32_t len);
int ssls_get_decompress_buffer(DSSL_Session* sess, u_char** out, uint32_t len);
void ssls_release_decrypt_buffer(DSSL_Session* sess);
void ssls_release_decompress_buffer(DSSL_Session* sess);

/* Key selection */
EVP_PKEY* ssls_get_session_private_key(DSSL_Session* sess);
/* Probes the loaded keys on an encrypted secret; returns the first key that
 * decrypts it to expected_len bytes (0: any length), with the plain bytes in
 * out and *out_len (in: capacity of out), or null. */
EVP_PKEY* ssls_try_ssl_keys(DSSL_Session* sess, const u_char* data, uint32_t len, u_char* out,
                            uint32_t* out_len, uint32_t expected_len);
int ssls_register_ssl_key(DSSL_Session* sess, EVP_PKEY* key);
/* RSA PKCS #1 v1.5 private decryption without implicit rejection: a wrong key
 * fails instead of yielding random bytes. Returns the plain length or -1. */
int dssl_rsa_decrypt(EVP_PKEY* key, const u_char* in, uint32_t in_len, u_char* out, uint32_t out_cap);
