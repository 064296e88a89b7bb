/* Handshake decoders of SSL 2.0, SSL 3.0 and TLS 1.0 to 1.2. */
#pragma once

#include "dssl/ssl_session.h"

int ssl_decode_first_client_hello(DSSL_Session* sess, const u_char* data, uint32_t len, uint32_t* consumed);
int ssl3_decode_handshake_record(void* stack, NM_PacketDir dir, const u_char* data, uint32_t len,
                                 uint32_t* consumed);
int ssl3_decode_client_hello(DSSL_Session* sess, const u_char* body, uint32_t len);
int ssl3_decode_server_hello(DSSL_Session* sess, NM_PacketDir dir, const u_char* body, uint32_t len);
int ssl3_decode_client_key_exchange(DSSL_Session* sess, const u_char* body, uint32_t len);
int ssl2_decode_handshake(DSSL_Session* sess, NM_PacketDir dir, const u_char* data, uint32_t len,
                          uint32_t* consumed);
int ssl2_decode_client_master_key(DSSL_Session* sess, const u_char* body, uint32_t len, uint32_t* consumed);
int ssl2_handshake_record_decode_wrapper(void* stack, NM_PacketDir dir, const u_char* data, uint32_t len,
                                         uint32_t* consumed);

int ssl3_init_handshake_digests(DSSL_Session* sess);
int ssl3_update_handshake_digests(DSSL_Session* sess, const u_char* data, uint32_t len);
void ssl3_free_handshake_digests(DSSL_Session* sess);
// Feeds the waiting handshake bytes to the started digests: call before
// reading any of them. 0 or DSSL_E_OUT_OF_MEMORY.
int ssl3_flush_handshake_digests(DSSL_Session* sess);

int ssl3_decode_finished(DSSL_Session* sess, NM_PacketDir dir, const u_char* body, uint32_t len);
int tls1_decode_finished(DSSL_Session* sess, NM_PacketDir dir, const u_char* body, uint32_t len);
int tls_1_2_decode_finished(DSSL_Session* sess, NM_PacketDir dir, const u_char* body, uint32_t len);
void ssls_handshake_done(DSSL_Session* sess);
