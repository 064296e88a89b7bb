// Pseudo-random functions against the cipher library's own TLS KDF, the
// cipher-suite table, and certificate details against `openssl x509`.
#include <gtest/gtest.h>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/kdf.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "dssl/ssl.h"
#include "support/ssl_replay.hpp"

namespace {

std::vector<u_char> openssl_tls_prf(const char* digest, const std::vector<u_char>& secret,
                                    const std::string& label, const std::vector<u_char>& seed, size_t n) {
    EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "TLS1-PRF", nullptr);
    EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
    std::vector<u_char> full(label.begin(), label.end());
    full.insert(full.end(), seed.begin(), seed.end());
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char*>(digest), 0),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SECRET, const_cast<u_char*>(secret.data()),
                                          secret.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SEED, full.data(), full.size()),
        OSSL_PARAM_construct_end()};
    std::vector<u_char> out(n);
    EXPECT_EQ(EVP_KDF_derive(ctx, out.data(), n, params), 1);
    EVP_KDF_CTX_free(ctx);
    EVP_KDF_free(kdf);
    return out;
}

std::vector<u_char> random_bytes(size_t n) {
    std::vector<u_char> v(n);
    RAND_bytes(v.data(), static_cast<int>(n));
    return v;
}

std::string run(const std::string& cmd) {
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    std::array<char, 4096> buf;
    size_t n;
    while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
    pclose(p);
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

std::string after_eq(const std::string& s) { return s.substr(s.find('=') + 1); }

}  // namespace

TEST(SslPrf, MatchesTheCipherLibrarysTlsKdf) {
    for (size_t secret_len : {48u, 47u, 1u}) {  // odd lengths share a byte between the halves
        for (size_t n : {12u, 48u, 104u, 200u}) {
            auto secret = random_bytes(secret_len);
            auto s1 = random_bytes(32), s2 = random_bytes(32);
            std::vector<u_char> seed(s1);
            seed.insert(seed.end(), s2.begin(), s2.end());
            std::vector<u_char> ours(n);
            ASSERT_EQ(tls1_PRF(secret.data(), static_cast<uint32_t>(secret_len), "key expansion", s1.data(),
                               32, s2.data(), 32, ours.data(), static_cast<uint32_t>(n)),
                      0);
            EXPECT_EQ(ours, openssl_tls_prf("MD5-SHA1", secret, "key expansion", seed, n))
                << secret_len << "/" << n;
            for (const char* md : {"SHA256", "SHA384"}) {
                ASSERT_EQ(tls1_2_PRF(md == std::string("SHA256") ? nullptr : dssl_digest_by_name(md),
                                     secret.data(), static_cast<uint32_t>(secret_len), "master secret",
                                     s1.data(), 32, s2.data(), 32, ours.data(), static_cast<uint32_t>(n)),
                          0);
                EXPECT_EQ(ours, openssl_tls_prf(md, secret, "master secret", seed, n)) << md;
            }
        }
    }
    u_char out[16];
    EXPECT_EQ(tls1_PRF(nullptr, 0, nullptr, nullptr, 0, nullptr, 0, out, 16), DSSL_E_INVALID_PARAMETER);
    EXPECT_EQ(ssl2_PRF(out, 16, out, 16, out, 16, out, 15), DSSL_E_INVALID_PARAMETER);
}

TEST(SslCipherSuites, TableLookups) {
    EXPECT_EQ(DSSL_GetSSL3CipherSuite(0xC02F), nullptr);  // ECDHE: not decryptable
    const DSSL_CipherSuite* des3 = DSSL_GetSSL3CipherSuite(0x000A);
    ASSERT_NE(des3, nullptr);
    ASSERT_NE(dssl_cipher_by_name(des3->cipher_name), nullptr);
    EXPECT_EQ(EVP_CIPHER_get_key_length(dssl_cipher_by_name(des3->cipher_name)), 24);
    EXPECT_EQ(dssl_cipher_by_name("NULL"), nullptr);
    for (uint16_t id : {0x0001, 0x0002, 0x0003, 0x0004, 0x0005, 0x0006, 0x0007, 0x0008, 0x0009, 0x000A,
                        0x002F, 0x0035, 0x003C, 0x003D, 0x0041, 0x0084, 0x009C, 0x009D})
        EXPECT_NE(DSSL_GetSSL3CipherSuite(id), nullptr) << id;
    EXPECT_TRUE(DSSL_CipherSuiteExportable(DSSL_GetSSL3CipherSuite(0x0003)));
    EXPECT_FALSE(DSSL_CipherSuiteExportable(DSSL_GetSSL3CipherSuite(0x0004)));

    struct {
        u_char kind[3];
        int rc;
        uint16_t id;
    } kinds[] = {{{1, 0, 0x80}, 0, 1},   {{5, 0, 0x80}, 0, 5},   {{6, 0, 0x40}, 0, 6},
                 {{7, 0, 0xC0}, 0, 7},   {{0, 0, 0x80}, 0, 0},   {{6, 0, 0x80}, -32, 0},
                 {{7, 0, 0x80}, -32, 0}, {{1, 1, 0x80}, -32, 0}, {{8, 0, 0x80}, -32, 0}};
    for (const auto& k : kinds) {
        uint16_t id = 0;
        EXPECT_EQ(DSSL_ConvertSSL2CipherSuite(k.kind, &id), k.rc);
        if (k.rc == 0) {
            EXPECT_EQ(id, k.id);
        }
    }
    EXPECT_EQ(DSSL_GetSSL2CipherSuite(0), nullptr);  // kind 00 00 80 names no row
}

TEST(SslCipherSuites, SuiteWhoseCipherTheLibraryLacksIsNotDecryptable) {
    // IDEA is disabled in Debian's OpenSSL: the suite must fail, not pass
    // ciphertext through as if it were the NULL cipher.
    if (dssl_cipher_by_name("IDEA")) GTEST_SKIP() << "IDEA available";
    DSSL_Session s;
    DSSL_SessionInit(nullptr, &s, nullptr);
    s.version = 0x0301;
    s.cipher_suite = 0x0007;
    EXPECT_EQ(ssls_generate_keys(&s), DSSL_E_SSL_CANNOT_DECRYPT);
    DSSL_SessionDeInit(&s);
}

TEST(SslCertificate, DetailsEqualOpensslX509) {
    for (const char* name : {"server.crt", "ec.crt"}) {
        const std::string path = ssltest::fixture(name);
        auto der = ssltest::der_of(path);
        DSSL_CertificateInfo info;
        dssl_certificate_info_init(&info);
        ASSERT_EQ(ssl_decode_certificate(der.data(), static_cast<uint32_t>(der.size()), &info), 0);
        const std::string x509 = "openssl x509 -in '" + path + "' -noout -nameopt oneline ";
        EXPECT_EQ(info.subject, after_eq(run(x509 + "-subject")));
        EXPECT_EQ(info.issuer, after_eq(run(x509 + "-issuer")));
        EXPECT_EQ(info.not_before, after_eq(run(x509 + "-startdate")));
        EXPECT_EQ(info.not_after, after_eq(run(x509 + "-enddate")));
        BIGNUM* bn = nullptr;
        BN_hex2bn(&bn, after_eq(run(x509 + "-serial")).c_str());
        char* dec = BN_bn2dec(bn);
        EXPECT_EQ(info.serial_number, std::string(dec).substr(0, 20));  // the first 20 digits
        OPENSSL_free(dec);
        BN_free(bn);
        std::string fp = after_eq(run(x509 + "-fingerprint -sha256")), ours;
        char hex[4];
        for (int i = 0; i < 32; ++i) {
            std::snprintf(hex, sizeof(hex), i ? ":%02X" : "%02X", info.sha256_fingerprint[i]);
            ours += hex;
        }
        EXPECT_EQ(ours, fp);
        EXPECT_EQ(info.fingerprint_flags, 7u);
        const std::string bits = run(x509 + "-text | sed -n 's/.*Public-Key: (\\([0-9]*\\) bit).*/\\1/p'");
        EXPECT_EQ(info.public_key_bits, std::stoi(bits));
        EXPECT_EQ(info.self_signed, 1);
        EXPECT_STREQ(info.signature_algorithm,
                     std::string(name) == "ec.crt" ? "ecdsa-with-SHA256" : "sha256WithRSAEncryption");
    }
}

TEST(SslCertificate, RepeatedCertificatesDecodeAsTheFirstTime) {
    // Decoded certificates are remembered for the process: later decodes, on
    // any thread, onto fresh or used records, must leave them as a first
    // decode does.
    const auto a = ssltest::der_of(ssltest::fixture("server.crt"));
    const auto b = ssltest::der_of(ssltest::fixture("ec.crt"));
    const auto decode = [](const std::vector<u_char>& der, int fill) {
        DSSL_CertificateInfo info;
        std::memset(&info, fill, sizeof(info));
        EXPECT_EQ(ssl_decode_certificate(der.data(), static_cast<uint32_t>(der.size()), &info), 0);
        return info;
    };
    DSSL_CertificateInfo first_a{}, first_b{};
    std::thread([&] {
        first_a = decode(a, 'x');
        first_b = decode(b, 'x');
    }).join();
    for (int round = 0; round < 3; ++round)
        for (const auto* der : {&a, &b}) {
            const DSSL_CertificateInfo again = decode(*der, 'x');
            EXPECT_EQ(std::memcmp(&again, der == &a ? &first_a : &first_b, sizeof(again)), 0) << round;
        }
    const DSSL_CertificateInfo other = decode(a, 0);
    EXPECT_STREQ(other.subject, first_a.subject);
    EXPECT_NE(std::memcmp(&other, &first_a, sizeof(other)), 0);  // untouched bytes stay as they were
}

TEST(SslCertificate, CutsLongFieldsAndTellsForeignSignature) {
    // A certificate with a 30-digit serial and a 600-character subject,
    // signed by a key other than its own.
    EVP_PKEY* own = ssltest::load_key(ssltest::fixture("other.key"));
    EVP_PKEY* signer = ssltest::load_key(ssltest::fixture("server.key"));
    X509* x = X509_new();
    X509_set_version(x, 2);
    BIGNUM* bn = nullptr;
    BN_dec2bn(&bn, "123456789012345678901234567890");
    BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(x));
    BN_free(bn);
    X509_gmtime_adj(X509_getm_notBefore(x), 0);
    X509_gmtime_adj(X509_getm_notAfter(x), 3600);
    X509_NAME* n = X509_get_subject_name(x);
    const std::string ou(60, 'u');
    for (int i = 0; i < 10; ++i)
        X509_NAME_add_entry_by_txt(n, "OU", MBSTRING_ASC, reinterpret_cast<const u_char*>(ou.c_str()), -1, -1,
                                   0);
    X509_set_issuer_name(x, n);
    X509_set_pubkey(x, own);
    ASSERT_GT(X509_sign(x, signer, EVP_sha256()), 0);
    u_char* der = nullptr;
    int len = i2d_X509(x, &der);
    DSSL_CertificateInfo info;
    dssl_certificate_info_init(&info);
    ASSERT_EQ(ssl_decode_certificate(der, static_cast<uint32_t>(len), &info), 0);
    EXPECT_STREQ(info.serial_number, "12345678901234567890");
    EXPECT_EQ(std::strlen(info.subject), 511u);
    EXPECT_EQ(info.self_signed, 0);
    EXPECT_EQ(info.public_key_bits, 2048);

    // Garbage leaves the record as it was.
    DSSL_CertificateInfo fresh;
    dssl_certificate_info_init(&fresh);
    const u_char junk[] = {0x30, 0x03, 0x01, 0x02, 0x03};
    EXPECT_EQ(ssl_decode_certificate(junk, sizeof(junk), &fresh), 1);
    EXPECT_EQ(fresh.public_key_bits, -1);
    EXPECT_EQ(fresh.self_signed, 0xFF);
    EXPECT_EQ(fresh.fingerprint_flags, 0u);
    OPENSSL_free(der);
    X509_free(x);
    EVP_PKEY_free(own);
    EVP_PKEY_free(signer);
}

TEST(SslHandshakeDigests, HeldMessagesHashAsIfFedAtOnce) {
    // The handshake messages may wait unhashed until a digest is read; a
    // digest read at any point must cover exactly the bytes fed before it,
    // also where the held bytes pass their bound.
    struct Case {
        const char* name;
        std::vector<uint32_t> parts;  // 0: read the digests here
    };
    const Case cases[] = {
        {"small", {90, 1800, 4}},
        {"empty messages", {0, 120, 0, 0, 7}},
        {"past the bound", {20000, 20000, 300}},
        {"one over the bound", {70000}},
        {"read between", {500, 0, 900, 0, 30000, 10}},
    };
    std::vector<u_char> bytes(200000);
    RAND_bytes(bytes.data(), static_cast<int>(bytes.size()));
    const auto expected = [&](const char* md, size_t n) {
        u_char out[EVP_MAX_MD_SIZE];
        unsigned int len = 0;
        EVP_Digest(bytes.data(), n, out, &len, EVP_get_digestbyname(md), nullptr);
        return std::vector<u_char>(out, out + len);
    };
    const auto snapshot = [](EVP_MD_CTX* running) {
        u_char out[EVP_MAX_MD_SIZE];
        unsigned int len = 0;
        EVP_MD_CTX* copy = EVP_MD_CTX_new();
        EXPECT_EQ(EVP_MD_CTX_copy_ex(copy, running), 1);
        EXPECT_EQ(EVP_DigestFinal_ex(copy, out, &len), 1);
        EVP_MD_CTX_free(copy);
        return std::vector<u_char>(out, out + len);
    };
    for (const Case& c : cases) {
        DSSL_Session s;
        DSSL_SessionInit(nullptr, &s, nullptr);
        ASSERT_EQ(ssl3_init_handshake_digests(&s), 0);
        size_t fed = 0;
        std::vector<uint32_t> parts = c.parts;
        parts.push_back(0);
        for (uint32_t n : parts) {
            if (n != 0) {
                ASSERT_EQ(ssl3_update_handshake_digests(&s, bytes.data() + fed, n), 0) << c.name;
                fed += n;
                continue;
            }
            ASSERT_EQ(ssl3_flush_handshake_digests(&s), 0) << c.name;
            ASSERT_NE(s.md5_hash, nullptr);
            EXPECT_EQ(snapshot(s.md5_hash), expected("MD5", fed)) << c.name << " " << fed;
            EXPECT_EQ(snapshot(s.sha1_hash), expected("SHA1", fed)) << c.name << " " << fed;
            EXPECT_EQ(snapshot(s.sha256_hash), expected("SHA256", fed)) << c.name << " " << fed;
            EXPECT_EQ(snapshot(s.sha384_hash), expected("SHA384", fed)) << c.name << " " << fed;
        }
        DSSL_SessionDeInit(&s);
    }
}
