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

enum HandshakeType : u_char {
    hello_request = 0,
    client_hello = 1,
    server_hello = 2,
    hello_verify_request = 3,
    new_session_ticket = 4,
    certificate = 11,
    server_key_exchange = 12,
    certificate_request = 13,
    server_hello_done = 14,
    certificate_verify = 15,
    client_key_exchange = 16,
    finished = 20,
    certificate_status = 22,
    next_protocol = 67,
};

constexpr uint16_t kExtEncryptThenMac = 22;
constexpr uint16_t kExtExtendedMasterSecret = 23;
constexpr uint16_t kExtSessionTicket = 35;
constexpr uint16_t kExtSupportedVersions = 43;

DSSL_Session* stack_session(void* stack) { return static_cast<dssl_decoder_stack*>(stack)->sess; }

dssl_decoder_stack* stack_of(DSSL_Session* sess, NM_PacketDir dir) {
    return dir == NM_DIR_CLIENT_TO_SERVER ? &sess->client_stack : &sess->server_stack;
}

// Walks a hello's extension block; on_ext(type, data, len) for each.
template <typename F>
int walk_extensions(const u_char* p, uint32_t left, F on_ext) {
    if (left == 0) return 0;
    if (left < 2) return DSSL_E_SSL_INVALID_RECORD_LENGTH;
    uint32_t block = get_u16(p);
    p += 2;
    left -= 2;
    if (block > left) return DSSL_E_SSL_INVALID_RECORD_LENGTH;
    while (block > 3) {
        uint16_t type = get_u16(p);
        uint32_t len = get_u16(p + 2);
        p += 4;
        block -= 4;
        if (len > block) return DSSL_E_SSL_INVALID_RECORD_LENGTH;
        int rc = on_ext(type, p, len);
        if (rc < 0) return rc;
        p += len;
        block -= len;
    }
    return 0;
}

// Key selection and RSA decryption of an encrypted secret. Returns the
// plain length or a negative code.
int decrypt_with_session_key(DSSL_Session* sess, const u_char* enc, uint32_t enc_len, u_char* out,
                             uint32_t cap, uint32_t expected_len, int fail_code) {
    EVP_PKEY* key = nullptr;
    const bool per_session = (sess->env && (sess->env->flags & DSSL_ENV_FLAG_PER_SESSION_KEY));
    if (!per_session) key = ssls_get_session_private_key(sess);
    int n;
    if (key) {
        if (EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA) return DSSL_E_SSL_CANNOT_DECRYPT_NON_RSA;
        n = dssl_rsa_decrypt(key, enc, enc_len, out, cap);
        return n < 0 ? fail_code : n;
    }
    uint32_t got = cap;
    key = ssls_try_ssl_keys(sess, enc, enc_len, out, &got, expected_len);
    if (!key) return DSSL_E_SSL_SERVER_KEY_UNKNOWN;
    int rc = ssls_register_ssl_key(sess, key);
    if (rc < 0) return rc;
    return static_cast<int>(got);
}

}  // namespace

namespace {

constexpr uint8_t kDigestMd5 = 1, kDigestSha1 = 2, kDigestSha256 = 4, kDigestSha384 = 8;
constexpr uint8_t kAllDigests = kDigestMd5 | kDigestSha1 | kDigestSha256 | kDigestSha384;
// Handshake bytes held unhashed at most; past it they are hashed as they come.
constexpr uint32_t kMaxPendingHandshake = 32 * 1024;

void drop_pending_handshake(DSSL_Session* sess) {
    std::free(sess->handshake_pending);
    sess->handshake_pending = nullptr;
    sess->handshake_pending_len = sess->handshake_pending_cap = 0;
}

bool digests_made(const DSSL_Session* sess) {
    return sess->md5_hash || sess->sha1_hash || sess->sha256_hash || sess->sha384_hash;
}

// Makes the contexts of the started digests; all at once, so that every
// context has seen the same bytes and the rest wait in the pending buffer.
int make_digests(DSSL_Session* sess) {
    const struct {
        EVP_MD_CTX** ctx;
        uint8_t kind;
        const char* name;
    } all[] = {{&sess->md5_hash, kDigestMd5, "MD5"},
               {&sess->sha1_hash, kDigestSha1, "SHA1"},
               {&sess->sha256_hash, kDigestSha256, "SHA256"},
               {&sess->sha384_hash, kDigestSha384, "SHA384"}};
    for (const auto& d : all) {
        if (!(sess->handshake_digest_kinds & d.kind) || *d.ctx) continue;
        *d.ctx = EVP_MD_CTX_new();
        if (!*d.ctx || EVP_DigestInit_ex(*d.ctx, dssl_digest_by_name(d.name), nullptr) <= 0) {
            ssl3_free_handshake_digests(sess);
            return DSSL_E_OUT_OF_MEMORY;
        }
    }
    return 0;
}

int feed_digests(DSSL_Session* sess, const u_char* data, uint32_t len) {
    for (EVP_MD_CTX* c : {sess->md5_hash, sess->sha1_hash, sess->sha256_hash, sess->sha384_hash})
        if (c && EVP_DigestUpdate(c, data, len) <= 0) return DSSL_E_OUT_OF_MEMORY;
    return 0;
}

}  // namespace

int ssl3_init_handshake_digests(DSSL_Session* sess) {
    ssl3_free_handshake_digests(sess);
    sess->handshake_digest_kinds = kAllDigests;
    return 0;
}

void ssl3_free_handshake_digests(DSSL_Session* sess) {
    for (EVP_MD_CTX** c : {&sess->md5_hash, &sess->sha1_hash, &sess->sha256_hash, &sess->sha384_hash}) {
        EVP_MD_CTX_free(*c);
        *c = nullptr;
    }
    sess->handshake_digest_kinds = 0;
    drop_pending_handshake(sess);
}

int ssl3_flush_handshake_digests(DSSL_Session* sess) {
    if (sess->handshake_digest_kinds == 0) return 0;
    int rc = make_digests(sess);
    if (rc < 0) return rc;
    if (sess->handshake_pending_len != 0)
        rc = feed_digests(sess, sess->handshake_pending, sess->handshake_pending_len);
    // From here on the digests are fed directly: the buffer is not needed again.
    drop_pending_handshake(sess);
    return rc;
}

int ssl3_update_handshake_digests(DSSL_Session* sess, const u_char* data, uint32_t len) {
    // None yet: a handshake whose client hello was not seen. After the server
    // hello only the digests of its version and suite are left.
    if (sess->handshake_digest_kinds == 0) {
        int rc = ssl3_init_handshake_digests(sess);
        if (rc < 0) return rc;
    }
    if (digests_made(sess) ||
        sess->handshake_pending_len + static_cast<uint64_t>(len) > kMaxPendingHandshake) {
        int rc = ssl3_flush_handshake_digests(sess);
        if (rc < 0) return rc;
        return feed_digests(sess, data, len);
    }
    const uint32_t need = sess->handshake_pending_len + len;
    if (need > sess->handshake_pending_cap) {
        uint32_t cap = sess->handshake_pending_cap ? sess->handshake_pending_cap : 1024;
        while (cap < need) cap *= 2;
        if (cap > kMaxPendingHandshake) cap = kMaxPendingHandshake;
        auto* grown = static_cast<u_char*>(std::realloc(sess->handshake_pending, cap));
        if (!grown) return DSSL_E_OUT_OF_MEMORY;
        sess->handshake_pending = grown;
        sess->handshake_pending_cap = cap;
    }
    if (len) std::memcpy(sess->handshake_pending + sess->handshake_pending_len, data, len);
    sess->handshake_pending_len = need;
    return 0;
}

namespace {

// The server hello fixes the version and the suite, and with them the one or
// two running digests the finished messages and the extended master secret
// read: MD5 and SHA-1 before TLS 1.2, then the suite's PRF digest (SHA-256
// unless it names another, which SHA-384 stands for). The others are dropped
// before the certificate, the largest message, would go through them.
void ssl3_keep_needed_handshake_digests(DSSL_Session* sess) {
    const auto drop = [sess](EVP_MD_CTX*& ctx, uint8_t kind) {
        EVP_MD_CTX_free(ctx);
        ctx = nullptr;
        sess->handshake_digest_kinds &= static_cast<uint8_t>(~kind);
    };
    if (sess->version < 0x0303) {
        drop(sess->sha256_hash, kDigestSha256);
        drop(sess->sha384_hash, kDigestSha384);
    } else {
        drop(sess->md5_hash, kDigestMd5);
        drop(sess->sha1_hash, kDigestSha1);
        if (!sess->prf_digest || EVP_MD_get_type(sess->prf_digest) == NID_sha256)
            drop(sess->sha384_hash, kDigestSha384);
        else
            drop(sess->sha256_hash, kDigestSha256);
    }
    // All dropped: as before, the next message starts every digest anew.
    if (sess->handshake_digest_kinds == 0) drop_pending_handshake(sess);
}

}  // namespace

int ssl3_decode_finished(DSSL_Session* sess, NM_PacketDir dir, const u_char* body, uint32_t len) {
    static const u_char pad1[48] = {0x36, 0x36, 0x36, 0x36, 0x36, 0x36, 0x36, 0x36, 0x36, 0x36, 0x36, 0x36,
                                    0x36, 0x36, 0x36, 0x36, 0x36, 0x36, 0x36, 0x36, 0x36, 0x36, 0x36, 0x36,
                                    0x36, 0x36, 0x36, 0x36, 0x36, 0x36, 0x36, 0x36, 0x36, 0x36, 0x36, 0x36,
                                    0x36, 0x36, 0x36, 0x36, 0x36, 0x36, 0x36, 0x36, 0x36, 0x36, 0x36, 0x36};
    u_char pad2[48];
    std::memset(pad2, 0x5C, sizeof(pad2));
    const u_char* sender = reinterpret_cast<const u_char*>(dir == NM_DIR_CLIENT_TO_SERVER ? "CLNT" : "SRVR");
    u_char expected[36];
    uint32_t off = 0;
    if (ssl3_flush_handshake_digests(sess) < 0) return DSSL_E_OUT_OF_MEMORY;
    for (EVP_MD_CTX* running : {sess->md5_hash, sess->sha1_hash}) {
        if (!running) return DSSL_E_OUT_OF_MEMORY;
        EVP_MD_CTX* ctx = EVP_MD_CTX_new();
        if (!ctx) return DSSL_E_OUT_OF_MEMORY;
        const EVP_MD* md = EVP_MD_CTX_get0_md(running);
        const uint32_t d = static_cast<uint32_t>(EVP_MD_get_size(md));
        const uint32_t n = d * (48 / d);
        u_char inner[EVP_MAX_MD_SIZE];
        unsigned int ilen = 0, olen = 0;
        bool ok = EVP_MD_CTX_copy_ex(ctx, running) > 0 && EVP_DigestUpdate(ctx, sender, 4) > 0 &&
                  EVP_DigestUpdate(ctx, sess->master_secret, 48) > 0 && EVP_DigestUpdate(ctx, pad1, n) > 0 &&
                  EVP_DigestFinal_ex(ctx, inner, &ilen) > 0 && EVP_DigestInit_ex(ctx, md, nullptr) > 0 &&
                  EVP_DigestUpdate(ctx, sess->master_secret, 48) > 0 && EVP_DigestUpdate(ctx, pad2, n) > 0 &&
                  EVP_DigestUpdate(ctx, inner, ilen) > 0 &&
                  EVP_DigestFinal_ex(ctx, expected + off, &olen) > 0;
        EVP_MD_CTX_free(ctx);
        if (!ok) return DSSL_E_OUT_OF_MEMORY;
        off += olen;
    }
    if (len != 36 || CRYPTO_memcmp(body, expected, 36) != 0) return DSSL_E_SSL_BAD_FINISHED_DIGEST;
    return 0;
}

int tls1_decode_finished(DSSL_Session* sess, NM_PacketDir dir, const u_char* body, uint32_t len) {
    if (len != 12) return DSSL_E_SSL_INVALID_RECORD_LENGTH;
    u_char hashes[36];
    unsigned int n1 = 0, n2 = 0;
    if (ssl3_flush_handshake_digests(sess) < 0) return DSSL_E_OUT_OF_MEMORY;
    if (!hash_snapshot(sess->md5_hash, hashes, &n1) || !hash_snapshot(sess->sha1_hash, hashes + n1, &n2))
        return DSSL_E_OUT_OF_MEMORY;
    u_char expected[12];
    const char* label = dir == NM_DIR_CLIENT_TO_SERVER ? "client finished" : "server finished";
    int rc = tls1_PRF(sess->master_secret, 48, label, hashes, n1 + n2, nullptr, 0, expected, 12);
    if (rc < 0) return rc;
    return CRYPTO_memcmp(body, expected, 12) == 0 ? 0 : DSSL_E_SSL_BAD_FINISHED_DIGEST;
}

int tls_1_2_decode_finished(DSSL_Session* sess, NM_PacketDir dir, const u_char* body, uint32_t len) {
    if (len != 12) return DSSL_E_SSL_INVALID_RECORD_LENGTH;
    if (ssl3_flush_handshake_digests(sess) < 0) return DSSL_E_OUT_OF_MEMORY;
    EVP_MD_CTX* running = sess->sha256_hash;
    if (sess->prf_digest && EVP_MD_get_type(sess->prf_digest) != NID_sha256) running = sess->sha384_hash;
    u_char hash[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    if (!hash_snapshot(running, hash, &n)) return DSSL_E_OUT_OF_MEMORY;
    u_char expected[12];
    const char* label = dir == NM_DIR_CLIENT_TO_SERVER ? "client finished" : "server finished";
    int rc = tls1_2_PRF(sess->prf_digest, sess->master_secret, 48, label, hash, n, nullptr, 0, expected, 12);
    if (rc < 0) return rc;
    return CRYPTO_memcmp(body, expected, 12) == 0 ? 0 : DSSL_E_SSL_BAD_FINISHED_DIGEST;
}

void ssls_handshake_done(DSSL_Session* sess) {
    const bool both =
        sess->client_stack.state == SS_Established && sess->server_stack.state == SS_Established;
    const bool per_session = sess->env && (sess->env->flags & DSSL_ENV_FLAG_PER_SESSION_KEY);
    if (both && ((sess->flags & SSF_TEMPORARY_SERVER_INFO) || per_session)) {
        sess->flags &= ~SSF_TEMPORARY_SERVER_INFO;
        if (sess->event_callback) {
            if (sess->server_info) {
                raise_event(sess, DSSL_EVENT_HANDSHAKE_COMPLETE, sess->server_info);
            } else {
                // The server side of the connection: the receiver of a client
                // packet, the sender of a server packet.
                DSSL_ServerInfo tmp{};
                ip_addr src{}, dst{};
                uint16_t sport = 0, dport = 0;
                if (packet_endpoints(sess->current_packet, &src, &sport, &dst, &dport)) {
                    const bool from_client = sess->current_dir == NM_DIR_CLIENT_TO_SERVER;
                    tmp.addr = from_client ? dst : src;
                    tmp.port = from_client ? dport : sport;
                }
                tmp.pkey = sess->session_key;
                raise_event(sess, DSSL_EVENT_HANDSHAKE_COMPLETE, &tmp);
            }
        }
    }
    if (both) {
        const struct timeval* now = session_now(sess);
        if (now) {
            int64_t sec = static_cast<int64_t>(now->tv_sec) - sess->handshake_start.tv_sec;
            int64_t usec = static_cast<int64_t>(now->tv_usec) - sess->handshake_start.tv_usec;
            if (usec < 0) {
                usec += 1000000;
                --sec;
            }
            sess->handshake_time = static_cast<uint32_t>(sec * 1000000 + usec);
        }
    }
}

int ssl3_decode_client_hello(DSSL_Session* sess, const u_char* body, uint32_t len) {
    const u_char* p = body;
    const u_char* end = body + len;
    sess->ssl2_hello = 0;
    if (const struct timeval* now = session_now(sess)) sess->handshake_start = *now;
    if (end - p < 2) return DSSL_E_SSL_INVALID_RECORD_LENGTH;
    if (p[0] != 3 || p[1] > 3) return DSSL_E_SSL_UNKNOWN_VERSION;
    sess->client_version = static_cast<uint16_t>(0x0300 | p[1]);
    p += 2;
    if (end - p < 32) return DSSL_E_SSL_INVALID_RECORD_LENGTH;
    std::memcpy(sess->client_random, p, 32);
    p += 32;
    if (end - p < 1) return DSSL_E_SSL_INVALID_RECORD_LENGTH;
    uint32_t sid_len = *p++;
    if (sid_len > 32) return DSSL_E_SSL_PROTOCOL_ERROR;
    if (static_cast<uint32_t>(end - p) < sid_len) return DSSL_E_SSL_INVALID_RECORD_LENGTH;
    if (sid_len) {
        std::memset(sess->session_id, 0, 32);
        std::memcpy(sess->session_id, p, sid_len);
        sess->flags |= SSF_CLIENT_SESSION_ID_SET;
    } else {
        sess->flags &= ~SSF_CLIENT_SESSION_ID_SET;
    }
    p += sid_len;
    if (end - p < 2) return DSSL_E_SSL_INVALID_RECORD_LENGTH;
    uint32_t cs_len = get_u16(p);
    p += 2;
    if (static_cast<uint32_t>(end - p) < cs_len) return DSSL_E_SSL_INVALID_RECORD_LENGTH;
    if (cs_len < 2) return DSSL_E_INVALID_PARAMETER;
    std::free(sess->client_cipher_suites);
    sess->client_cipher_suites = static_cast<u_char*>(std::malloc(cs_len));
    if (!sess->client_cipher_suites) return DSSL_E_OUT_OF_MEMORY;
    std::memcpy(sess->client_cipher_suites, p, cs_len);
    sess->client_cipher_suites_len = static_cast<uint16_t>(cs_len);
    p += cs_len;
    if (end - p < 1) return DSSL_E_SSL_INVALID_RECORD_LENGTH;
    uint32_t comp_count = *p++;
    if (static_cast<uint32_t>(end - p) < comp_count) return DSSL_E_SSL_INVALID_RECORD_LENGTH;
    std::free(sess->client_compression_methods);
    sess->client_compression_methods = nullptr;
    if (comp_count) {
        sess->client_compression_methods = static_cast<u_char*>(std::malloc(comp_count));
        if (!sess->client_compression_methods) return DSSL_E_OUT_OF_MEMORY;
        std::memcpy(sess->client_compression_methods, p, comp_count);
    }
    sess->client_compression_count = static_cast<uint8_t>(comp_count);
    p += comp_count;

    ssls_free_extension_data(sess);
    sess->flags &= ~SSF_CLIENT_ENCRYPT_THEN_MAC;
    sess->client_stack.state = SS_SeenClientHello;

    return walk_extensions(p, static_cast<uint32_t>(end - p),
                           [sess](uint16_t type, const u_char* d, uint32_t n) {
                               if (type == kExtSessionTicket && n > 0) {
                                   // A repeated extension replaces the ticket of the one before.
                                   ssls_free_extension_data(sess);
                                   sess->client_ticket = static_cast<u_char*>(std::malloc(n));
                                   if (!sess->client_ticket) return DSSL_E_OUT_OF_MEMORY;
                                   std::memcpy(sess->client_ticket, d, n);
                                   sess->client_ticket_len = n;
                                   sess->flags |= SSF_TLS_CLIENT_TICKET;
                               } else if (type == kExtExtendedMasterSecret) {
                                   sess->flags |= SSF_CLIENT_EXTENDED_MASTER_SECRET;
                               } else if (type == kExtEncryptThenMac) {
                                   sess->flags |= SSF_CLIENT_ENCRYPT_THEN_MAC;
                               }
                               return 0;
                           });
}

int ssl3_decode_server_hello(DSSL_Session* sess, NM_PacketDir dir, const u_char* body, uint32_t len) {
    stack_of(sess, dir)->state = SS_SeenServerHello;
    if (len < 38) return DSSL_E_SSL_INVALID_RECORD_LENGTH;
    const u_char* p = body;
    const u_char* end = body + len;
    if (p[0] != 3 || p[1] > 3) return DSSL_E_SSL_UNKNOWN_VERSION;
    const uint16_t version = static_cast<uint16_t>(0x0300 | p[1]);
    if (sess->version == 0 || sess->version > version) {
        int rc = ssls_set_session_version(sess, version);
        if (rc < 0) return rc;
    }
    // An SSL 2.0-format hello left its challenge at the start of the client
    // random; when the version was already known the version change above did
    // not move it, so align it here, where the TLS path is certain.
    ssls_align_ssl2_challenge(sess);
    p += 2;
    std::memcpy(sess->server_random, p, 32);
    p += 32;
    uint32_t sid_len = *p++;
    if (sid_len > 32) return DSSL_E_SSL_PROTOCOL_ERROR;
    if (static_cast<uint32_t>(end - p) < sid_len) return DSSL_E_SSL_INVALID_RECORD_LENGTH;
    bool resuming = false;
    if ((sess->flags & SSF_CLIENT_SESSION_ID_SET) && sid_len &&
        std::memcmp(sess->session_id, p, sid_len) == 0) {
        resuming = true;
    } else {
        sess->flags &= ~SSF_CLIENT_SESSION_ID_SET;
        if (sid_len) {
            std::memset(sess->session_id, 0, 32);
            std::memcpy(sess->session_id, p, sid_len);
        }
    }
    p += sid_len;
    if (end - p < 3) return DSSL_E_SSL_INVALID_RECORD_LENGTH;
    sess->cipher_suite = get_u16(p);
    sess->wire_cipher_suite = sess->cipher_suite;
    sess->compression_method = p[2];
    p += 3;
    if (const DSSL_CipherSuite* suite = DSSL_GetSSL3CipherSuite(sess->cipher_suite))
        sess->prf_digest = dssl_digest_by_name(suite->prf_digest_name);

    sess->flags &= ~(SSF_TLS_SERVER_TICKET | SSF_SERVER_ENCRYPT_THEN_MAC);
    // TLS 1.3 keeps 0x0303 in the hello and names itself in supported_versions
    // (drafts as 0x7Fxx); its suites are 0x13xx. Its keys come from an
    // ephemeral exchange only, and its records would otherwise pass for
    // plaintext or its echoed session id for a resumption.
    bool tls13 = (sess->cipher_suite >> 8) == 0x13;
    int rc = walk_extensions(p, static_cast<uint32_t>(end - p),
                             [sess, &tls13](uint16_t type, const u_char* d, uint32_t n) {
                                 if (type == kExtSessionTicket) sess->flags |= SSF_TLS_SERVER_TICKET;
                                 if (type == kExtExtendedMasterSecret)
                                     sess->flags |= SSF_SERVER_EXTENDED_MASTER_SECRET;
                                 if (type == kExtEncryptThenMac) sess->flags |= SSF_SERVER_ENCRYPT_THEN_MAC;
                                 if (type == kExtSupportedVersions && n == 2 && get_u16(d) >= 0x0304) {
                                     tls13 = true;
                                     sess->version = get_u16(d);  // the version chosen, not the hello's 3.3
                                 }
                                 return 0;
                             });
    if (tls13) {
        // Nothing decrypts this session: the held handshake would only wait.
        ssl3_free_handshake_digests(sess);
        return DSSL_E_SSL_CANNOT_DECRYPT_TLS13;
    }
    if (rc < 0) return rc;
    ssl3_keep_needed_handshake_digests(sess);

    if (resuming) {
        rc = (sess->flags & SSF_TLS_CLIENT_TICKET) ? ssls_init_from_tls_ticket(sess)
                                                   : ssls_lookup_session(sess);
        if (rc < 0) return rc;
        rc = ssls_generate_keys(sess);
        if (rc < 0) return rc;
    }
    return 0;
}

int ssl3_decode_client_key_exchange(DSSL_Session* sess, const u_char* body, uint32_t len) {
    if (sess->version < 0x0300 || sess->version > 0x0303) return DSSL_E_SSL_UNKNOWN_VERSION;
    const u_char* enc = body;
    uint32_t enc_len = len;
    if (sess->version > 0x0300) {
        if (len < 2 || get_u16(body) != len - 2) return DSSL_E_SSL_INVALID_RECORD_LENGTH;
        enc += 2;
        enc_len -= 2;
    }
    if (enc_len < 48) return DSSL_E_SSL_INVALID_RECORD_LENGTH;

    SecretBuffer<1024> plain;
    int n = decrypt_with_session_key(sess, enc, enc_len, plain, plain.size(), 48, DSSL_E_SSL_CORRUPTED_PMS);
    if (n < 0) return n;
    if (n != 48) return DSSL_E_SSL_CORRUPTED_PMS;
    std::memcpy(sess->pre_master_secret, plain, 48);
    if (get_u16(sess->pre_master_secret) != sess->client_version) {
        wipe(sess->pre_master_secret, 48);
        return DSSL_E_SSL_PMS_VERSION_ROLLBACK;
    }
    int rc = ssls_decode_master_secret(sess);
    wipe(sess->pre_master_secret, 48);
    if (rc < 0) return rc;
    rc = ssls_generate_keys(sess);
    if (rc < 0) return rc;
    return ssls_store_session(sess);
}

int ssl3_decode_handshake_record(void* stack_ptr, NM_PacketDir dir, const u_char* data, uint32_t len,
                                 uint32_t* consumed) {
    auto* stack = static_cast<dssl_decoder_stack*>(stack_ptr);
    DSSL_Session* sess = stack->sess;
    *consumed = 0;
    if (sess->version == 0 && stack->state == SS_Initial)
        return ssl_decode_first_client_hello(sess, data, len, consumed);
    // A message may continue in the next record (a long certificate chain):
    // wait for the rest instead of failing.
    if (len < 4) return 1;
    const uint32_t body_len = get_u24(data + 1);
    if (body_len > DSSL_MAX_HANDSHAKE_MESSAGE_LENGTH) return DSSL_E_SSL_INVALID_RECORD_LENGTH;
    if (body_len > len - 4) return 1;
    const u_char type = data[0];
    const u_char* body = data + 4;
    int rc = 0;
    bool hash_after = true;
    switch (type) {
        case hello_request:
            hash_after = false;
            break;
        case client_hello:
            rc = ssl3_decode_client_hello(sess, body, body_len);
            if (rc == 0) rc = ssl3_init_handshake_digests(sess);
            break;
        case server_hello:
            rc = ssl3_decode_server_hello(sess, dir, body, body_len);
            break;
        case hello_verify_request:
        case certificate_request:
        case server_hello_done:
        case certificate_verify:
        case certificate_status:
        case next_protocol:
            break;
        case new_session_ticket: {
            if (body_len <= 5) return DSSL_E_SSL_INVALID_RECORD_LENGTH;
            const uint32_t tlen = get_u16(body + 4);
            if (tlen + 6 != body_len) return DSSL_E_SSL_PROTOCOL_ERROR;
            rc = ssls_store_new_ticket(sess, body + 6, tlen);
            break;
        }
        case certificate:
            if (dir != NM_DIR_CLIENT_TO_SERVER) {
                if (body_len < 3) return DSSL_E_SSL_INVALID_RECORD_LENGTH;
                const uint32_t list_len = get_u24(body);
                if (list_len + 3 != body_len || list_len + 3 < 3)
                    return DSSL_E_SSL_INVALID_CERTIFICATE_RECORD;
                if (list_len >= 3) {
                    const uint32_t cert_len = get_u24(body + 3);
                    if (cert_len > body_len) return DSSL_E_SSL_INVALID_CERTIFICATE_LENGTH;
                    if (cert_len <= list_len - 3)
                        ssl_decode_certificate(body + 6, cert_len, &sess->certificate);
                }
            }
            break;
        case server_key_exchange:
            sess->flags |= SSF_EPHEMERAL_KEY_EXCHANGE;
            ssls_store_session(sess);
            // No key decrypts an ephemeral exchange: its digests are never read.
            ssl3_free_handshake_digests(sess);
            return DSSL_E_SSL_CANNOT_DECRYPT_EPHEMERAL;
        case client_key_exchange:
            if (sess->server_stack.state < SS_SeenServerHello) return DSSL_E_SSL_UNEXPECTED_CLIENT_HANDSHAKE;
            rc = ssl3_update_handshake_digests(sess, data, body_len + 4);
            if (rc == 0) rc = ssl3_decode_client_key_exchange(sess, body, body_len);
            // Without the premaster secret no digest of this handshake is read
            // (a new client hello starts them again): the held bytes go.
            if (rc < 0) ssl3_free_handshake_digests(sess);
            hash_after = false;
            break;
        case finished:
            if (!sess->decode_finished) return DSSL_E_UNSPECIFIED_ERROR;
            rc = sess->decode_finished(sess, dir, body, body_len);
            if (rc == 0) {
                stack->state = SS_Established;
                stack->keys_active = 1;
                ssls_handshake_done(sess);
            }
            break;
        default:
            return DSSL_E_SSL_PROTOCOL_ERROR;
    }
    if (rc < 0) return rc;
    *consumed = body_len + 4;
    if (hash_after) rc = ssl3_update_handshake_digests(sess, data, body_len + 4);
    return rc < 0 ? rc : 0;
}

int ssl_decode_first_client_hello(DSSL_Session* sess, const u_char* data, uint32_t len, uint32_t* consumed) {
    *consumed = 0;
    if (len > 0 && (data[0] & 0x80)) {
        if (len <= 2 || data[2] != 1) return DSSL_E_SSL_UNKNOWN_VERSION;
        const uint32_t rec_len = static_cast<uint32_t>(((data[0] & 0x7F) << 8) | data[1]);
        if (rec_len + 2 > len) return 1;  // the hello continues in the next segment
        int rc = ssl2_decode_handshake(sess, NM_DIR_CLIENT_TO_SERVER, data + 2, rec_len, consumed);
        if (rc < 0) return rc;
        if (sess->version >= 0x0300 && sess->version <= 0x0303) {
            rc = ssl3_init_handshake_digests(sess);
            if (rc == 0) rc = ssl3_update_handshake_digests(sess, data + 2, rec_len);
            if (rc < 0) return rc;
        }
        *consumed += 2;
        return 0;
    }
    if (len <= 6 || data[0] != 22 || data[1] != 3 || data[5] != client_hello)
        return DSSL_E_SSL_UNKNOWN_VERSION;
    if (len >= 5 && static_cast<uint32_t>(get_u16(data + 3)) + 5 > len) return 1;  // record not complete yet
    if (len < 9) return DSSL_E_SSL_INVALID_RECORD_LENGTH;
    const uint32_t msg_len = get_u24(data + 6);
    if (msg_len > len - 9) return DSSL_E_SSL_INVALID_RECORD_LENGTH;
    int rc = ssl3_decode_client_hello(sess, data + 9, msg_len);
    if (rc < 0) return rc;
    *consumed = msg_len + 9;
    rc = ssl3_init_handshake_digests(sess);
    if (rc == 0) rc = ssl3_update_handshake_digests(sess, data + 5, msg_len + 4);
    return rc < 0 ? rc : 0;
}

/* SSL 2.0 */

static int ssl2_decode_client_hello(DSSL_Session* sess, const u_char* body, uint32_t len) {
    sess->ssl2_hello = 1;
    if (const struct timeval* now = session_now(sess)) sess->handshake_start = *now;
    if (len <= 7) return DSSL_E_SSL_INVALID_RECORD_LENGTH;
    const uint16_t ver = get_u16(body);
    if (ver == 2) {
        sess->client_version = 2;
        ssls_set_session_version(sess, 2);
    } else if (body[0] == 3) {
        sess->client_version = static_cast<uint16_t>(0x0300 | body[1]);
        if (ssls_set_session_version(sess, static_cast<uint16_t>(0x0300 + body[1])) < 0)
            return DSSL_E_INVALID_PARAMETER;
    } else {
        return DSSL_E_INVALID_PARAMETER;
    }
    const uint32_t cs_len = get_u16(body + 2);
    const uint32_t sid_len = get_u16(body + 4);
    const uint32_t ch_len = get_u16(body + 6);
    if (cs_len <= 2 || cs_len % 3 != 0) return DSSL_E_INVALID_PARAMETER;
    if (cs_len + sid_len + ch_len + 8 != len) {
        sess->client_stack.state = SS_SeenClientHello;
        return DSSL_E_SSL_INVALID_RECORD_LENGTH;
    }
    std::free(sess->client_cipher_suites);
    sess->client_cipher_suites = static_cast<u_char*>(std::malloc(cs_len));
    if (!sess->client_cipher_suites) return DSSL_E_OUT_OF_MEMORY;
    std::memcpy(sess->client_cipher_suites, body + 8, cs_len);
    sess->client_cipher_suites_len = static_cast<uint16_t>(cs_len);
    sess->client_compression_count = 0;
    const u_char* sid = body + 8 + cs_len;
    if (sid_len == 16) {
        std::memset(sess->session_id, 0, 32);
        std::memcpy(sess->session_id, sid, 16);
        sess->flags |= SSF_CLIENT_SESSION_ID_SET;
    } else if (sid_len == 0) {
        sess->flags &= ~SSF_CLIENT_SESSION_ID_SET;
    } else {
        sess->client_stack.state = SS_SeenClientHello;
        return DSSL_E_SSL_PROTOCOL_ERROR;
    }
    if (ch_len < 16 || ch_len > 32) {
        sess->client_stack.state = SS_SeenClientHello;
        return DSSL_E_SSL_PROTOCOL_ERROR;
    }
    std::memset(sess->client_random, 0, 32);
    std::memcpy(sess->client_random, sid + sid_len, ch_len);
    sess->challenge_len = ch_len;
    sess->flags |= SSF_SSLV2_CHALLENGE;
    sess->client_stack.state = SS_SeenClientHello;
    return 0;
}

static int ssl2_decode_server_hello(DSSL_Session* sess, const u_char* body, uint32_t len) {
    sess->server_stack.state = SS_SeenServerHello;
    if (len <= 9) return DSSL_E_SSL_INVALID_RECORD_LENGTH;
    const u_char hit = body[0];
    const u_char cert_type = body[1];
    if (hit == 0 && cert_type != 0 && cert_type != 1) return DSSL_E_SSL2_UNSUPPORTED_CERTIFICATE_TYPE;
    const uint32_t cert_len = get_u16(body + 4);
    const uint32_t cs_len = get_u16(body + 6);
    const uint32_t cid_len = get_u16(body + 8);
    if (cert_len + cs_len + cid_len + 10 != len) return DSSL_E_SSL_INVALID_RECORD_LENGTH;
    if (cid_len < 16 || cid_len > 32) return DSSL_E_SSL_PROTOCOL_ERROR;
    std::memset(sess->server_random, 0, 32);
    std::memcpy(sess->server_random, body + 10 + cert_len + cs_len, cid_len);
    sess->connection_id_len = cid_len;
    if (hit == 0) {
        ssl_decode_certificate(body + 10, cert_len, &sess->certificate);
        return 0;
    }
    if (!(sess->flags & SSF_CLIENT_SESSION_ID_SET)) return DSSL_E_SSL_PROTOCOL_ERROR;
    int rc = ssls_lookup_session(sess);
    if (rc < 0) return rc;
    rc = ssls2_generate_keys(sess, sess->ssl2_key_arg, sess->ssl2_key_arg_len);
    if (rc < 0) return rc;
    dssl_decoder_stack_flip_cipher(&sess->client_stack);
    dssl_decoder_stack_flip_cipher(&sess->server_stack);
    return 0;
}

int ssl2_decode_client_master_key(DSSL_Session* sess, const u_char* body, uint32_t len, uint32_t* consumed) {
    if (len <= 8) return DSSL_E_SSL_INVALID_RECORD_LENGTH;
    sess->wire_cipher_suite = get_u24(body);
    int rc = DSSL_ConvertSSL2CipherSuite(body, &sess->cipher_suite);
    if (rc < 0) return rc;
    const uint32_t clear_len = get_u16(body + 3);
    const uint32_t enc_len = get_u16(body + 5);
    const uint32_t arg_len = get_u16(body + 7);
    if (clear_len + enc_len + arg_len + 9 != len) {
        *consumed = len;
        return DSSL_E_SSL_INVALID_RECORD_LENGTH;
    }
    if (clear_len > 48) return DSSL_E_SSL_PROTOCOL_ERROR;
    const u_char* clear = body + 9;
    const u_char* enc = clear + clear_len;
    const u_char* arg = enc + enc_len;
    SecretBuffer<1024> plain;
    int n = decrypt_with_session_key(sess, enc, enc_len, plain, plain.size(), 0, DSSL_E_SSL_PROTOCOL_ERROR);
    if (n == DSSL_E_SSL_CANNOT_DECRYPT_NON_RSA || n == DSSL_E_SSL_SERVER_KEY_UNKNOWN) return n;
    if (n < 0 || clear_len + static_cast<uint32_t>(n) > 48) return DSSL_E_SSL_PROTOCOL_ERROR;
    std::memcpy(sess->master_secret, clear, clear_len);
    std::memcpy(sess->master_secret + clear_len, plain, static_cast<size_t>(n));
    sess->master_secret_len = clear_len + static_cast<uint32_t>(n);
    rc = ssls2_generate_keys(sess, arg, arg_len);
    if (rc < 0) return rc;
    dssl_decoder_stack_flip_cipher(&sess->client_stack);
    dssl_decoder_stack_flip_cipher(&sess->server_stack);
    return 0;
}

int ssl2_decode_handshake(DSSL_Session* sess, NM_PacketDir dir, const u_char* data, uint32_t len,
                          uint32_t* consumed) {
    *consumed = 0;
    if (len == 0) return DSSL_E_SSL_INVALID_RECORD_LENGTH;
    const u_char type = data[0];
    if (type > 8) return DSSL_E_SSL_PROTOCOL_ERROR;
    const bool client_only = type == 1 || type == 2 || type == 3 || type == 8;
    const bool server_only = type == 4 || type == 5 || type == 6;
    if ((client_only && dir != NM_DIR_CLIENT_TO_SERVER) || (server_only && dir != NM_DIR_SERVER_TO_CLIENT))
        return DSSL_E_SSL_UNEXPECTED_TRANSMISSION;
    const u_char* body = data + 1;
    const uint32_t body_len = len - 1;
    int rc = 0;
    switch (type) {
        case 0:
            sess->flags |= SSF_FATAL_ALERT_RECEIVED;
            break;
        case 1:
            rc = ssl2_decode_client_hello(sess, body, body_len);
            break;
        case 2: {
            uint32_t c = 0;
            rc = ssl2_decode_client_master_key(sess, body, body_len, &c);
            break;
        }
        case 3:
            if (body_len != sess->connection_id_len) return DSSL_E_SSL_INVALID_RECORD_LENGTH;
            if (std::memcmp(body, sess->server_random, body_len) != 0) return DSSL_E_SSL2_BAD_CLIENT_FINISHED;
            break;
        case 4:
            rc = ssl2_decode_server_hello(sess, body, body_len);
            break;
        case 5:
            if (body_len != sess->challenge_len) return DSSL_E_SSL_INVALID_RECORD_LENGTH;
            if (std::memcmp(body, sess->client_random, body_len) != 0) return DSSL_E_SSL2_BAD_SERVER_VERIFY;
            break;
        case 6:
            if (body_len > 32) return DSSL_E_SSL_INVALID_RECORD_LENGTH;
            std::memset(sess->session_id, 0, 32);
            std::memcpy(sess->session_id, body, body_len);
            ssls_store_session(sess);
            sess->client_stack.state = SS_Established;
            sess->server_stack.state = SS_Established;
            ssls_handshake_done(sess);
            break;
        default:
            break;
    }
    if (rc < 0) return rc;
    *consumed = len;
    return 0;
}

int ssl2_handshake_record_decode_wrapper(void* stack, NM_PacketDir dir, const u_char* data, uint32_t len,
                                         uint32_t* consumed) {
    return ssl2_decode_handshake(stack_session(stack), dir, data, len, consumed);
}
