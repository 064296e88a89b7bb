// The SSL server private keys, each kept as Key XML in one encrypted item of
// a vault in "keystore.db" beside the local configuration. Nothing is cached:
// each user builds a KeyStore, uses it and drops it.
#pragma once

#include <ferrowind/Exception.hpp>
#include <ferrowind/Uuid.hpp>
#include <ferrowind/keystore/Vault.hpp>

#include <openssl/types.h>

#include <concepts>
#include <filesystem>
#include <map>
#include <ostream>
#include <string>
#include <vector>

namespace ferrowind {

class KeyStore {
public:
    static constexpr const char* DEFAULT_KEYSTORE_NAME = "keystore";
    static constexpr unsigned int KEYSTORE_KEY_LENGTH = 40;
    static constexpr unsigned int KEYSTORE_VALUE_LENGTH = 1048576;
    // A server key in PEM, even a large RSA key with its chain, stays far
    // below these; anything larger is refused before it is parsed.
    static constexpr std::size_t MAX_PEM_SIZE = 64 * 1024;
    static constexpr std::size_t MAX_KEY_XML_SIZE = 2 * MAX_PEM_SIZE;
    // One INFO line per key added, removed or renamed, when enabled.
    static constexpr const char* AUDIT_LOGGER = "stream.audit.KeyStore";

    class ParseXMLException : public Exception {
    public:
        explicit ParseXMLException(const std::string& path) : Exception("Unable to parse Key XML: ", path) {}
    };
    class KeyXMLMissingNameException : public Exception {
    public:
        explicit KeyXMLMissingNameException(const std::string& path)
            : Exception("Key XML is missing a name: ", path) {}
    };
    class KeyXMLDuplicateNameException : public Exception {
    public:
        explicit KeyXMLDuplicateNameException(const std::string& path)
            : Exception("A key with the specified name is already in the keystore: ", path) {}
    };
    class BadKeyException : public Exception {
    public:
        explicit BadKeyException(const std::string& path) : Exception("Invalid RSA private key: ", path) {}
    };
    class KeyTooLargeException : public Exception {
    public:
        KeyTooLargeException()
            : Exception("Key refused: its PEM is larger than " + std::to_string(MAX_PEM_SIZE) + " bytes") {}
    };
    // A stored key that the key material does not decrypt: the material was
    // lost or replaced after the key was stored.
    class KeyMaterialLostException : public Exception {
    public:
        KeyMaterialLostException(const std::string& id, const std::string& keyMaterialPath)
            : Exception(message(id, keyMaterialPath)) {}
        // The file is named by its folder and name only: the message reaches the local
        // interface, which has no business showing the installation's absolute layout.
        static std::string message(const std::string& id, const std::string& keyMaterialPath) {
            const std::filesystem::path path(keyMaterialPath);
            const std::string shown = (path.parent_path().filename() / path.filename()).string();
            return "Stored key " + id + " cannot be decrypted with the key material in " + shown +
                   ": the key material was lost or replaced after the key was stored. Restore that file from "
                   "the backup made with keystore.db, or start a new key store: stop the agent, move "
                   "keystore.db "
                   "away and add the keys again.";
        }
    };
    class KeyStoreException : public Exception {
    public:
        explicit KeyStoreException(const std::string& id)
            : Exception("Unable to parse corrupt key in keystore: ", id) {}
    };
    // Key XML that cannot be read at all. The message never holds the text
    // read: it carries a private key and its pass phrase.
    class XMLReaderException : public Exception {
    public:
        explicit XMLReaderException(const std::string& message) : Exception(message) {}
    };

    struct Key {
        std::string id;        // vault id, set by the store, never read from XML
        std::string name;      // unique within the store
        std::string pem;       // private key in PEM text
        std::string password;  // pass phrase of an encrypted PEM; empty otherwise

        // "<Key id=..."><Name>..</Name>[<PEM>..</PEM><Password>..</Password>]</Key>",
        // escaped; the public form leaves PEM and pass phrase out.
        std::string to_xml(bool publicOnly) const;

        // Reads a Key element that is the document root or a child of an
        // FwConfig or DoziConfig root. False when the element is empty;
        // XMLReaderException when there is no readable Key element.
        bool from_xml(const std::string& xml);

        // The loaded key (the caller frees it with EVP_PKEY_free), or null
        // when the PEM is empty, not a private key, or the pass phrase is
        // wrong. Never prompts.
        EVP_PKEY* getPrivateKey() const;
    };

    // The store of the installation whose controller is given: keystore.db
    // in the directory of the controller's local configuration file.
    template <typename Controller>
    requires requires(const Controller& c) {
        { c.getConfigFile() } -> std::convertible_to<std::string>;
    }
    explicit KeyStore(const Controller& controller)
        : KeyStore(getKeyStoreDirectory(controller.getConfigFile())) {}

    // The store in `directory`, with the key material file beside it.
    // Throws Persistence::PersistenceFailed when the database cannot be
    // opened.
    explicit KeyStore(const std::string& directory);
    virtual ~KeyStore();

    KeyStore(const KeyStore&) = delete;
    KeyStore& operator=(const KeyStore&) = delete;

    // The directory of the local copy of a configuration file: "default"
    // maps to its sibling "local", "etc" to its subdirectory "local".
    static std::string getKeyStoreDirectory(const std::string& configFile);
    // The installation's key material file for a key-store directory.
    static std::string getKeyMaterialFile(const std::string& directory);

    // Adds one key given as Key XML (stored exactly as given) and returns its
    // new id; nothing is stored when it is refused.
    Uuid addKey(const std::string& xml);
    void removeKey(const std::string& id);
    // Every key, keyed and ordered by id; `keys` is emptied first. A stored
    // item that does not decrypt or parse fails the whole call.
    void getKeys(std::map<std::string, Key>& keys) const;
    // The same, but the ids of items that cannot be read (key material lost,
    // damaged item) go to `unreadable` instead of failing the call.
    void getKeys(std::map<std::string, Key>& keys, std::vector<std::string>& unreadable) const;
    // Who asks for the changes (for the audit line of each add, removal and
    // rename); the command line's administrator unless set.
    void setActor(std::string actor) { m_actor = std::move(actor); }

    // Public forms only: id and name. The list also shows each item that
    // cannot be read, as <Key id=".."><Name></Name><Error>..</Error></Key>.
    void writeKeyXML(std::ostream& out, const std::string& id) const;
    void writeKeysXML(std::ostream& out) const;
    // Appends "(1)", "(2)", ... to the names of keys that share a name;
    // true when any name changed.
    bool disambiguateKeyNames();

    const std::string& getDatabasePath() const { return m_vault.getDatabasePath(); }
    const std::string& getKeyMaterialPath() const { return m_vault.getKeyMaterialPath(); }

private:
    // Parses a stored secret; a damaged one throws KeyStoreException.
    static Key parseStored(const std::string& id, const std::string& secret);

    Vault m_vault;
    std::string m_actor = "the local administrator";
};

}  // namespace ferrowind
