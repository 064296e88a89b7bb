/* The cipher suites the decoder can decrypt: all use RSA key exchange. Bulk
 * cipher, MAC and PRF digest are named as the cipher library knows them;
 * "NULL" names no cipher, no MAC, or the default PRF digest (SHA-256). */
#pragma once

#include <openssl/evp.h>
#include <stdint.h>
#include <sys/types.h>

typedef struct DSSL_CipherSuite_ {
    uint16_t id;
    uint16_t min_version;
    uint32_t export_key_bits;
    const char* cipher_name;
    const char* mac_digest_name;
    const char* prf_digest_name;
} DSSL_CipherSuite;

const DSSL_CipherSuite* DSSL_GetSSL3CipherSuite(uint16_t id);
const DSSL_CipherSuite* DSSL_GetSSL2CipherSuite(uint16_t id);
/* kind: the 3 bytes of an SSL 2.0 cipher kind; 0 or -32. */
int DSSL_ConvertSSL2CipherSuite(const u_char* kind, uint16_t* id);
int DSSL_CipherSuiteExportable(const DSSL_CipherSuite* suite);

/* Name lookups used by key generation. They see the default and the legacy
 * providers (RC4, DES, RC2 live in the legacy one) without changing the
 * process-wide library context. "NULL", null and unknown names give null. */
const EVP_CIPHER* dssl_cipher_by_name(const char* name);
const EVP_MD* dssl_digest_by_name(const char* name);
/* HMAC implementation from the same library context. */
EVP_MAC* dssl_hmac_algorithm(void);
/* The library context behind the lookups above. */
OSSL_LIB_CTX* dssl_crypto_libctx(void);
