// AES-256-CBC for short items (key-store entries, failover records), keyed
// from the installation's key material.
#pragma once

#include <ferrowind/Exception.hpp>

#include <atomic>
#include <exception>
#include <string>

namespace ferrowind {

class Crypto {
public:
    static constexpr unsigned int AES_KEY_SIZE = 32;

    // The installation's key material: this many random bytes in an
    // owner-only file, created on first use.
    static constexpr unsigned int DEFAULT_KEY_MATERIAL_SIZE = 256;
    // Its file name, kept next to the key store in the local configuration
    // directory.
    static constexpr const char* KEY_MATERIAL_FILE_NAME = "keymaterial";

    // Deliberately plain std::exception: handlers of ferrowind::Exception let
    // cipher failures pass.
    class EncryptionFailureException : public std::exception {
    public:
        const char* what() const noexcept override { return "OpenSSL encryption failure"; }
    };
    class DecryptionFailureException : public std::exception {
    public:
        const char* what() const noexcept override { return "OpenSSL decryption failure"; }
    };

    // The key material file cannot be read or created, or is damaged. The
    // message names the file, never its content.
    class KeyMaterialException : public Exception {
    public:
        explicit KeyMaterialException(const std::string& detail)
            : Exception("Unable to load key material: ", detail) {}
    };

    // Initialises the crypto library once per process; a failed attempt is
    // retried by the next call.
    static void initialize();

    // Where the default constructor finds the installation's key material.
    // The controller sets it once at start-up; objects made before keep the
    // material they were given.
    static void setKeyMaterialFile(const std::string& path);
    static std::string getKeyMaterialFile();

    // Reads the key material file, creating it (owner-only, random bytes)
    // when missing. Concurrent first uses, also from other processes, end up
    // with the same content. The bytes stay valid for the whole process.
    static const unsigned char* loadKeyMaterial(const std::string& path);

    // Uses the key material of the configured file; throws
    // KeyMaterialException when none is configured or it cannot be loaded.
    Crypto();
    // Keeps the pointer: the bytes must outlive the object.
    Crypto(const unsigned char* material, unsigned int length);
    virtual ~Crypto();

    Crypto(const Crypto&) = delete;
    Crypto& operator=(const Crypto&) = delete;

    void setRawKey(const unsigned char* material, unsigned int length);

    // PBKDF2-HMAC-SHA1 of the key material: writes AES_KEY_SIZE bytes.
    // Returns false when the derivation fails.
    bool getAESKey(unsigned char* key) const;

    // Byte forms: IV (16 random bytes) followed by the padded ciphertext.
    // They return the bytes written, 0 on any failure, and never throw.
    unsigned long encrypt(unsigned char* out, const unsigned char* in, unsigned long length) const;
    unsigned long decrypt(unsigned char* out, const unsigned char* in, unsigned long length) const;

    static unsigned long getCiphertextBufferSize(unsigned long n) { return n + 80; }
    static unsigned long getCleartextBufferSize(unsigned long n) { return n + 32; }

    // String forms: base64 of the byte form.
    std::string encrypt(const std::string& cleartext) const;
    std::string decrypt(const std::string& text) const;

private:
    unsigned int m_key_length;
    const unsigned char* m_key;

    // Set once the library is initialised; a failed attempt leaves it unset.
    static std::atomic<bool> m_instance_flag;
};

}  // namespace ferrowind
