// Encrypted secrets under random ids, kept in a persistence store.
#pragma once

#include <ferrowind/Exception.hpp>
#include <ferrowind/Uuid.hpp>
#include <ferrowind/keystore/Crypto.hpp>
#include <ferrowind/keystore/Persistence.hpp>

#include <map>
#include <string>
#include <vector>

namespace ferrowind {

class Vault {
public:
    class EmptySecretException : public Exception {
    public:
        explicit EmptySecretException(const std::string& databasePath)
            : Exception("Unable to add an empty secret: ", databasePath) {}
    };
    class StorageException : public Exception {
    public:
        explicit StorageException(const std::string& detail)
            : Exception("Persistent storage error: ", detail) {}
    };
    class ItemNotFoundException : public Exception {
    public:
        explicit ItemNotFoundException(const std::string& id) : Exception("Unable to find secret: ", id) {}
    };

    // Opens `directory`/<name>.db (Persistence::PersistenceFailed) and
    // encrypts with the key material of `keyMaterialFile`, created there on
    // first use (Crypto::KeyMaterialException).
    Vault(const std::string& directory, const std::string& name, unsigned int keyLength,
          unsigned int valueLength, const std::string& keyMaterialFile);
    virtual ~Vault();

    Vault(const Vault&) = delete;
    Vault& operator=(const Vault&) = delete;

    // Stores a new item and returns its id.
    Uuid insert(const std::string& secret);
    // id -> decrypted secret for every item.
    void dump(std::map<std::string, std::string>& out) const;
    // The same, but items that do not decrypt go to `unreadable` (their ids)
    // instead of failing the whole call.
    void dump(std::map<std::string, std::string>& out, std::vector<std::string>& unreadable) const;
    // The database's write lock until the result is dropped.
    Persistence::WriteLock lockForWrite() { return Persistence::WriteLock(m_store); }
    const std::string& getKeyMaterialPath() const { return m_key_material_path; }
    std::string get(const std::string& id) const;
    // An id that names no item counts as done.
    void update(const std::string& id, const std::string& secret);
    void remove(const std::string& id);

    const std::string& getDatabasePath() const { return m_store.getDatabasePath(); }

private:
    UuidGenerator m_uuid_generator;
    Persistence m_store;
    std::string m_key_material_path;
    Crypto m_crypto;
};

}  // namespace ferrowind
