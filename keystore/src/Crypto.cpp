#include <ferrowind/keystore/Crypto.hpp>

#include <ferrowind/keystore/PrivateFile.hpp>

#include <dozi/algorithm.hpp>

#include <log4cplus/logger.h>
#include <log4cplus/loggingmacros.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace ferrowind {

std::atomic<bool> Crypto::m_instance_flag{false};

namespace {

constexpr unsigned IV_SIZE = 16;
constexpr int PBKDF2_ITERATIONS = 5;

log4cplus::Logger logger() { return log4cplus::Logger::getInstance("stream.Crypto"); }

std::mutex& initMutex() {
    static std::mutex m;
    return m;
}

// Key material file setting and the material loaded so far (kept for the
// whole process, as Crypto objects point into it).
struct KeyMaterialRegistry {
    std::mutex mutex;
    std::string file;
    std::map<std::string, std::unique_ptr<std::array<unsigned char, Crypto::DEFAULT_KEY_MATERIAL_SIZE>>>
        loaded;
};

KeyMaterialRegistry& keyMaterialRegistry() {
    static KeyMaterialRegistry r;
    return r;
}

struct Fd {
    int fd = -1;
    explicit Fd(int f) : fd(f) {}
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
};

std::string errnoText(const std::string& path) { return path + ": " + std::strerror(errno); }

using Material = std::array<unsigned char, Crypto::DEFAULT_KEY_MATERIAL_SIZE>;

// Reads an existing file; false when it does not exist.
bool readMaterial(const std::string& path, Material& out) {
    // Never through a link, and only a file nobody else can read or replace.
    Fd f(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (f.fd < 0) {
        if (errno == ENOENT) return false;
        if (errno == ELOOP) throw Crypto::KeyMaterialException(privateFileProblem(path));
        throw Crypto::KeyMaterialException(errnoText(path));
    }
    struct stat st {};
    if (::fstat(f.fd, &st) != 0) throw Crypto::KeyMaterialException(errnoText(path));
    if (const std::string problem = privateFileProblem(path, st); !problem.empty())
        throw Crypto::KeyMaterialException(problem);
    if (!S_ISREG(st.st_mode) || st.st_size != static_cast<off_t>(out.size()))
        throw Crypto::KeyMaterialException(path + ": not a regular file of " + std::to_string(out.size()) +
                                           " bytes");
    std::size_t done = 0;
    while (done < out.size()) {
        const ssize_t n = ::read(f.fd, out.data() + done, out.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) throw Crypto::KeyMaterialException(path + ": short read");
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// Writes fresh material to a private temporary file and links it into place,
// so that nobody ever sees a partial file and a concurrent creator's file wins
// over ours instead of being replaced. False when the file appeared meanwhile.
bool createMaterial(const std::string& path) {
    Material fresh{};
    if (RAND_bytes(fresh.data(), static_cast<int>(fresh.size())) != 1)
        throw Crypto::KeyMaterialException(path + ": no random bytes available");
    std::string tmp = path + ".XXXXXX";
    Fd f(::mkostemp(tmp.data(), O_CLOEXEC));
    if (f.fd < 0) throw Crypto::KeyMaterialException(errnoText(path));
    bool ok = ::fchmod(f.fd, S_IRUSR | S_IWUSR) == 0;
    std::size_t done = 0;
    while (ok && done < fresh.size()) {
        const ssize_t n = ::write(f.fd, fresh.data() + done, fresh.size() - done);
        if (n < 0 && errno == EINTR) continue;
        ok = n > 0;
        if (ok) done += static_cast<std::size_t>(n);
    }
    ok = ok && ::fsync(f.fd) == 0;
    OPENSSL_cleanse(fresh.data(), fresh.size());
    if (!ok) {
        const std::string reason = errnoText(path);
        ::unlink(tmp.c_str());
        throw Crypto::KeyMaterialException(reason);
    }
    const int linked = ::link(tmp.c_str(), path.c_str());
    const int linkErrno = errno;
    ::unlink(tmp.c_str());
    if (linked == 0) {
        LOG4CPLUS_INFO(logger(), "Created key material file " << path);
        return true;
    }
    if (linkErrno == EEXIST) return false;
    errno = linkErrno;
    throw Crypto::KeyMaterialException(errnoText(path));
}

}  // namespace

void Crypto::initialize() {
    if (m_instance_flag.load(std::memory_order_acquire)) return;
    std::lock_guard<std::mutex> lock(initMutex());
    if (m_instance_flag.load(std::memory_order_relaxed)) return;
    // TLS library, then ciphers and digests together, then each on its own.
    if (OPENSSL_init_ssl(0, nullptr) != 1 ||
        OPENSSL_init_crypto(OPENSSL_INIT_ADD_ALL_CIPHERS | OPENSSL_INIT_ADD_ALL_DIGESTS, nullptr) != 1 ||
        OPENSSL_init_crypto(OPENSSL_INIT_ADD_ALL_CIPHERS, nullptr) != 1 ||
        OPENSSL_init_crypto(OPENSSL_INIT_ADD_ALL_DIGESTS, nullptr) != 1)
        throw Exception("Unable to initialise the OpenSSL library");
    m_instance_flag.store(true, std::memory_order_release);
}

void Crypto::setKeyMaterialFile(const std::string& path) {
    auto& r = keyMaterialRegistry();
    std::lock_guard<std::mutex> lock(r.mutex);
    r.file = path;
}

std::string Crypto::getKeyMaterialFile() {
    auto& r = keyMaterialRegistry();
    std::lock_guard<std::mutex> lock(r.mutex);
    return r.file;
}

const unsigned char* Crypto::loadKeyMaterial(const std::string& path) {
    if (path.empty()) throw KeyMaterialException("no key material file is configured");
    const std::string full = std::filesystem::absolute(path).lexically_normal().string();
    auto& r = keyMaterialRegistry();
    std::lock_guard<std::mutex> lock(r.mutex);
    if (auto it = r.loaded.find(full); it != r.loaded.end()) return it->second->data();
    auto material = std::make_unique<Material>();
    // A second round only when another process created the file between our
    // read and our link.
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (readMaterial(full, *material)) {
            const unsigned char* bytes = material->data();
            r.loaded.emplace(full, std::move(material));
            return bytes;
        }
        createMaterial(full);
    }
    throw KeyMaterialException(full + ": vanished while being created");
}

Crypto::Crypto() : m_key_length(DEFAULT_KEY_MATERIAL_SIZE), m_key(loadKeyMaterial(getKeyMaterialFile())) {
    initialize();
}

Crypto::Crypto(const unsigned char* material, unsigned int length) : m_key_length(length), m_key(material) {
    initialize();
}

Crypto::~Crypto() = default;

void Crypto::setRawKey(const unsigned char* material, unsigned int length) {
    m_key = material;
    m_key_length = length;
}

bool Crypto::getAESKey(unsigned char* key) const {
    // The salt is put together here rather than kept as one constant.
    unsigned char salt[4];
    salt[0] = 0x3a;
    salt[1] = 0x9c;
    salt[2] = 0x51;
    salt[3] = 0xe7;
    static const unsigned char none = 0;
    const char* password = reinterpret_cast<const char*>(m_key ? m_key : &none);
    return PKCS5_PBKDF2_HMAC(password, m_key ? static_cast<int>(m_key_length) : 0, salt, sizeof salt,
                             PBKDF2_ITERATIONS, EVP_sha1(), AES_KEY_SIZE, key) == 1;
}

namespace {

struct CipherContext {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    ~CipherContext() { EVP_CIPHER_CTX_free(ctx); }
    CipherContext() = default;
    CipherContext(const CipherContext&) = delete;
    CipherContext& operator=(const CipherContext&) = delete;
};

struct AesKey {
    unsigned char bytes[Crypto::AES_KEY_SIZE];
    ~AesKey() { OPENSSL_cleanse(bytes, sizeof bytes); }
};

// Cipher lengths are ints: keep a message below 2^31 bytes with room for the
// padding block.
constexpr unsigned long MAX_LENGTH = INT_MAX - 64;

}  // namespace

unsigned long Crypto::encrypt(unsigned char* out, const unsigned char* in, unsigned long length) const {
    if (length > MAX_LENGTH) return 0;
    if (RAND_bytes(out, IV_SIZE) != 1) return 0;
    AesKey key;
    if (!getAESKey(key.bytes)) return 0;
    CipherContext c;
    if (!c.ctx) return 0;
    int updated = 0;
    int finished = 0;
    if (EVP_EncryptInit_ex(c.ctx, EVP_aes_256_cbc(), nullptr, key.bytes, out) != 1 ||
        EVP_EncryptUpdate(c.ctx, out + IV_SIZE, &updated, in, static_cast<int>(length)) != 1 ||
        EVP_EncryptFinal_ex(c.ctx, out + IV_SIZE + updated, &finished) != 1)
        return 0;
    return IV_SIZE + static_cast<unsigned long>(updated) + static_cast<unsigned long>(finished);
}

unsigned long Crypto::decrypt(unsigned char* out, const unsigned char* in, unsigned long length) const {
    if (length < 2 * IV_SIZE || length > MAX_LENGTH) return 0;
    AesKey key;
    if (!getAESKey(key.bytes)) return 0;
    CipherContext c;
    if (!c.ctx) return 0;
    int updated = 0;
    int finished = 0;
    if (EVP_DecryptInit_ex(c.ctx, EVP_aes_256_cbc(), nullptr, key.bytes, in) != 1 ||
        EVP_DecryptUpdate(c.ctx, out, &updated, in + IV_SIZE, static_cast<int>(length - IV_SIZE)) != 1 ||
        EVP_DecryptFinal_ex(c.ctx, out + updated, &finished) != 1)
        return 0;
    return static_cast<unsigned long>(updated) + static_cast<unsigned long>(finished);
}

std::string Crypto::encrypt(const std::string& cleartext) const {
    std::vector<unsigned char> buffer(getCiphertextBufferSize(cleartext.size()));
    const unsigned long n =
        encrypt(buffer.data(), reinterpret_cast<const unsigned char*>(cleartext.data()), cleartext.size());
    if (n == 0) throw EncryptionFailureException();
    std::string text;
    dozi::algorithm::base64_encode(std::string(reinterpret_cast<const char*>(buffer.data()), n), text);
    return text;
}

std::string Crypto::decrypt(const std::string& text) const {
    std::string bytes;
    if (!dozi::algorithm::base64_decode(text, bytes)) throw DecryptionFailureException();
    std::vector<unsigned char> buffer(getCleartextBufferSize(text.size()));
    const unsigned long n =
        decrypt(buffer.data(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    std::string cleartext;
    if (n > 0) cleartext.assign(reinterpret_cast<const char*>(buffer.data()), n);
    OPENSSL_cleanse(buffer.data(), buffer.size());
    if (n == 0) throw DecryptionFailureException();
    return cleartext;
}

}  // namespace ferrowind
