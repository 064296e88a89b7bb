/* Text summary of a server certificate, kept per SSL session. */
#pragma once

#include <openssl/x509.h>
#include <stddef.h>
#include <stdint.h>

#define DSSL_CERT_FP_MD5 0x1
#define DSSL_CERT_FP_SHA1 0x2
#define DSSL_CERT_FP_SHA256 0x4

typedef struct DSSL_CertificateInfo_ {
    unsigned char md5_fingerprint[16];
    unsigned char sha1_fingerprint[20];
    unsigned char sha256_fingerprint[32];
    char issuer[512];
    char subject[512];
    char serial_number[21];
    char not_after[25];
    char not_before[25];
    char signature_algorithm[256];
    char public_key_algorithm[256];
    uint32_t fingerprint_flags;
    int32_t public_key_bits;
    uint8_t self_signed;
} DSSL_CertificateInfo;

/* Zeroes the record, key size -1, self-signature result 0xFF. */
void dssl_certificate_info_init(DSSL_CertificateInfo* info);
/* 0 filled; 1 not a certificate (record untouched); -1 a name cannot be printed. */
int ssl_decode_certificate(const unsigned char* der, uint32_t len, DSSL_CertificateInfo* info);
int extract_dn(const X509_NAME* name, char* out /* 512 */);
int convert_ASN1TIME(const ASN1_TIME* time, char* out, size_t size);
int extract_ssl_public_key_bit_length(const EVP_PKEY* key);
int extract_entity(const X509_NAME* name, const char* field, char* out, size_t out_size);
