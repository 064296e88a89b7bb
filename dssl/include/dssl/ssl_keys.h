/* Master secret, key derivation and resumption. */
#pragma once

#include "dssl/ssl_session.h"

int ssls_set_session_version(DSSL_Session* sess, uint16_t version);
void ssls_align_ssl2_challenge(DSSL_Session* sess);
int ssls_decode_master_secret(DSSL_Session* sess);
int ssls_decode_extended_master_secret(DSSL_Session* sess);
int ssls_generate_keys(DSSL_Session* sess);
int ssls2_generate_keys(DSSL_Session* sess, const u_char* key_arg, uint32_t key_arg_len);

int ssl3_PRF(const u_char* secret, uint32_t secret_len, const u_char* seed1, uint32_t seed1_len,
             const u_char* seed2, uint32_t seed2_len, u_char* out, uint32_t out_len);
int tls1_PRF(const u_char* secret, uint32_t secret_len, const char* label, const u_char* seed1,
             uint32_t seed1_len, const u_char* seed2, uint32_t seed2_len, u_char* out, uint32_t out_len);
int tls1_2_PRF(const EVP_MD* digest, const u_char* secret, uint32_t secret_len, const char* label,
               const u_char* seed1, uint32_t seed1_len, const u_char* seed2, uint32_t seed2_len, u_char* out,
               uint32_t out_len);
int ssl2_PRF(const u_char* master, uint32_t master_len, const u_char* challenge, uint32_t challenge_len,
             const u_char* connection_id, uint32_t connection_id_len, u_char* out, uint32_t out_len);
int tls_p_hash(const EVP_MD* md, const u_char* secret, uint32_t secret_len, const u_char* seed,
               uint32_t seed_len, u_char* out, uint32_t out_len);

int ssls_lookup_session(DSSL_Session* sess);
int ssls_store_session(DSSL_Session* sess);
int ssls_init_from_tls_ticket(DSSL_Session* sess);
int ssls_store_new_ticket(DSSL_Session* sess, const u_char* ticket, uint32_t ticket_len);
void ssls_free_extension_data(DSSL_Session* sess);
