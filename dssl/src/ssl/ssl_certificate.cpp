#include "dssl/ssl_certificate.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include <array>
#include <cstddef>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "dssl/errors.h"

namespace {

// Copies a string cut to size - 1 characters into a zero-filled field.
void copyCut(char* out, size_t size, const char* in) {
    std::memset(out, 0, size);
    if (in) std::strncpy(out, in, size - 1);
}

}  // namespace

void dssl_certificate_info_init(DSSL_CertificateInfo* info) {
    std::memset(info, 0, sizeof(*info));
    info->public_key_bits = -1;
    info->self_signed = 0xFF;
}

int extract_dn(const X509_NAME* name, char* out) {
    if (!out) return DSSL_E_INVALID_PARAMETER;
    std::memset(out, 0, 512);
    if (!name) return DSSL_E_INVALID_PARAMETER;
    BIO* bio = BIO_new(BIO_s_mem());
    if (!bio) return -1;
    X509_NAME_print_ex(bio, name, 0, XN_FLAG_ONELINE);
    char* data = nullptr;
    long n = BIO_get_mem_data(bio, &data);
    if (n > 511) n = 511;
    if (n > 0 && data) std::memcpy(out, data, static_cast<size_t>(n));
    BIO_free(bio);
    return 0;
}

int convert_ASN1TIME(const ASN1_TIME* time, char* out, size_t size) {
    if (!time || !out || size == 0) return 1;
    BIO* bio = BIO_new(BIO_s_mem());
    if (!bio) return 1;
    int rc = 1;
    if (ASN1_TIME_print(bio, time) > 0) {
        std::memset(out, 0, size);
        int n = BIO_gets(bio, out, static_cast<int>(size));
        if (n > 0) {
            char* nl = std::strchr(out, '\n');
            if (nl) *nl = 0;
            rc = 0;
        }
    }
    BIO_free(bio);
    return rc;
}

int extract_ssl_public_key_bit_length(const EVP_PKEY* key) {
    if (!key) return -1;
    switch (EVP_PKEY_get_base_id(key)) {
        case EVP_PKEY_RSA:
        case EVP_PKEY_DSA:
        case EVP_PKEY_DH:
        case EVP_PKEY_EC:
            // Modulus bits for RSA, bits of p for DSA and DH, group order bits for EC.
            return EVP_PKEY_get_bits(key) > 0 ? EVP_PKEY_get_bits(key) : -1;
        default:
            return -1;
    }
}

int extract_entity(const X509_NAME* name, const char* field, char* out, size_t out_size) {
    if (!name) return 1;
    if (!field || !out || out_size == 0) return 0;
    for (int i = 0; i < X509_NAME_entry_count(name); ++i) {
        const X509_NAME_ENTRY* e = X509_NAME_get_entry(name, i);
        char obj[80];
        OBJ_obj2txt(obj, sizeof(obj), X509_NAME_ENTRY_get_object(e), 0);
        if (std::strcmp(obj, field) != 0) continue;
        const ASN1_STRING* v = X509_NAME_ENTRY_get_data(e);
        size_t n = static_cast<size_t>(ASN1_STRING_length(v));
        if (n > out_size - 1) n = out_size - 1;
        std::memcpy(out, ASN1_STRING_get0_data(v), n);
        out[n] = 0;
        return 0;
    }
    return 0;
}

namespace {

int decode_certificate(const unsigned char* der, uint32_t len, DSSL_CertificateInfo* info) {
    const unsigned char* p = der;
    X509* cert = d2i_X509(nullptr, &p, len);
    if (!cert) return 1;

    info->fingerprint_flags = 0;
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int mdlen = 0;
    if (X509_digest(cert, EVP_md5(), md, &mdlen) && mdlen <= 16) {
        std::memset(info->md5_fingerprint, 0, sizeof(info->md5_fingerprint));
        std::memcpy(info->md5_fingerprint, md, mdlen);
        info->fingerprint_flags |= DSSL_CERT_FP_MD5;
    }
    if (X509_digest(cert, EVP_sha1(), md, &mdlen) && mdlen <= 20) {
        std::memset(info->sha1_fingerprint, 0, sizeof(info->sha1_fingerprint));
        std::memcpy(info->sha1_fingerprint, md, mdlen);
        info->fingerprint_flags |= DSSL_CERT_FP_SHA1;
    }
    if (X509_digest(cert, EVP_sha256(), md, &mdlen) && mdlen <= 32) {
        std::memset(info->sha256_fingerprint, 0, sizeof(info->sha256_fingerprint));
        std::memcpy(info->sha256_fingerprint, md, mdlen);
        info->fingerprint_flags |= DSSL_CERT_FP_SHA256;
    }

    if (extract_dn(X509_get_issuer_name(cert), info->issuer) != 0 ||
        extract_dn(X509_get_subject_name(cert), info->subject) != 0) {
        X509_free(cert);
        return -1;
    }

    int sig_nid = X509_get_signature_nid(cert);
    if (sig_nid != NID_undef && OBJ_nid2ln(sig_nid))
        copyCut(info->signature_algorithm, sizeof(info->signature_algorithm), OBJ_nid2ln(sig_nid));

    X509_PUBKEY* xpk = X509_get_X509_PUBKEY(cert);
    ASN1_OBJECT* alg = nullptr;
    if (xpk && X509_PUBKEY_get0_param(&alg, nullptr, nullptr, nullptr, xpk) && alg) {
        int nid = OBJ_obj2nid(alg);
        if (nid != NID_undef && OBJ_nid2ln(nid))
            copyCut(info->public_key_algorithm, sizeof(info->public_key_algorithm), OBJ_nid2ln(nid));
    }

    const ASN1_INTEGER* serial = X509_get0_serialNumber(cert);
    BIGNUM* bn = serial ? ASN1_INTEGER_to_BN(serial, nullptr) : nullptr;
    if (bn) {
        char* dec = BN_bn2dec(bn);
        if (dec) {
            copyCut(info->serial_number, sizeof(info->serial_number), dec);
            OPENSSL_free(dec);
        }
        BN_free(bn);
    }

    convert_ASN1TIME(X509_get0_notAfter(cert), info->not_after, sizeof(info->not_after));
    convert_ASN1TIME(X509_get0_notBefore(cert), info->not_before, sizeof(info->not_before));

    EVP_PKEY* key = X509_get_pubkey(cert);
    if (key) {
        info->public_key_bits = extract_ssl_public_key_bit_length(key);
        int v = X509_verify(cert, key);
        info->self_signed = v == 1 ? 1 : (v == 0 ? 0 : 0xFF);
        EVP_PKEY_free(key);
    }
    X509_free(cert);
    return 0;
}

// Servers send the same certificates session after session; decoding one
// costs far more than the session's packets. The process remembers the last
// few decoded: the bytes each decode writes (found by decoding onto two
// differently filled records) and their values, so a hit changes the
// caller's record exactly as a decode would. The written bytes are kept as
// runs (a decode writes whole fields), copied run by run on a hit. One memo
// serves every processing thread: they meet the same servers, and each
// decode takes OpenSSL's shared locks, which the threads contend for when
// their first sessions come at once.
struct CertificateMemo {
    struct Run {
        uint32_t offset;
        uint32_t length;
    };
    std::vector<unsigned char> der;
    DSSL_CertificateInfo value;
    std::vector<Run> written;
};
constexpr std::size_t CERTIFICATE_MEMO_SLOTS = 8;
constexpr std::size_t CERTIFICATE_MEMO_MAX_DER = 16384;
struct CertificateMemos {
    std::mutex mutex;
    std::array<CertificateMemo, CERTIFICATE_MEMO_SLOTS> slots;
    std::size_t next = 0;
};
// Never destroyed: a thread may still meet a certificate while the
// process ends.
CertificateMemos& certificate_memos() {
    static auto* memos = new CertificateMemos;
    return *memos;
}

void apply_certificate_memo(const CertificateMemo& memo, DSSL_CertificateInfo* info) {
    auto* out = reinterpret_cast<unsigned char*>(info);
    const auto* in = reinterpret_cast<const unsigned char*>(&memo.value);
    for (const CertificateMemo::Run& run : memo.written)
        std::memcpy(out + run.offset, in + run.offset, run.length);
}

// Under the memo's lock: the memo of these bytes, or null.
const CertificateMemo* find_certificate_memo(const CertificateMemos& memos, const unsigned char* der,
                                             uint32_t len) {
    for (const CertificateMemo& memo : memos.slots)
        if (memo.der.size() == len && std::memcmp(memo.der.data(), der, len) == 0) return &memo;
    return nullptr;
}

}  // namespace

int ssl_decode_certificate(const unsigned char* der, uint32_t len, DSSL_CertificateInfo* info) {
    if (!der || !info) return 1;
    if (len == 0 || len > CERTIFICATE_MEMO_MAX_DER) return decode_certificate(der, len, info);
    CertificateMemos& memos = certificate_memos();
    {
        std::lock_guard lock(memos.mutex);
        if (const CertificateMemo* memo = find_certificate_memo(memos, der, len)) {
            apply_certificate_memo(*memo, info);
            return 0;
        }
    }
    // Decoded outside the lock: two threads meeting a new certificate at
    // once both decode it, and the memo keeps it once.
    DSSL_CertificateInfo zeros, pattern;
    std::memset(&zeros, 0, sizeof(zeros));
    std::memset(&pattern, 0xA5, sizeof(pattern));
    // Failures are not remembered: they leave the record partly written.
    if (decode_certificate(der, len, &zeros) != 0) return decode_certificate(der, len, info);
    if (decode_certificate(der, len, &pattern) != 0) return decode_certificate(der, len, info);
    CertificateMemo fresh;
    fresh.value = zeros;
    const auto* a = reinterpret_cast<const unsigned char*>(&zeros);
    const auto* b = reinterpret_cast<const unsigned char*>(&pattern);
    for (std::size_t i = 0; i < sizeof(DSSL_CertificateInfo);) {
        if (a[i] != b[i]) {
            ++i;
            continue;
        }
        std::size_t end = i;
        while (end < sizeof(DSSL_CertificateInfo) && a[end] == b[end]) ++end;
        fresh.written.push_back({static_cast<uint32_t>(i), static_cast<uint32_t>(end - i)});
        i = end;
    }
    {
        std::lock_guard lock(memos.mutex);
        if (find_certificate_memo(memos, der, len) == nullptr) {
            CertificateMemo& memo = memos.slots[memos.next];
            memos.next = (memos.next + 1) % CERTIFICATE_MEMO_SLOTS;
            memo.der.assign(der, der + len);
            memo.value = fresh.value;
            memo.written = fresh.written;
        }
    }
    apply_certificate_memo(fresh, info);
    return 0;
}
