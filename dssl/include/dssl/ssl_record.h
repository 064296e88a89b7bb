/* Record layer: version detection, record decoders, MACs, compression. */
#pragma once

#include "dssl/ssl_session.h"

#define DSSL_MAX_RECORD_LENGTH 17408
/* Longest handshake message waited for across records. The 24-bit length
 * would let a peer make a session buffer 16 MiB per direction; no real
 * message (certificate chains, CA lists) comes near this, and OpenSSL peers
 * refuse far less. */
#define DSSL_MAX_HANDSHAKE_MESSAGE_LENGTH (256u * 1024u)

int ssl_detect_client_hello_version(const u_char* data, uint32_t len, uint16_t* version);
int ssl_detect_server_hello_version(const u_char* data, uint32_t len, uint16_t* version);
int ssl_is_ssl3_record(const u_char* data, uint32_t len);
int ssl_is_ssl2_record(const u_char* data, uint32_t len);

int ssl3_record_layer_decoder(void* stack, NM_PacketDir dir, const u_char* data, uint32_t len,
                              uint32_t* consumed);
int ssl2_record_layer_decoder(void* stack, NM_PacketDir dir, const u_char* data, uint32_t len,
                              uint32_t* consumed);
int ssl3_change_cipher_spec_decoder(void* stack, NM_PacketDir dir, const u_char* data, uint32_t len,
                                    uint32_t* consumed);
int ssl3_alert_decoder(void* stack, NM_PacketDir dir, const u_char* data, uint32_t len, uint32_t* consumed);
int ssl_application_data_decoder(void* stack, NM_PacketDir dir, const u_char* data, uint32_t len,
                                 uint32_t* consumed);

int ssl3_calculate_mac(dssl_decoder_stack* stack, u_char content_type, const u_char* data, uint32_t len,
                       u_char* out);
int tls1_calculate_mac(dssl_decoder_stack* stack, u_char content_type, const u_char* data, uint32_t len,
                       u_char* out);
int ssl2_calculate_mac(dssl_decoder_stack* stack, u_char content_type, const u_char* data, uint32_t len,
                       u_char* out);
void DSSL_format_sequence(uint64_t sequence, u_char* out);

int dssl_compr_init(uint8_t method, void** state);
void dssl_compr_deinit(uint8_t method, void* state);
int dssl_decompress(uint8_t method, void* state, const u_char* in, uint32_t in_len, u_char* out,
                    uint32_t* out_len);
