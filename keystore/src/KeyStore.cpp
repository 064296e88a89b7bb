#include <ferrowind/keystore/KeyStore.hpp>

#include <ferrowind/ConfigManager.hpp>
#include <ferrowind/XmlNodes.hpp>

#include <dozi/algorithm.hpp>

#include <libxml/parser.h>
#include <libxml/tree.h>
#include <log4cplus/logger.h>
#include <log4cplus/loggingmacros.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <climits>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <vector>

namespace ferrowind {

namespace {

namespace fs = std::filesystem;

// The reader's messages; they never carry the text read.
constexpr const char* EMPTY_BUFFER = "NULL buffer pointer or buffer length is zero";
constexpr const char* UNPARSABLE_BUFFER = "Unable to parse buffer: ";
constexpr const char* MISSING_ROOT = "Root config element not found in buffer: ";
constexpr const char* MISSING_ELEMENT = "Could not find element for specified resource: ";

struct DocFree {
    void operator()(xmlDoc* doc) const { xmlFreeDoc(doc); }
};

void initXml() {
    static std::once_flag once;
    std::call_once(once, [] { xmlInitParser(); });
}

void escape(std::string& out, const std::string& text, bool attribute) {
    out += dozi::algorithm::xml_encode(
        text, attribute ? dozi::algorithm::xml_form::attribute : dozi::algorithm::xml_form::text);
}

// One line per change of the store: who, what, which key; never its PEM or
// pass phrase.
log4cplus::Logger keyStoreAuditLogger() { return log4cplus::Logger::getInstance(KeyStore::AUDIT_LOGGER); }

// Hands the pass phrase to OpenSSL so that it never prompts.
int passPhrase(char* buffer, int size, int /*rwflag*/, void* userData) {
    const auto* password = static_cast<const std::string*>(userData);
    if (password->size() > static_cast<std::size_t>(size)) return -1;
    std::memcpy(buffer, password->data(), password->size());
    return static_cast<int>(password->size());
}

}  // namespace

std::string KeyStore::Key::to_xml(bool publicOnly) const {
    std::string out = "<Key";
    if (!id.empty()) {
        out += " id=\"";
        escape(out, id, true);
        out += '"';
    }
    out += "><Name>";
    escape(out, name, false);
    out += "</Name>";
    if (!publicOnly) {
        out += "<PEM>";
        escape(out, pem, false);
        out += "</PEM><Password>";
        escape(out, password, false);
        out += "</Password>";
    }
    out += "</Key>";
    return out;
}

bool KeyStore::Key::from_xml(const std::string& xml) {
    if (xml.empty()) throw XMLReaderException(EMPTY_BUFFER);
    if (xml.size() > static_cast<std::size_t>(INT_MAX)) throw XMLReaderException(UNPARSABLE_BUFFER);
    initXml();
    std::unique_ptr<xmlDoc, DocFree> doc(
        xmlReadMemory(xml.data(), static_cast<int>(xml.size()), nullptr, nullptr,
                      XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING));
    // Key XML has no use for a DTD; refusing one keeps entity expansion out.
    if (!doc || doc->intSubset || doc->extSubset) throw XMLReaderException(UNPARSABLE_BUFFER);
    xmlNode* root = xmlDocGetRootElement(doc.get());
    if (!root) throw XMLReaderException(MISSING_ROOT);
    const bool wrapped = xml::isElement(root, "FwConfig") || xml::isElement(root, "DoziConfig");
    const xmlNode* element = xml::findElement(wrapped ? root->children : root, "Key");
    if (!element) throw XMLReaderException(std::string(MISSING_ELEMENT) + "Key");
    if (!element->children) return false;
    name = xml::textOf(xml::findChild(element, "Name"));
    pem = xml::textOf(xml::findChild(element, "PEM"));
    password = xml::textOf(xml::findChild(element, "Password"));
    return true;
}

EVP_PKEY* KeyStore::Key::getPrivateKey() const {
    if (pem.empty() || pem.size() > static_cast<std::size_t>(INT_MAX)) return nullptr;
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    if (!bio) return nullptr;
    EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, passPhrase, const_cast<std::string*>(&password));
    BIO_free(bio);
    // Leave no failure behind in this thread's OpenSSL error queue.
    if (!key) ERR_clear_error();
    return key;
}

KeyStore::KeyStore(const std::string& directory)
    : m_vault(directory, DEFAULT_KEYSTORE_NAME, KEYSTORE_KEY_LENGTH, KEYSTORE_VALUE_LENGTH,
              getKeyMaterialFile(directory)) {}

KeyStore::~KeyStore() = default;

std::string KeyStore::getKeyStoreDirectory(const std::string& configFile) {
    return fs::absolute(fs::path(ConfigManager::getLocalConfigFile(configFile)))
        .lexically_normal()
        .parent_path()
        .string();
}

std::string KeyStore::getKeyMaterialFile(const std::string& directory) {
    return (fs::absolute(directory.empty() ? std::string(".") : directory) / Crypto::KEY_MATERIAL_FILE_NAME)
        .lexically_normal()
        .string();
}

KeyStore::Key KeyStore::parseStored(const std::string& id, const std::string& secret) {
    Key key;
    bool parsed = false;
    try {
        parsed = key.from_xml(secret);
    } catch (const XMLReaderException&) {
        parsed = false;
    }
    if (!parsed) throw KeyStoreException(id);
    key.id = id;
    return key;
}

Uuid KeyStore::addKey(const std::string& xml) {
    if (xml.size() > MAX_KEY_XML_SIZE) throw KeyTooLargeException();
    Key key;
    if (!key.from_xml(xml)) throw ParseXMLException(getDatabasePath());
    if (key.name.empty()) throw KeyXMLMissingNameException(getDatabasePath());
    if (key.pem.size() > MAX_PEM_SIZE) throw KeyTooLargeException();
    EVP_PKEY* loaded = key.getPrivateKey();
    if (!loaded) throw BadKeyException(getDatabasePath());
    // Only RSA keys decrypt a key exchange: another kind would sit unused.
    const bool rsa = EVP_PKEY_get_base_id(loaded) == EVP_PKEY_RSA;
    EVP_PKEY_free(loaded);
    if (!rsa) throw BadKeyException(getDatabasePath());
    // The name check and the insert under one write lock: two adds of one
    // name, from any processes, cannot both pass the check.
    const auto lock = m_vault.lockForWrite();
    std::map<std::string, Key> keys;
    std::vector<std::string> unreadable;
    getKeys(keys, unreadable);
    for (const auto& [id, stored] : keys)
        if (stored.name == key.name) throw KeyXMLDuplicateNameException(getDatabasePath());
    const Uuid id = m_vault.insert(xml);
    LOG4CPLUS_INFO(keyStoreAuditLogger(),
                   "Key \"" << key.name << "\" (" << id.to_string() << ") added by " << m_actor);
    return id;
}

void KeyStore::removeKey(const std::string& id) {
    std::string name = "(unreadable)";
    try {
        name = "\"" + parseStored(id, m_vault.get(id)).name + "\"";
    } catch (const std::exception&) {
        // removed all the same: a key nobody can read is the first to go
    }
    m_vault.remove(id);
    LOG4CPLUS_INFO(keyStoreAuditLogger(), "Key " << name << " (" << id << ") removed by " << m_actor);
}

void KeyStore::getKeys(std::map<std::string, Key>& keys) const {
    keys.clear();
    std::map<std::string, std::string> items;
    std::vector<std::string> sealed;
    m_vault.dump(items, sealed);
    if (!sealed.empty()) throw KeyMaterialLostException(sealed.front(), m_vault.getKeyMaterialPath());
    std::map<std::string, Key> parsed;
    for (const auto& [id, secret] : items) parsed.emplace(id, parseStored(id, secret));
    keys.swap(parsed);
}

void KeyStore::getKeys(std::map<std::string, Key>& keys, std::vector<std::string>& unreadable) const {
    keys.clear();
    unreadable.clear();
    std::map<std::string, std::string> items;
    std::vector<std::string> sealed;
    m_vault.dump(items, sealed);
    std::map<std::string, Key> parsed;
    for (const auto& [id, secret] : items) {
        try {
            parsed.emplace(id, parseStored(id, secret));
        } catch (const KeyStoreException&) {
            sealed.push_back(id);
        }
    }
    keys.swap(parsed);
    unreadable.swap(sealed);
}

void KeyStore::writeKeyXML(std::ostream& out, const std::string& id) const {
    std::string secret;
    try {
        secret = m_vault.get(id);
    } catch (const Vault::ItemNotFoundException&) {
        throw;
    } catch (const Crypto::DecryptionFailureException&) {
        throw KeyMaterialLostException(id, m_vault.getKeyMaterialPath());
    }
    out << parseStored(id, secret).to_xml(true);
}

void KeyStore::writeKeysXML(std::ostream& out) const {
    std::map<std::string, Key> keys;
    std::vector<std::string> unreadable;
    getKeys(keys, unreadable);
    for (const auto& [id, key] : keys) out << key.to_xml(true);
    for (const std::string& id : unreadable) {
        Key shown;
        shown.id = id;
        std::string xml = shown.to_xml(true);
        std::string error;
        escape(error, KeyMaterialLostException::message(id, m_vault.getKeyMaterialPath()), false);
        xml.insert(xml.size() - std::strlen("</Key>"), "<Error>" + error + "</Error>");
        out << xml;
    }
}

bool KeyStore::disambiguateKeyNames() {
    std::map<std::string, Key> keys;
    std::vector<std::string> unreadable;
    getKeys(keys, unreadable);
    // Groups in byte order of the names, each in id order.
    std::map<std::string, std::vector<Key*>> groups;
    for (auto& [id, key] : keys) groups[key.name].push_back(&key);
    bool renamed = false;
    for (const auto& [name, group] : groups) {
        if (group.size() < 2) continue;
        renamed = true;
        unsigned n = 0;
        for (Key* key : group) {
            key->name = name + "(" + std::to_string(++n) + ")";
            m_vault.update(key->id, key->to_xml(false));
            LOG4CPLUS_INFO(keyStoreAuditLogger(), "Key \"" << name << "\" (" << key->id << ") renamed \""
                                                           << key->name << "\" by " << m_actor);
        }
    }
    return renamed;
}

}  // namespace ferrowind
