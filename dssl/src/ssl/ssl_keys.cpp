#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>

#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "dssl/ssl.h"
#include "ssl_internal.h"

using namespace dssl_internal;

namespace {

const EVP_MD* md_md5() { return dssl_digest_by_name("MD5"); }
const EVP_MD* md_sha1() { return dssl_digest_by_name("SHA1"); }
const EVP_MD* md_sha256() { return dssl_digest_by_name("SHA256"); }

struct Part {
    const u_char* data;
    size_t len;
};

// Digest over the concatenation of the parts; out must hold the digest size.
bool digest_parts(const EVP_MD* md, std::initializer_list<Part> parts, u_char* out) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    if (!ctx) return false;
    bool ok = EVP_DigestInit_ex(ctx, md, nullptr) > 0;
    for (const Part& p : parts)
        if (ok && p.len) ok = EVP_DigestUpdate(ctx, p.data, p.len) > 0;
    unsigned int n = 0;
    if (ok) ok = EVP_DigestFinal_ex(ctx, out, &n) > 0;
    EVP_MD_CTX_free(ctx);
    return ok;
}

// HMAC keyed once, computed many times.
class Hmac {
public:
    Hmac(const EVP_MD* md, const u_char* key, size_t key_len) {
        ctx_ = EVP_MAC_CTX_new(dssl_hmac_algorithm());
        if (!ctx_ || !md) return;
        OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST,
                                                                const_cast<char*>(EVP_MD_get0_name(md)), 0),
                               OSSL_PARAM_construct_end()};
        static const u_char empty = 0;
        ok_ = EVP_MAC_init(ctx_, key_len ? key : &empty, key_len, params) > 0;
        size_ = static_cast<size_t>(EVP_MD_get_size(md));
        keyed_ = ok_;
    }
    ~Hmac() { EVP_MAC_CTX_free(ctx_); }
    Hmac(const Hmac&) = delete;
    Hmac& operator=(const Hmac&) = delete;
    bool ok() const { return ok_; }
    size_t size() const { return size_; }
    bool compute(std::initializer_list<Part> parts, u_char* out) {
        if (!ok_) return false;
        if (!keyed_ && EVP_MAC_init(ctx_, nullptr, 0, nullptr) <= 0) return false;
        keyed_ = false;
        for (const Part& p : parts)
            if (p.len && EVP_MAC_update(ctx_, p.data, p.len) <= 0) return false;
        size_t n = 0;
        return EVP_MAC_final(ctx_, out, &n, EVP_MAX_MD_SIZE) > 0;
    }

private:
    EVP_MAC_CTX* ctx_ = nullptr;
    bool ok_ = false;
    bool keyed_ = false;
    size_t size_ = 0;
};

// P_hash over label || seed1 || seed2, XORed into out when xor_into is set.
int p_hash(const EVP_MD* md, const u_char* secret, uint32_t secret_len, const char* label,
           const u_char* seed1, uint32_t seed1_len, const u_char* seed2, uint32_t seed2_len, u_char* out,
           uint32_t out_len, bool xor_into) {
    Hmac h(md, secret, secret_len);
    if (!h.ok()) return DSSL_E_OUT_OF_MEMORY;
    const Part lbl{reinterpret_cast<const u_char*>(label), label ? std::strlen(label) : 0};
    const Part s1{seed1, seed1_len}, s2{seed2, seed2_len};
    SecretBuffer<EVP_MAX_MD_SIZE> a, block;
    const size_t n = h.size();
    if (!h.compute({lbl, s1, s2}, a)) return DSSL_E_OUT_OF_MEMORY;  // A(1)
    uint32_t done = 0;
    int rc = 0;
    while (done < out_len) {
        if (!h.compute({{a, n}, lbl, s1, s2}, block)) {
            rc = DSSL_E_OUT_OF_MEMORY;
            break;
        }
        uint32_t take = static_cast<uint32_t>(n) < out_len - done ? static_cast<uint32_t>(n) : out_len - done;
        for (uint32_t i = 0; i < take; ++i) out[done + i] = xor_into ? out[done + i] ^ block[i] : block[i];
        done += take;
        if (done < out_len && !h.compute({{a, n}}, a)) {
            rc = DSSL_E_OUT_OF_MEMORY;
            break;
        }
    }
    return rc;
}

bool is_sha384(const EVP_MD* md) { return md && EVP_MD_get_type(md) == NID_sha384; }
bool is_sha256_or_default(const EVP_MD* md) { return !md || EVP_MD_get_type(md) == NID_sha256; }

void release_pending_ciphers(DSSL_Session* sess) {
    for (dssl_decoder_stack* s : {&sess->client_stack, &sess->server_stack}) {
        EVP_CIPHER_CTX_free(s->pending_cipher);
        s->pending_cipher = nullptr;
    }
}

EVP_CIPHER_CTX* make_decrypt_ctx(const EVP_CIPHER* cipher, const u_char* key, const u_char* iv, bool gcm) {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    if (!ctx) return nullptr;
    bool ok = EVP_DecryptInit_ex(ctx, cipher, nullptr, key, gcm ? nullptr : iv) > 0;
    if (ok && gcm) ok = EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IV_FIXED, 4, const_cast<u_char*>(iv)) > 0;
    if (ok) EVP_CIPHER_CTX_set_padding(ctx, 0);
    if (!ok) {
        EVP_CIPHER_CTX_free(ctx);
        return nullptr;
    }
    return ctx;
}

bool name_is_null(const char* name) { return !name || std::strcmp(name, "NULL") == 0; }

}  // namespace

void ssls_align_ssl2_challenge(DSSL_Session* sess) {
    if (!(sess->flags & SSF_SSLV2_CHALLENGE)) return;
    uint32_t n = sess->challenge_len > 32 ? 32 : sess->challenge_len;
    if (n < 32) {
        std::memmove(sess->client_random + (32 - n), sess->client_random, n);
        std::memset(sess->client_random, 0, 32 - n);
    }
    sess->flags &= ~SSF_SSLV2_CHALLENGE;
}

int ssls_set_session_version(DSSL_Session* sess, uint16_t version) {
    switch (version) {
        case 2:
            sess->version = version;
            sess->decode_finished = nullptr;
            sess->calculate_mac = ssl2_calculate_mac;
            return 0;
        case 0x0300:
            sess->decode_finished = ssl3_decode_finished;
            sess->calculate_mac = ssl3_calculate_mac;
            break;
        case 0x0301:
        case 0x0302:
            sess->decode_finished = tls1_decode_finished;
            sess->calculate_mac = tls1_calculate_mac;
            break;
        case 0x0303:
            sess->decode_finished = tls_1_2_decode_finished;
            sess->calculate_mac = tls1_calculate_mac;
            break;
        default:
            sess->version = version;
            return DSSL_E_SSL_UNKNOWN_VERSION;
    }
    sess->version = version;
    ssls_align_ssl2_challenge(sess);
    return 0;
}

int tls_p_hash(const EVP_MD* md, const u_char* secret, uint32_t secret_len, const u_char* seed,
               uint32_t seed_len, u_char* out, uint32_t out_len) {
    if (!md || !out) return DSSL_E_INVALID_PARAMETER;
    return p_hash(md, secret, secret_len, nullptr, seed, seed_len, nullptr, 0, out, out_len, false);
}

int ssl3_PRF(const u_char* secret, uint32_t secret_len, const u_char* seed1, uint32_t seed1_len,
             const u_char* seed2, uint32_t seed2_len, u_char* out, uint32_t out_len) {
    if (!out) return DSSL_E_INVALID_PARAMETER;
    SecretBuffer<EVP_MAX_MD_SIZE> sha, md5;
    u_char label[26];
    uint32_t done = 0;
    int rc = 0;
    for (uint32_t i = 0; done < out_len; ++i) {
        if (i >= sizeof(label)) {
            rc = DSSL_E_INVALID_PARAMETER;
            break;
        }
        std::memset(label, 'A' + i, i + 1);
        if (!digest_parts(md_sha1(),
                          {{label, i + 1}, {secret, secret_len}, {seed1, seed1_len}, {seed2, seed2_len}},
                          sha) ||
            !digest_parts(md_md5(), {{secret, secret_len}, {sha, 20}}, md5)) {
            rc = DSSL_E_OUT_OF_MEMORY;
            break;
        }
        uint32_t take = out_len - done < 16 ? out_len - done : 16;
        std::memcpy(out + done, md5, take);
        done += take;
    }
    return rc;
}

int tls1_PRF(const u_char* secret, uint32_t secret_len, const char* label, const u_char* seed1,
             uint32_t seed1_len, const u_char* seed2, uint32_t seed2_len, u_char* out, uint32_t out_len) {
    if (!label || !out || !out_len) return DSSL_E_INVALID_PARAMETER;
    const uint32_t h = (secret_len + 1) / 2;
    const u_char* s1 = secret;
    const u_char* s2 = secret ? secret + (secret_len - h) : nullptr;
    int rc = p_hash(md_md5(), s1, h, label, seed1, seed1_len, seed2, seed2_len, out, out_len, false);
    if (rc == 0) rc = p_hash(md_sha1(), s2, h, label, seed1, seed1_len, seed2, seed2_len, out, out_len, true);
    return rc;
}

int tls1_2_PRF(const EVP_MD* digest, const u_char* secret, uint32_t secret_len, const char* label,
               const u_char* seed1, uint32_t seed1_len, const u_char* seed2, uint32_t seed2_len, u_char* out,
               uint32_t out_len) {
    if (!label || !out || !out_len) return DSSL_E_INVALID_PARAMETER;
    return p_hash(digest ? digest : md_sha256(), secret, secret_len, label, seed1, seed1_len, seed2,
                  seed2_len, out, out_len, false);
}

int ssl2_PRF(const u_char* master, uint32_t master_len, const u_char* challenge, uint32_t challenge_len,
             const u_char* connection_id, uint32_t connection_id_len, u_char* out, uint32_t out_len) {
    if (!out || out_len % 16 != 0) return DSSL_E_INVALID_PARAMETER;
    for (uint32_t i = 0; i * 16 < out_len; ++i) {
        const u_char c = static_cast<u_char>('0' + i);
        if (!digest_parts(md_md5(),
                          {{master, master_len},
                           {&c, 1},
                           {challenge, challenge_len},
                           {connection_id, connection_id_len}},
                          out + i * 16))
            return DSSL_E_OUT_OF_MEMORY;
    }
    return 0;
}

int ssls_decode_extended_master_secret(DSSL_Session* sess) {
    u_char hash[2 * EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    int rc;
    if (ssl3_flush_handshake_digests(sess) < 0) return DSSL_E_OUT_OF_MEMORY;
    if (sess->version < 0x0303) {
        // TLS 1.0/1.1: the session hash is MD5 || SHA-1 of the messages.
        unsigned int n2 = 0;
        if (!hash_snapshot(sess->md5_hash, hash, &n) || !hash_snapshot(sess->sha1_hash, hash + n, &n2))
            return DSSL_E_OUT_OF_MEMORY;
        rc = tls1_PRF(sess->pre_master_secret, 48, "extended master secret", hash, n + n2, nullptr, 0,
                      sess->master_secret, 48);
    } else {
        EVP_MD_CTX* running;
        if (is_sha256_or_default(sess->prf_digest))
            running = sess->sha256_hash;
        else if (is_sha384(sess->prf_digest))
            running = sess->sha384_hash;
        else
            return DSSL_E_SSL_EMS_DIGEST;
        if (!hash_snapshot(running, hash, &n)) return DSSL_E_OUT_OF_MEMORY;
        rc = tls1_2_PRF(sess->prf_digest, sess->pre_master_secret, 48, "extended master secret", hash, n,
                        nullptr, 0, sess->master_secret, 48);
    }
    sess->master_secret_len = 48;
    return rc;
}

int ssls_decode_master_secret(DSSL_Session* sess) {
    const bool ems = (sess->flags & SSF_CLIENT_EXTENDED_MASTER_SECRET) &&
                     (sess->flags & SSF_SERVER_EXTENDED_MASTER_SECRET);
    sess->master_secret_len = 48;
    switch (sess->version) {
        case 0x0300:
            return ssl3_PRF(sess->pre_master_secret, 48, sess->client_random, 32, sess->server_random, 32,
                            sess->master_secret, 48);
        case 0x0301:
        case 0x0302:
            // The extended master secret (RFC 7627) is defined for TLS 1.0 and 1.1 too.
            if (ems) return ssls_decode_extended_master_secret(sess);
            return tls1_PRF(sess->pre_master_secret, 48, "master secret", sess->client_random, 32,
                            sess->server_random, 32, sess->master_secret, 48);
        case 0x0303:
            if (ems) return ssls_decode_extended_master_secret(sess);
            return tls1_2_PRF(sess->prf_digest, sess->pre_master_secret, 48, "master secret",
                              sess->client_random, 32, sess->server_random, 32, sess->master_secret, 48);
        default:
            return DSSL_E_NOT_IMPL;
    }
}

int ssls_generate_keys(DSSL_Session* sess) {
    if (sess->compression_method != 0) {
        for (dssl_decoder_stack* s : {&sess->client_stack, &sess->server_stack}) {
            if (s->pending_compression_state)
                dssl_compr_deinit(s->pending_compression_method, s->pending_compression_state);
            s->pending_compression_state = nullptr;
            s->pending_compression_method = sess->compression_method;
            dssl_compr_init(sess->compression_method, &s->pending_compression_state);
        }
    }
    release_pending_ciphers(sess);

    const DSSL_CipherSuite* suite = DSSL_GetSSL3CipherSuite(sess->cipher_suite);
    if (!suite) return DSSL_E_SSL_CANNOT_DECRYPT;
    const EVP_CIPHER* cipher = dssl_cipher_by_name(suite->cipher_name);
    const EVP_MD* mac = dssl_digest_by_name(suite->mac_digest_name);
    // A cipher or digest the library lacks (IDEA, for one) cannot be taken for
    // "no cipher": the records would be passed on still encrypted.
    if ((!cipher && !name_is_null(suite->cipher_name)) || (!mac && !name_is_null(suite->mac_digest_name)))
        return DSSL_E_SSL_CANNOT_DECRYPT;
    sess->prf_digest = dssl_digest_by_name(suite->prf_digest_name);

    const bool gcm = cipher && EVP_CIPHER_get_mode(cipher) == EVP_CIPH_GCM_MODE;
    const uint32_t cipher_key_len = cipher ? static_cast<uint32_t>(EVP_CIPHER_get_key_length(cipher)) : 0;
    const uint32_t k = cipher ? (suite->export_key_bits ? suite->export_key_bits / 8 : cipher_key_len) : 0;
    const uint32_t v = cipher ? (gcm ? 4 : static_cast<uint32_t>(EVP_CIPHER_get_iv_length(cipher))) : 0;
    const uint32_t m = mac ? static_cast<uint32_t>(EVP_MD_get_size(mac)) : 0;
    const uint32_t block_len = 2 * (m + k + v);
    if (block_len == 0) return 0;

    SecretBuffer<2 * (EVP_MAX_MD_SIZE + EVP_MAX_KEY_LENGTH + EVP_MAX_IV_LENGTH)> block;
    SecretBuffer<EVP_MAX_KEY_LENGTH> ckey, skey;
    SecretBuffer<EVP_MAX_IV_LENGTH> civ, siv;
    int rc;
    switch (sess->version) {
        case 0x0301:
        case 0x0302:
            rc = tls1_PRF(sess->master_secret, 48, "key expansion", sess->server_random, 32,
                          sess->client_random, 32, block, block_len);
            break;
        case 0x0303:
            rc = tls1_2_PRF(sess->prf_digest, sess->master_secret, 48, "key expansion", sess->server_random,
                            32, sess->client_random, 32, block, block_len);
            break;
        case 0x0300:
            rc = ssl3_PRF(sess->master_secret, 48, sess->server_random, 32, sess->client_random, 32, block,
                          block_len);
            break;
        default:
            rc = DSSL_E_SSL_UNKNOWN_VERSION;
    }
    if (rc != 0) return rc;
    const u_char* cmac = block;
    const u_char* smac = block + m;
    std::memcpy(ckey, block + 2 * m, k);
    std::memcpy(skey, block + 2 * m + k, k);
    std::memcpy(civ, block + 2 * m + 2 * k, v);
    std::memcpy(siv, block + 2 * m + 2 * k + v, v);

    if (suite->export_key_bits && cipher) {
        if (sess->version == 0x0300) {
            SecretBuffer<EVP_MAX_MD_SIZE> d;
            digest_parts(md_md5(), {{block + 2 * m, k}, {sess->client_random, 32}, {sess->server_random, 32}},
                         d);
            std::memcpy(ckey, d, cipher_key_len < 16 ? cipher_key_len : 16);
            digest_parts(md_md5(),
                         {{block + 2 * m + k, k}, {sess->server_random, 32}, {sess->client_random, 32}}, d);
            std::memcpy(skey, d, cipher_key_len < 16 ? cipher_key_len : 16);
            digest_parts(md_md5(), {{sess->client_random, 32}, {sess->server_random, 32}}, d);
            std::memcpy(civ, d, v < 16 ? v : 16);
            digest_parts(md_md5(), {{sess->server_random, 32}, {sess->client_random, 32}}, d);
            std::memcpy(siv, d, v < 16 ? v : 16);
        } else {
            const bool tls12 = sess->version == 0x0303;
            auto prf = [&](const u_char* secret, uint32_t slen, const char* label, u_char* out,
                           uint32_t len) {
                return tls12 ? tls1_2_PRF(sess->prf_digest, secret, slen, label, sess->client_random, 32,
                                          sess->server_random, 32, out, len)
                             : tls1_PRF(secret, slen, label, sess->client_random, 32, sess->server_random, 32,
                                        out, len);
            };
            rc = prf(block + 2 * m, k, "client write key", ckey, cipher_key_len);
            if (rc == 0) rc = prf(block + 2 * m + k, k, "server write key", skey, cipher_key_len);
            if (rc == 0 && v) {
                u_char ivs[2 * EVP_MAX_IV_LENGTH];
                rc = tls1_PRF(nullptr, 0, "IV block", sess->client_random, 32, sess->server_random, 32, ivs,
                              2 * v);
                std::memcpy(civ, ivs, v);
                std::memcpy(siv, ivs + v, v);
            }
            if (rc != 0) return rc;
        }
    }

    if (cipher) {
        sess->client_stack.pending_cipher = make_decrypt_ctx(cipher, ckey, civ, gcm);
        sess->server_stack.pending_cipher = make_decrypt_ctx(cipher, skey, siv, gcm);
        if (!sess->client_stack.pending_cipher || !sess->server_stack.pending_cipher) {
            release_pending_ciphers(sess);
            return DSSL_E_OUT_OF_MEMORY;
        }
    }
    // Encrypt-then-MAC applies to block ciphers only (RFC 7366).
    const bool etm = (sess->flags & SSF_CLIENT_ENCRYPT_THEN_MAC) &&
                     (sess->flags & SSF_SERVER_ENCRYPT_THEN_MAC) && cipher && !gcm &&
                     EVP_CIPHER_get_block_size(cipher) > 1 && sess->version >= 0x0301;
    sess->client_stack.pending_etm = sess->server_stack.pending_etm = etm ? 1 : 0;
    sess->client_stack.pending_mac_digest = mac;
    sess->server_stack.pending_mac_digest = mac;
    if (mac) {
        std::memcpy(sess->client_stack.pending_mac_secret, cmac, m);
        std::memcpy(sess->server_stack.pending_mac_secret, smac, m);
    }
    return 0;
}

int ssls2_generate_keys(DSSL_Session* sess, const u_char* key_arg, uint32_t key_arg_len) {
    if (key_arg_len > 8) return DSSL_E_SSL_PROTOCOL_ERROR;
    release_pending_ciphers(sess);
    const DSSL_CipherSuite* suite = DSSL_GetSSL2CipherSuite(sess->cipher_suite);
    if (!suite) return DSSL_E_SSL_CANNOT_DECRYPT;
    const EVP_CIPHER* cipher = dssl_cipher_by_name(suite->cipher_name);
    if (!cipher) return DSSL_E_UNSPECIFIED_ERROR;
    const EVP_MD* mac = dssl_digest_by_name(suite->mac_digest_name);
    const uint32_t iv_len = static_cast<uint32_t>(EVP_CIPHER_get_iv_length(cipher));
    if (iv_len != 0 && key_arg_len != iv_len) return DSSL_E_SSL_PROTOCOL_ERROR;
    const uint32_t key_len = static_cast<uint32_t>(EVP_CIPHER_get_key_length(cipher));
    SecretBuffer<2 * EVP_MAX_KEY_LENGTH + 16> material;
    uint32_t material_len = 2 * key_len;
    if (material_len % 16) material_len += 16 - material_len % 16;
    int rc = ssl2_PRF(sess->master_secret, sess->master_secret_len, sess->client_random, sess->challenge_len,
                      sess->server_random, sess->connection_id_len, material, material_len);
    if (rc != 0) return rc;
    u_char iv[16] = {0};
    if (key_arg && key_arg_len) std::memcpy(iv, key_arg, key_arg_len);
    // KEY-MATERIAL: CLIENT-READ-KEY first (decrypts the server's data), then CLIENT-WRITE-KEY.
    sess->server_stack.pending_cipher = make_decrypt_ctx(cipher, material, iv, false);
    sess->client_stack.pending_cipher = make_decrypt_ctx(cipher, material + key_len, iv, false);
    if (!sess->client_stack.pending_cipher || !sess->server_stack.pending_cipher) {
        release_pending_ciphers(sess);
        return DSSL_E_OUT_OF_MEMORY;
    }
    sess->client_stack.pending_mac_digest = mac;
    sess->server_stack.pending_mac_digest = mac;
    std::memset(sess->ssl2_key_arg, 0, sizeof(sess->ssl2_key_arg));
    if (key_arg && key_arg_len) std::memcpy(sess->ssl2_key_arg, key_arg, key_arg_len);
    sess->ssl2_key_arg_len = static_cast<uint16_t>(key_arg_len);
    return 0;
}

int ssls_lookup_session(DSSL_Session* sess) {
    DSSL_Env* env = sess->env;
    DSSL_SessionKeyData data;
    std::memset(&data, 0, sizeof(data));
    const WipeOnExit wiped(&data, sizeof(data));
    if (!env || !env->session_cache.lookup ||
        !env->session_cache.lookup(env->session_cache.data, sess->session_id, &data, session_now(sess)))
        return DSSL_E_SSL_SESSION_NOT_IN_CACHE;
    if (data.key_flags & DSSL_KEY_FLAG_EPHEMERAL) return DSSL_E_SSL_RENEGOTIATION_NOT_DECRYPTABLE;
    std::memcpy(sess->master_secret, data.master_secret, 48);
    sess->master_secret_len = data.master_secret_len;
    if (sess->version == 2) {
        std::memcpy(sess->ssl2_key_arg, data.ssl2_key_arg, 8);
        sess->ssl2_key_arg_len = data.ssl2_key_arg_len;
        sess->cipher_suite = data.cipher_suite;
    }
    return 0;
}

int ssls_store_session(DSSL_Session* sess) {
    DSSL_Env* env = sess->env;
    if (env && env->session_cache.store)
        env->session_cache.store(env->session_cache.data, sess, session_now(sess));
    return 0;
}

int ssls_init_from_tls_ticket(DSSL_Session* sess) {
    DSSL_Env* env = sess->env;
    DSSL_TLSSessionTicketData data;
    std::memset(&data, 0, sizeof(data));
    const WipeOnExit wiped(&data, sizeof(data));
    if (!env || !env->ticket_cache.lookup || !sess->client_ticket ||
        !env->ticket_cache.lookup(env->ticket_cache.data, sess->client_ticket, sess->client_ticket_len,
                                  &data))
        return DSSL_E_SSL_SESSION_TICKET_NOT_CACHED;
    std::memcpy(sess->master_secret, data.master_secret, 48);
    sess->master_secret_len = 48;
    sess->cipher_suite = data.cipher_suite;
    sess->version = data.version;
    sess->compression_method = data.compression_method;
    return 0;
}

int ssls_store_new_ticket(DSSL_Session* sess, const u_char* ticket, uint32_t ticket_len) {
    DSSL_Env* env = sess->env;
    if (!env || !env->ticket_cache.store) return DSSL_E_UNSPECIFIED_ERROR;
    env->ticket_cache.store(env->ticket_cache.data, sess, ticket, ticket_len, session_now(sess));
    return 0;
}

void ssls_free_extension_data(DSSL_Session* sess) {
    std::free(sess->client_ticket);
    sess->client_ticket = nullptr;
    sess->client_ticket_len = 0;
    sess->flags &= ~SSF_TLS_CLIENT_TICKET;
}
