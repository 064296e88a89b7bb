#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <zlib.h>

#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "dssl/ssl.h"
#include "ssl_internal.h"

using namespace dssl_internal;

namespace {

enum ContentType : u_char { change_cipher_spec = 20, alert = 21, handshake = 22, application_data = 23 };

dssl_decoder_stack* as_stack(void* p) { return static_cast<dssl_decoder_stack*>(p); }

int mac_size(const dssl_decoder_stack* s) { return s->mac_digest ? EVP_MD_get_size(s->mac_digest) : 0; }

// Checks the MAC at the end of (or, with encrypt-then-MAC, over) a record.
int check_mac(dssl_decoder_stack* stack, u_char type, const u_char* data, uint32_t len, const u_char* mac,
              uint32_t msize) {
    DSSL_Session* sess = stack->sess;
    if (!sess->calculate_mac) return DSSL_E_NOT_IMPL;
    u_char expected[64];
    std::memset(expected, 0, sizeof(expected));
    int rc = sess->calculate_mac(stack, type, data, len, expected);
    if (rc < 0) return rc;
    return CRYPTO_memcmp(mac, expected, msize) == 0 ? 0 : DSSL_E_SSL_INVALID_MAC;
}

// Decrypts and authenticates one SSL 3.0/TLS record body. On success plain
// and plain_len describe the content (in the caller's data when the stack
// has no cipher, else in the environment's scratch buffer).
int open_record(dssl_decoder_stack* stack, u_char type, const u_char* rec, uint32_t rec_len,
                const u_char** plain, uint32_t* plain_len) {
    DSSL_Session* sess = stack->sess;
    const u_char* p = rec;
    uint32_t n = rec_len;
    const uint32_t msize = static_cast<uint32_t>(mac_size(stack));
    bool mac_done = false;

    if (!stack->cipher) {
        if (rec_len > DSSL_MAX_RECORD_LENGTH) return DSSL_E_SSL_INVALID_RECORD_LENGTH;
    } else {
        u_char* buf = nullptr;
        int rc = ssls_get_decrypt_buffer(sess, &buf, rec_len ? rec_len : 1);
        if (rc < 0) return rc;
        EVP_CIPHER_CTX* ctx = stack->cipher;
        const EVP_CIPHER* cipher = EVP_CIPHER_CTX_get0_cipher(ctx);
        const uint32_t block = static_cast<uint32_t>(EVP_CIPHER_CTX_get_block_size(ctx));
        const bool aead = (EVP_CIPHER_get_flags(cipher) & EVP_CIPH_FLAG_AEAD_CIPHER) != 0;
        const bool gcm = EVP_CIPHER_CTX_get_mode(ctx) == EVP_CIPH_GCM_MODE;
        const bool cbc = EVP_CIPHER_CTX_get_mode(ctx) == EVP_CIPH_CBC_MODE;
        uint32_t ct_len = rec_len;

        if (stack->etm && msize) {
            // Encrypt-then-MAC: the MAC covers the ciphertext and comes last.
            if (rec_len < msize) return DSSL_E_SSL_INVALID_RECORD_LENGTH;
            ct_len = rec_len - msize;
            rc = check_mac(stack, type, rec, ct_len, rec + ct_len, msize);
            if (rc < 0) return rc;
            mac_done = true;
        }
        if (block > 1 && (ct_len == 0 || ct_len % block != 0)) return DSSL_E_SSL_DECRYPTION_ERROR;

        if (aead) {
            u_char aad[13];
            DSSL_format_sequence(stack->sequence, aad);
            aad[8] = type;
            aad[9] = static_cast<u_char>(sess->version >> 8);
            aad[10] = static_cast<u_char>(sess->version);
            aad[11] = static_cast<u_char>(rec_len >> 8);
            aad[12] = static_cast<u_char>(rec_len);
            const int tag = EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_TLS1_AAD, 13, aad);
            ++stack->sequence;
            if (tag <= 0) return DSSL_E_SSL_CIPHER_FAILURE;
            if (!gcm || rec_len < 8 + static_cast<uint32_t>(tag)) return DSSL_E_SSL_CIPHER_FAILURE;
            std::memcpy(buf, rec, rec_len);
            // The TLS mode of GCM takes nonce || ciphertext || tag in place and
            // checks the tag; it reports the whole length, not the plaintext's.
            if (EVP_Cipher(ctx, buf, buf, rec_len) < 0) return DSSL_E_SSL_CIPHER_FAILURE;
            p = buf + 8;
            n = rec_len - 8 - static_cast<uint32_t>(tag);
        } else {
            if (ct_len && EVP_Cipher(ctx, buf, rec, ct_len) <= 0) return DSSL_E_SSL_CIPHER_FAILURE;
            p = buf;
            n = ct_len;
        }
        if (block > 1 && !aead) {
            const uint32_t pad = p[n - 1];
            // With the MAC inside the ciphertext the padding leaves at least one
            // byte; with encrypt-then-MAC an empty record is padding only.
            if (!(pad < n - (mac_done ? 0 : 1))) return DSSL_E_SSL_DECRYPTION_ERROR;
            n -= pad + 1;
            if (sess->version > 0x0301 && cbc) {
                // TLS 1.1+: the first block is the explicit IV.
                if (n < block) return DSSL_E_SSL_DECRYPTION_ERROR;
                p += block;
                n -= block;
            }
        }
        if (n > DSSL_MAX_RECORD_LENGTH || n > rec_len) return DSSL_E_SSL_INVALID_RECORD_LENGTH;
    }

    if (msize && !mac_done) {
        if (n < msize) return DSSL_E_SSL_INVALID_RECORD_LENGTH;
        n -= msize;
        int rc = check_mac(stack, type, p, n, p + n, msize);
        if (rc < 0) return rc;
    }

    if (stack->compression_method != 0) {
        u_char* out = nullptr;
        int rc = ssls_get_decompress_buffer(sess, &out, DSSL_DECOMPRESS_BUFFER_SIZE);
        if (rc < 0) return rc;
        uint32_t out_len = DSSL_DECOMPRESS_BUFFER_SIZE;
        rc = dssl_decompress(stack->compression_method, stack->compression_state, p, n, out, &out_len);
        if (rc < 0) return rc;
        p = out;
        n = out_len;
    }
    *plain = p;
    *plain_len = n;
    return 0;
}

void set_alert_flags(dssl_decoder_stack* stack, NM_PacketDir dir) {
    DSSL_Session* sess = stack->sess;
    if (stack->state == SS_SeenCloseNotify)
        sess->flags |=
            dir == NM_DIR_CLIENT_TO_SERVER ? SSF_CLOSE_NOTIFY_RECEIVED : SSF_SERVER_CLOSE_NOTIFY_RECEIVED;
    else if (stack->state == SS_FatalAlert)
        sess->flags |= SSF_FATAL_ALERT_RECEIVED;
}

void bind(dssl_decoder* d, sslc_decode_proc handler, void* data) {
    d->handler = handler;
    d->handler_data = data;
}

}  // namespace

/* Decoder stages */

void dssl_decoder_init(dssl_decoder* decoder, sslc_decode_proc handler, void* handler_data) {
    std::memset(decoder, 0, sizeof(*decoder));
    decoder->handler = handler;
    decoder->handler_data = handler_data;
}

void dssl_decoder_deinit(dssl_decoder* decoder) {
    std::free(decoder->buffer);
    decoder->buffer = nullptr;
    decoder->buffer_capacity = decoder->buffered = 0;
}

int dssl_decoder_add_to_buffer(dssl_decoder* decoder, const u_char* data, uint32_t len) {
    const uint64_t need = static_cast<uint64_t>(decoder->buffered) + len;
    if (need > 0xFFFFFFFFu) return DSSL_E_OUT_OF_MEMORY;
    if (need > decoder->buffer_capacity) {
        // Grow by at least half again: a record that trickles in a few bytes
        // per segment must not cost a copy of everything buffered per segment.
        uint64_t cap = static_cast<uint64_t>(decoder->buffer_capacity) + decoder->buffer_capacity / 2;
        if (cap < need) cap = need;
        if (cap > 0xFFFFFFFFu) cap = need;
        u_char* grown = static_cast<u_char*>(std::realloc(decoder->buffer, cap));
        if (!grown) return DSSL_E_OUT_OF_MEMORY;
        decoder->buffer = grown;
        decoder->buffer_capacity = static_cast<uint32_t>(cap);
    }
    if (len) std::memcpy(decoder->buffer + decoder->buffered, data, len);
    decoder->buffered = static_cast<uint32_t>(need);
    return 0;
}

int dssl_decoder_shift_buffer(dssl_decoder* decoder, uint32_t n) {
    if (n >= decoder->buffered) {
        decoder->buffered = 0;
        return 0;
    }
    std::memmove(decoder->buffer, decoder->buffer + n, decoder->buffered - n);
    decoder->buffered -= n;
    return 0;
}

int dssl_decoder_process(dssl_decoder* decoder, NM_PacketDir dir, const u_char* data, uint32_t len) {
    if (!decoder->handler) return DSSL_E_NOT_IMPL;
    const u_char* src = data;
    uint32_t src_len = len;
    const bool from_buffer = decoder->buffered > 0;
    if (from_buffer) {
        if (dssl_decoder_add_to_buffer(decoder, data, len) < 0) return DSSL_E_OUT_OF_MEMORY;
        src = decoder->buffer;
        src_len = decoder->buffered;
    }
    if (src_len == 0) return 0;
    uint32_t total = 0;
    int rc = 0;
    for (;;) {
        uint32_t used = 0;
        rc = decoder->handler(decoder->handler_data, dir, src + total, src_len - total, &used);
        if (rc < 0) return rc;
        total += used;
        if (used == 0) {
            if (rc != 0) break;
            return DSSL_E_UNSPECIFIED_ERROR;
        }
        if (total >= src_len || rc != 0) break;
    }
    if (from_buffer) {
        dssl_decoder_shift_buffer(decoder, total);
        return 0;
    }
    if (total < src_len) {
        if (dssl_decoder_add_to_buffer(decoder, src + total, src_len - total) < 0)
            return DSSL_E_OUT_OF_MEMORY;
        return 0;
    }
    return rc;
}

/* Decoder stack */

void dssl_decoder_stack_init(dssl_decoder_stack* stack) { std::memset(stack, 0, sizeof(*stack)); }

void dssl_decoder_stack_deinit(dssl_decoder_stack* stack) {
    dssl_decoder_deinit(&stack->record_decoder);
    dssl_decoder_deinit(&stack->handshake_decoder);
    dssl_decoder_deinit(&stack->application_data_decoder);
    dssl_decoder_deinit(&stack->alert_decoder);
    dssl_decoder_deinit(&stack->change_cipher_spec_decoder);
    EVP_CIPHER_CTX_free(stack->cipher);
    EVP_CIPHER_CTX_free(stack->pending_cipher);
    stack->cipher = stack->pending_cipher = nullptr;
    EVP_MAC_CTX_free(stack->hmac);
    stack->hmac = nullptr;
    if (stack->compression_state) dssl_compr_deinit(stack->compression_method, stack->compression_state);
    if (stack->pending_compression_state)
        dssl_compr_deinit(stack->pending_compression_method, stack->pending_compression_state);
    stack->compression_state = stack->pending_compression_state = nullptr;
    wipe(stack->mac_secret, sizeof(stack->mac_secret));
    wipe(stack->pending_mac_secret, sizeof(stack->pending_mac_secret));
}

int dssl_decoder_stack_set(dssl_decoder_stack* stack, DSSL_Session* sess, uint16_t version) {
    switch (version) {
        case 2:
            bind(&stack->record_decoder, ssl2_record_layer_decoder, stack);
            bind(&stack->handshake_decoder, ssl2_handshake_record_decode_wrapper, stack);
            bind(&stack->change_cipher_spec_decoder, nullptr, stack);
            bind(&stack->alert_decoder, nullptr, stack);
            bind(&stack->application_data_decoder, ssl_application_data_decoder, stack);
            break;
        case 0x0300:
        case 0x0301:
        case 0x0302:
        case 0x0303:
            bind(&stack->record_decoder, ssl3_record_layer_decoder, stack);
            bind(&stack->handshake_decoder, ssl3_decode_handshake_record, stack);
            bind(&stack->change_cipher_spec_decoder, ssl3_change_cipher_spec_decoder, stack);
            bind(&stack->alert_decoder, ssl3_alert_decoder, stack);
            bind(&stack->application_data_decoder, ssl_application_data_decoder, stack);
            break;
        default:
            return DSSL_E_SSL_UNKNOWN_VERSION;
    }
    stack->sess = sess;
    return 0;
}

int sslc_is_decoder_stack_set(const dssl_decoder_stack* stack) { return stack->sess != nullptr; }

int dssl_decoder_stack_process(dssl_decoder_stack* stack, NM_PacketDir dir, const u_char* data,
                               uint32_t len) {
    return dssl_decoder_process(&stack->record_decoder, dir, data, len);
}

int dssl_decoder_stack_flip_cipher(dssl_decoder_stack* stack) {
    if (stack->compression_state) dssl_compr_deinit(stack->compression_method, stack->compression_state);
    stack->compression_method = stack->pending_compression_method;
    stack->compression_state = stack->pending_compression_state;
    stack->pending_compression_method = 0;
    stack->pending_compression_state = nullptr;

    EVP_CIPHER_CTX_free(stack->cipher);
    stack->cipher = stack->pending_cipher;
    stack->pending_cipher = nullptr;
    stack->mac_digest = stack->pending_mac_digest;
    stack->pending_mac_digest = nullptr;
    stack->etm = stack->pending_etm;
    stack->pending_etm = 0;

    EVP_MAC_CTX_free(stack->hmac);
    stack->hmac = nullptr;
    const uint16_t version = stack->sess ? stack->sess->version : 0;
    if (version >= 0x0300 && version <= 0x0303) {
        const int msize = mac_size(stack);
        if (msize > 0) std::memcpy(stack->mac_secret, stack->pending_mac_secret, static_cast<size_t>(msize));
        wipe(stack->pending_mac_secret, sizeof(stack->pending_mac_secret));
        if (version >= 0x0301 && stack->mac_digest) {
            // One keyed HMAC per direction: each record then only re-initialises it.
            stack->hmac = EVP_MAC_CTX_new(dssl_hmac_algorithm());
            OSSL_PARAM params[] = {
                OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST,
                                                 const_cast<char*>(EVP_MD_get0_name(stack->mac_digest)), 0),
                OSSL_PARAM_construct_end()};
            if (stack->hmac &&
                EVP_MAC_init(stack->hmac, stack->mac_secret, static_cast<size_t>(msize), params) <= 0) {
                EVP_MAC_CTX_free(stack->hmac);
                stack->hmac = nullptr;
            }
        }
    }
    stack->sequence = 0;
    return 0;
}

/* Version detection */

int ssl_detect_client_hello_version(const u_char* data, uint32_t len, uint16_t* version) {
    if (!data || !version) return DSSL_E_INVALID_PARAMETER;
    if (len > 0 && (data[0] & 0x80)) {
        if (len <= 4 || data[2] != 1) return DSSL_E_SSL_NON_SSL_TRAFFIC;
        *version = get_u16(data + 3);
        return 0;
    }
    if (len > 11 && data[0] == handshake && data[1] == 3 && data[5] == 1) {
        *version = get_u16(data + 9);
        return 0;
    }
    return DSSL_E_SSL_NON_SSL_TRAFFIC;
}

int ssl_detect_server_hello_version(const u_char* data, uint32_t len, uint16_t* version) {
    if (!data || !version || len == 0) return DSSL_E_SSL_UNKNOWN_VERSION;
    if (data[0] & 0x80) {
        if (len <= 9 || data[2] != 4) return DSSL_E_SSL_UNKNOWN_VERSION;
        *version = get_u16(data + 5);
        return 0;
    }
    if (data[0] == alert) {
        if (len <= 6 || data[1] != 3) return DSSL_E_SSL_UNKNOWN_VERSION;
        *version = static_cast<uint16_t>(0x0300 | data[2]);
        return 0;
    }
    if (data[0] == handshake) {
        if (len <= 11 || data[1] != 3 || data[5] != 2) return DSSL_E_SSL_UNKNOWN_VERSION;
        const uint16_t v = static_cast<uint16_t>(0x0300 | data[2]);
        if (get_u16(data + 9) != v) return DSSL_E_SSL_PROTOCOL_ERROR;
        *version = v;
        return 0;
    }
    return DSSL_E_SSL_UNKNOWN_VERSION;
}

int ssl_is_ssl3_record(const u_char* data, uint32_t len) {
    return data && len > 4 && data[1] == 3 && data[0] >= change_cipher_spec && data[0] <= application_data;
}

int ssl_is_ssl2_record(const u_char* data, uint32_t len) {
    return data && len > 2 && (data[0] & 0x80) && data[2] >= 1 && data[2] <= 8;
}

/* Entry point */

int DSSL_SessionProcessData(DSSL_Session* sess, NM_PacketDir dir, u_char* data, uint32_t len) {
    if (!sess || dir == NM_DIR_UNKNOWN) return DSSL_E_INVALID_PARAMETER;
    sess->current_dir = dir;
    dssl_decoder_stack* stack = dir == NM_DIR_CLIENT_TO_SERVER ? &sess->client_stack : &sess->server_stack;
    int rc = 0;
    if (!sslc_is_decoder_stack_set(stack)) {
        uint16_t version = 0;
        if (dir == NM_DIR_CLIENT_TO_SERVER) {
            rc = ssl_detect_client_hello_version(data, len, &version);
        } else {
            rc = ssl_detect_server_hello_version(data, len, &version);
            if (rc == 0 && version != sess->version) {
                dssl_decoder_stack_set(&sess->client_stack, sess, version);
                ssls_set_session_version(sess, version);
            }
        }
        if (rc == 0) rc = dssl_decoder_stack_set(stack, sess, version);
    }
    if (rc == 0) rc = dssl_decoder_stack_process(stack, dir, data, len);

    if (rc < 0 && (sess->flags & SSF_TEMPORARY_SERVER_INFO)) {
        // The probed key did not lead to a complete handshake: withdraw it.
        sess->flags &= ~SSF_TEMPORARY_SERVER_INFO;
        raise_event(sess, DSSL_EVENT_SERVER_KEY_WITHDRAWN, sess->server_info);
        DSSL_MoveServerToMissingKeyList(sess->env, sess->server_info);
        set_server_info(sess, nullptr);
    }
    return rc;
}

/* Record layers */

int ssl3_record_layer_decoder(void* sp, NM_PacketDir dir, const u_char* data, uint32_t len,
                              uint32_t* consumed) {
    dssl_decoder_stack* stack = as_stack(sp);
    DSSL_Session* sess = stack->sess;
    *consumed = 0;
    if (stack->state > SS_Established) return DSSL_E_SSL_UNEXPECTED_TRANSMISSION;
    if (sess->version == 0 && stack->state == SS_Initial)
        return ssl_decode_first_client_hello(sess, data, len, consumed);
    if (len < 5) return 1;  // the header continues in the next segment
    if (data[1] != 3) return DSSL_E_SSL_PROTOCOL_ERROR;
    const uint32_t rec_len = get_u16(data + 3);
    if (rec_len > len - 5) return 1;
    const u_char type = data[0];
    const u_char* plain = nullptr;
    uint32_t plain_len = 0;
    int rc = open_record(stack, type, data + 5, rec_len, &plain, &plain_len);
    if (rc == 0) {
        switch (type) {
            case change_cipher_spec:
                rc = dssl_decoder_process(&stack->change_cipher_spec_decoder, dir, plain, plain_len);
                break;
            case alert:
                rc = dssl_decoder_process(&stack->alert_decoder, dir, plain, plain_len);
                break;
            case handshake:
                rc = dssl_decoder_process(&stack->handshake_decoder, dir, plain, plain_len);
                break;
            case application_data:
                // Before this direction's handshake has finished there are no
                // keys in force: the body is ciphertext we cannot read (TLS 1.3,
                // a handshake we did not follow), never data to hand on.
                if (!stack->keys_active) {
                    rc = DSSL_E_SSL_PROTOCOL_ERROR;
                    break;
                }
                rc = dssl_decoder_process(&stack->application_data_decoder, dir, plain, plain_len);
                break;
            default:
                rc = DSSL_E_SSL_PROTOCOL_ERROR;
        }
        if (rc >= 0) *consumed = rec_len + 5;
    }
    set_alert_flags(stack, dir);
    return rc < 0 ? rc : 0;
}

int ssl2_record_layer_decoder(void* sp, NM_PacketDir dir, const u_char* data, uint32_t len,
                              uint32_t* consumed) {
    dssl_decoder_stack* stack = as_stack(sp);
    DSSL_Session* sess = stack->sess;
    *consumed = 0;
    if (len < 2) return 1;
    uint32_t hdr, rec_len, pad;
    if (data[0] & 0x80) {
        hdr = 2;
        rec_len = static_cast<uint32_t>(((data[0] & 0x7F) << 8) | data[1]);
        pad = 0;
    } else {
        if (len < 3) return 1;
        hdr = 3;
        rec_len = static_cast<uint32_t>(((data[0] & 0x3F) << 8) | data[1]);
        pad = data[2];
    }
    if (hdr + rec_len > len) return 1;
    const u_char* p = data + hdr;
    uint32_t n = rec_len;
    if (stack->cipher) {
        u_char* buf = nullptr;
        int rc = ssls_get_decrypt_buffer(sess, &buf, rec_len ? rec_len : 1);
        if (rc < 0) return rc;
        const uint32_t block = static_cast<uint32_t>(EVP_CIPHER_CTX_get_block_size(stack->cipher));
        if (block > 1 && (rec_len == 0 || rec_len % block != 0)) return DSSL_E_SSL_DECRYPTION_ERROR;
        if (rec_len && EVP_Cipher(stack->cipher, buf, p, rec_len) <= 0) return DSSL_E_SSL_CIPHER_FAILURE;
        p = buf;
    }
    if (stack->mac_digest) {
        // The MAC leads the record; SSL 2.0 MACs are not checked.
        const uint32_t msize = static_cast<uint32_t>(mac_size(stack));
        if (n < msize) return DSSL_E_SSL_INVALID_RECORD_LENGTH;
        p += msize;
        n -= msize;
    }
    if (pad) {
        if (n <= pad) return DSSL_E_SSL_INVALID_RECORD_LENGTH;
        n -= pad;
    }
    int rc;
    if (stack->state <= SS_SeenServerHello)
        rc = dssl_decoder_process(&stack->handshake_decoder, dir, p, n);
    else if (stack->state == SS_Established)
        rc = dssl_decoder_process(&stack->application_data_decoder, dir, p, n);
    else
        rc = DSSL_E_SSL_UNEXPECTED_TRANSMISSION;
    if (rc < 0) return rc;
    *consumed = rec_len + hdr;
    return 0;
}

/* Content decoders */

int ssl3_change_cipher_spec_decoder(void* sp, NM_PacketDir, const u_char* data, uint32_t len,
                                    uint32_t* consumed) {
    dssl_decoder_stack* stack = as_stack(sp);
    *consumed = 0;
    if (stack->sess->server_stack.state < SS_SeenServerHello) return DSSL_E_SSL_UNEXPECTED_CLIENT_HANDSHAKE;
    if (len != 1) return DSSL_E_SSL_INVALID_RECORD_LENGTH;
    if (data[0] != 1) return DSSL_E_SSL_PROTOCOL_ERROR;
    *consumed = 1;
    return dssl_decoder_stack_flip_cipher(stack);
}

int ssl3_alert_decoder(void* sp, NM_PacketDir, const u_char* data, uint32_t len, uint32_t* consumed) {
    dssl_decoder_stack* stack = as_stack(sp);
    *consumed = 0;
    if (len != 2) return DSSL_E_SSL_INVALID_RECORD_LENGTH;
    if (data[0] == 2) stack->state = SS_FatalAlert;
    if (data[1] == 0) stack->state = SS_SeenCloseNotify;
    *consumed = 2;
    return 0;
}

int ssl_application_data_decoder(void* sp, NM_PacketDir dir, const u_char* data, uint32_t len,
                                 uint32_t* consumed) {
    DSSL_Session* sess = as_stack(sp)->sess;
    if (len && sess->data_callback)
        sess->data_callback(dir, sess->user_data, const_cast<u_char*>(data), len, sess->current_packet);
    *consumed = len;
    return 0;
}

/* MACs */

void DSSL_format_sequence(uint64_t sequence, u_char* out) {
    for (int i = 7; i >= 0; --i) {
        out[i] = static_cast<u_char>(sequence & 0xFF);
        sequence >>= 8;
    }
}

int ssl3_calculate_mac(dssl_decoder_stack* stack, u_char content_type, const u_char* data, uint32_t len,
                       u_char* out) {
    const EVP_MD* md = stack->mac_digest;
    if (!md) return DSSL_E_INVALID_PARAMETER;
    const uint32_t d = static_cast<uint32_t>(EVP_MD_get_size(md));
    const uint32_t n = d * (48 / d);
    u_char pad1[48], pad2[48], hdr[11], inner[EVP_MAX_MD_SIZE];
    std::memset(pad1, 0x36, sizeof(pad1));
    std::memset(pad2, 0x5C, sizeof(pad2));
    DSSL_format_sequence(stack->sequence, hdr);
    hdr[8] = content_type;
    hdr[9] = static_cast<u_char>(len >> 8);
    hdr[10] = static_cast<u_char>(len);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    if (!ctx) return DSSL_E_OUT_OF_MEMORY;
    unsigned int ilen = 0, olen = 0;
    bool ok = EVP_DigestInit_ex(ctx, md, nullptr) > 0 && EVP_DigestUpdate(ctx, stack->mac_secret, d) > 0 &&
              EVP_DigestUpdate(ctx, pad1, n) > 0 && EVP_DigestUpdate(ctx, hdr, sizeof(hdr)) > 0 &&
              (len == 0 || EVP_DigestUpdate(ctx, data, len) > 0) &&
              EVP_DigestFinal_ex(ctx, inner, &ilen) > 0 && EVP_DigestInit_ex(ctx, md, nullptr) > 0 &&
              EVP_DigestUpdate(ctx, stack->mac_secret, d) > 0 && EVP_DigestUpdate(ctx, pad2, n) > 0 &&
              EVP_DigestUpdate(ctx, inner, ilen) > 0 && EVP_DigestFinal_ex(ctx, out, &olen) > 0;
    EVP_MD_CTX_free(ctx);
    ++stack->sequence;
    return ok ? 0 : DSSL_E_OUT_OF_MEMORY;
}

int tls1_calculate_mac(dssl_decoder_stack* stack, u_char content_type, const u_char* data, uint32_t len,
                       u_char* out) {
    if (!stack->mac_digest) return DSSL_E_INVALID_PARAMETER;
    u_char hdr[13];
    DSSL_format_sequence(stack->sequence, hdr);
    hdr[8] = content_type;
    const uint16_t version = stack->sess ? stack->sess->version : 0;
    hdr[9] = static_cast<u_char>(version >> 8);
    hdr[10] = static_cast<u_char>(version);
    hdr[11] = static_cast<u_char>(len >> 8);
    hdr[12] = static_cast<u_char>(len);
    EVP_MAC_CTX* ctx = stack->hmac;
    bool own = false;
    if (!ctx) {
        ctx = EVP_MAC_CTX_new(dssl_hmac_algorithm());
        own = true;
        OSSL_PARAM params[] = {
            OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST,
                                             const_cast<char*>(EVP_MD_get0_name(stack->mac_digest)), 0),
            OSSL_PARAM_construct_end()};
        if (!ctx || EVP_MAC_init(ctx, stack->mac_secret,
                                 static_cast<size_t>(EVP_MD_get_size(stack->mac_digest)), params) <= 0) {
            EVP_MAC_CTX_free(ctx);
            return DSSL_E_OUT_OF_MEMORY;
        }
    } else if (EVP_MAC_init(ctx, nullptr, 0, nullptr) <= 0) {
        return DSSL_E_OUT_OF_MEMORY;
    }
    size_t outl = 0;
    bool ok = EVP_MAC_update(ctx, hdr, sizeof(hdr)) > 0 && (len == 0 || EVP_MAC_update(ctx, data, len) > 0) &&
              EVP_MAC_final(ctx, out, &outl, 64) > 0;
    if (own) EVP_MAC_CTX_free(ctx);
    ++stack->sequence;
    return ok ? 0 : DSSL_E_OUT_OF_MEMORY;
}

int ssl2_calculate_mac(dssl_decoder_stack* stack, u_char, const u_char*, uint32_t, u_char*) {
    ++stack->sequence;
    return DSSL_E_NOT_IMPL;
}

/* Compression */

int dssl_compr_init(uint8_t method, void** state) {
    if (method == 0) return 0;
    if (method != 1) return DSSL_E_UNSUPPORTED_COMPRESSION;
    auto* zs = static_cast<z_stream*>(std::calloc(1, sizeof(z_stream)));
    if (!zs) return DSSL_E_OUT_OF_MEMORY;
    if (inflateInit(zs) != Z_OK) {
        std::free(zs);
        return DSSL_E_DECOMPRESSION_ERROR;
    }
    *state = zs;
    return 0;
}

void dssl_compr_deinit(uint8_t method, void* state) {
    if (method != 1 || !state) return;
    inflateEnd(static_cast<z_stream*>(state));
    std::free(state);
}

int dssl_decompress(uint8_t method, void* state, const u_char* in, uint32_t in_len, u_char* out,
                    uint32_t* out_len) {
    if (method != 1 || !state) return DSSL_E_UNSUPPORTED_COMPRESSION;
    if (in_len == 0) {
        *out_len = 0;
        return 0;
    }
    auto* zs = static_cast<z_stream*>(state);
    zs->next_in = const_cast<Bytef*>(in);
    zs->avail_in = in_len;
    zs->next_out = out;
    zs->avail_out = *out_len;
    int z = inflate(zs, Z_SYNC_FLUSH);
    if (z != Z_OK) return DSSL_E_DECOMPRESSION_ERROR;
    // A full output buffer means the record inflates beyond any legal size.
    if (zs->avail_out == 0) return DSSL_E_DECOMPRESSION_ERROR;
    *out_len = *out_len - zs->avail_out;
    return 0;
}
