#include <ferrowind/keystore/Vault.hpp>

namespace ferrowind {

Vault::Vault(const std::string& directory, const std::string& name, unsigned int keyLength,
             unsigned int valueLength, const std::string& keyMaterialFile)
    : m_store(directory, name, true, keyLength, valueLength),
      m_key_material_path(keyMaterialFile),
      m_crypto(Crypto::loadKeyMaterial(keyMaterialFile), Crypto::DEFAULT_KEY_MATERIAL_SIZE) {}

Vault::~Vault() = default;

Uuid Vault::insert(const std::string& secret) {
    if (secret.empty()) throw EmptySecretException(getDatabasePath());
    const Uuid id = m_uuid_generator();
    const std::string sealed = m_crypto.encrypt(secret);
    if (!m_store.insert(id.to_string(), sealed))
        throw StorageException("Unable to insert a new item into " + getDatabasePath());
    return id;
}

void Vault::dump(std::map<std::string, std::string>& out) const {
    std::map<std::string, std::string> items;
    m_store.findAll(items);
    for (auto& [id, value] : items) value = m_crypto.decrypt(value);
    out.swap(items);
}

void Vault::dump(std::map<std::string, std::string>& out, std::vector<std::string>& unreadable) const {
    std::map<std::string, std::string> items;
    std::vector<std::string> failed;
    m_store.findAll(items);
    for (auto it = items.begin(); it != items.end();) {
        try {
            it->second = m_crypto.decrypt(it->second);
            ++it;
        } catch (const std::exception&) {
            failed.push_back(it->first);
            it = items.erase(it);
        }
    }
    out.swap(items);
    unreadable.swap(failed);
}

std::string Vault::get(const std::string& id) const {
    const std::string sealed = m_store.find(id);
    if (sealed.empty()) throw ItemNotFoundException(id);
    return m_crypto.decrypt(sealed);
}

void Vault::update(const std::string& id, const std::string& secret) {
    if (secret.empty()) throw EmptySecretException(getDatabasePath());
    const std::string sealed = m_crypto.encrypt(secret);
    if (!m_store.update(id, sealed)) throw StorageException("Unable to update item (" + id + ")");
}

void Vault::remove(const std::string& id) {
    if (!m_store.remove(id)) throw StorageException("Unable to remove item (" + id + ")");
}

}  // namespace ferrowind
