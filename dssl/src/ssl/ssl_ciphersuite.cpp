#include "dssl/ssl_ciphersuite.h"

#include <openssl/core_names.h>
#include <openssl/provider.h>

#include <cstring>
#include <mutex>
#include <string>
#include <unordered_map>

#include "dssl/errors.h"

namespace {

const DSSL_CipherSuite kSsl3Suites[] = {
    {0x0001, 0x0300, 0, "NULL", "MD5", "NULL"},
    {0x0002, 0x0300, 0, "NULL", "SHA1", "NULL"},
    {0x0003, 0x0300, 40, "RC4", "MD5", "NULL"},
    {0x0004, 0x0300, 0, "RC4", "MD5", "NULL"},
    {0x0005, 0x0300, 0, "RC4", "SHA1", "NULL"},
    {0x0006, 0x0300, 40, "RC2", "MD5", "NULL"},
    {0x0007, 0x0300, 0, "IDEA", "SHA1", "NULL"},
    {0x0008, 0x0300, 40, "DES", "SHA1", "NULL"},
    {0x0009, 0x0300, 0, "DES", "SHA1", "NULL"},
    {0x000A, 0x0300, 0, "DES3", "SHA1", "NULL"},
    {0x002F, 0x0301, 0, "AES-128-CBC", "SHA1", "NULL"},
    {0x0035, 0x0301, 0, "AES-256-CBC", "SHA1", "NULL"},
    {0x003C, 0x0303, 0, "AES-128-CBC", "SHA256", "SHA256"},
    {0x003D, 0x0303, 0, "AES-256-CBC", "SHA256", "SHA256"},
    {0x0041, 0x0301, 0, "CAMELLIA-128-CBC", "SHA1", "NULL"},
    {0x0084, 0x0301, 0, "CAMELLIA-256-CBC", "SHA1", "NULL"},
    {0x009C, 0x0303, 0, "id-aes128-GCM", "NULL", "SHA256"},
    {0x009D, 0x0303, 0, "id-aes256-GCM", "NULL", "SHA384"},
};

const DSSL_CipherSuite kSsl2Suites[] = {
    {1, 2, 0, "RC4", "MD5", nullptr},          {2, 2, 40, "RC4", "MD5", nullptr},
    {3, 2, 0, "RC2", "MD5", nullptr},          {4, 2, 40, "RC2", "MD5", nullptr},
    {5, 2, 0, "IDEA", "MD5", nullptr},         {6, 2, 0, "DES", "MD5", nullptr},
    {7, 2, 0, "DES-EDE3-CBC", "MD5", nullptr},
};

// A library context of our own with the default and the legacy providers:
// the legacy ciphers become reachable without loading providers into the
// process-wide context that the rest of the program uses.
struct CryptoRegistry {
    OSSL_LIB_CTX* ctx = nullptr;
    EVP_MAC* hmac = nullptr;
    std::mutex mutex;
    std::unordered_map<std::string, EVP_CIPHER*> ciphers;
    std::unordered_map<std::string, EVP_MD*> digests;

    CryptoRegistry() {
        ctx = OSSL_LIB_CTX_new();
        if (ctx) {
            OSSL_PROVIDER_load(ctx, "default");
            OSSL_PROVIDER_load(ctx,
                               "legacy");  // absent legacy provider: RC4/DES/RC2 suites stay undecryptable
        }
        hmac = EVP_MAC_fetch(ctx, "HMAC", nullptr);
        // Fetch every name of the tables now, so that lookups later are reads only.
        for (const auto& s : kSsl3Suites) {
            fetchCipher(s.cipher_name);
            fetchDigest(s.mac_digest_name);
            fetchDigest(s.prf_digest_name);
        }
        for (const auto& s : kSsl2Suites) {
            fetchCipher(s.cipher_name);
            fetchDigest(s.mac_digest_name);
        }
        for (const char* n : {"MD5", "SHA1", "SHA256", "SHA384"}) fetchDigest(n);
    }

    static bool isNull(const char* name) { return name == nullptr || std::strcmp(name, "NULL") == 0; }

    const EVP_CIPHER* fetchCipher(const char* name) {
        if (isNull(name)) return nullptr;
        std::lock_guard<std::mutex> lock(mutex);
        auto it = ciphers.find(name);
        if (it != ciphers.end()) return it->second;
        EVP_CIPHER* c = EVP_CIPHER_fetch(ctx, name, nullptr);
        ciphers.emplace(name, c);
        return c;
    }
    const EVP_MD* fetchDigest(const char* name) {
        if (isNull(name)) return nullptr;
        std::lock_guard<std::mutex> lock(mutex);
        auto it = digests.find(name);
        if (it != digests.end()) return it->second;
        EVP_MD* d = EVP_MD_fetch(ctx, name, nullptr);
        digests.emplace(name, d);
        return d;
    }
};

CryptoRegistry& registry() {
    static CryptoRegistry* r = new CryptoRegistry();  // lives as long as the process
    return *r;
}

}  // namespace

const DSSL_CipherSuite* DSSL_GetSSL3CipherSuite(uint16_t id) {
    size_t lo = 0, hi = sizeof(kSsl3Suites) / sizeof(kSsl3Suites[0]);
    while (lo < hi) {
        size_t mid = (lo + hi) / 2;
        if (kSsl3Suites[mid].id == id) return &kSsl3Suites[mid];
        if (kSsl3Suites[mid].id < id)
            lo = mid + 1;
        else
            hi = mid;
    }
    return nullptr;
}

const DSSL_CipherSuite* DSSL_GetSSL2CipherSuite(uint16_t id) {
    if (id < 1 || id > 7) return nullptr;
    return &kSsl2Suites[id - 1];
}

int DSSL_ConvertSSL2CipherSuite(const u_char* kind, uint16_t* id) {
    if (!kind || !id) return DSSL_E_INVALID_PARAMETER;
    const u_char a = kind[0], b = kind[1], c = kind[2];
    if (a > 7 || b != 0) return DSSL_E_SSL2_UNKNOWN_CIPHER_KIND;
    bool ok = (c == 0x80 && a <= 5) || (c == 0xC0 && a == 7) || (c == 0x40 && a == 6);
    if (!ok) return DSSL_E_SSL2_UNKNOWN_CIPHER_KIND;
    *id = a;
    return 0;
}

int DSSL_CipherSuiteExportable(const DSSL_CipherSuite* suite) { return suite && suite->export_key_bits != 0; }

const EVP_CIPHER* dssl_cipher_by_name(const char* name) { return registry().fetchCipher(name); }
const EVP_MD* dssl_digest_by_name(const char* name) { return registry().fetchDigest(name); }
EVP_MAC* dssl_hmac_algorithm(void) { return registry().hmac; }
OSSL_LIB_CTX* dssl_crypto_libctx(void) { return registry().ctx; }
