/* Buffering decoder stages and the per-direction decoder stack. */
#pragma once

#include <openssl/evp.h>
#include <stdint.h>
#include <sys/types.h>

#include "dssl/packet.h"

struct DSSL_Session_;

/* Decodes from the start of data; sets *consumed; returns 0 (done), a positive
 * value (needs more data) or a negative code. */
typedef int (*sslc_decode_proc)(void* handler_data, NM_PacketDir dir, const u_char* data, uint32_t len,
                                uint32_t* consumed);

typedef struct dssl_decoder_ {
    void* handler_data;
    sslc_decode_proc handler;
    uint32_t buffer_capacity;
    uint32_t buffered;
    u_char* buffer;
} dssl_decoder;

/* Stack states */
#define SS_Initial 0
#define SS_SeenClientHello 1
#define SS_SeenServerHello 2
#define SS_Established 3
#define SS_FatalAlert 4
#define SS_SeenCloseNotify 5

typedef struct dssl_decoder_stack_ {
    uint32_t state;
    dssl_decoder record_decoder;
    dssl_decoder handshake_decoder;
    dssl_decoder application_data_decoder;
    dssl_decoder alert_decoder;
    dssl_decoder change_cipher_spec_decoder;

    EVP_CIPHER_CTX* cipher;
    const EVP_MD* mac_digest;
    uint64_t sequence;
    u_char mac_secret[64];

    EVP_CIPHER_CTX* pending_cipher;
    const EVP_MD* pending_mac_digest;
    u_char pending_mac_secret[64];

    uint8_t compression_method;
    void* compression_state;
    uint8_t pending_compression_method;
    void* pending_compression_state;

    struct DSSL_Session_* sess;

    /* encrypt-then-MAC (RFC 7366) in force for the active / pending keys */
    uint8_t etm;
    uint8_t pending_etm;
    /* HMAC keyed with mac_secret, made when TLS keys become active */
    EVP_MAC_CTX* hmac;
    /* a handshake of this direction has finished: its keys are in force and
       application data may follow (before that it would be handed on as
       plaintext) */
    uint8_t keys_active;
} dssl_decoder_stack;

void dssl_decoder_init(dssl_decoder* decoder, sslc_decode_proc handler, void* handler_data);
void dssl_decoder_deinit(dssl_decoder* decoder);
int dssl_decoder_add_to_buffer(dssl_decoder* decoder, const u_char* data, uint32_t len);
int dssl_decoder_shift_buffer(dssl_decoder* decoder, uint32_t n);
int dssl_decoder_process(dssl_decoder* decoder, NM_PacketDir dir, const u_char* data, uint32_t len);

void dssl_decoder_stack_init(dssl_decoder_stack* stack);
void dssl_decoder_stack_deinit(dssl_decoder_stack* stack);
int dssl_decoder_stack_set(dssl_decoder_stack* stack, struct DSSL_Session_* sess, uint16_t version);
int sslc_is_decoder_stack_set(const dssl_decoder_stack* stack);
int dssl_decoder_stack_process(dssl_decoder_stack* stack, NM_PacketDir dir, const u_char* data, uint32_t len);
int dssl_decoder_stack_flip_cipher(dssl_decoder_stack* stack);
