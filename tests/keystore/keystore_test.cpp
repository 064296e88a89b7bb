// The key store over a real SQLite file, real keys and real encryption.
#include <ferrowind/keystore/KeyStore.hpp>

#include "support/KeystoreTestKeys.hpp"
#include "support/KeystoreTestSupport.hpp"

#include <gtest/gtest.h>
#include <log4cplus/appender.h>
#include <log4cplus/logger.h>
#include <log4cplus/spi/loggingevent.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <sstream>

using ferrowind::Crypto;
using ferrowind::KeyStore;
using ferrowind::Vault;
using keystore_test::TempDir;
using keystore_test::TestKeys;

namespace {

// The document that "--addsslkey" builds.
std::string keyDocument(const std::string& name, const std::string& pem, const std::string& password = "") {
    KeyStore::Key key{"", name, pem, password};
    return "<FwConfig>" + key.to_xml(false) + "</FwConfig>";
}

std::vector<std::string> names(const KeyStore& store) {
    std::map<std::string, KeyStore::Key> keys;
    store.getKeys(keys);
    std::vector<std::string> out;
    for (const auto& [id, key] : keys) out.push_back(key.name);
    return out;
}

template <typename E>
std::string messageOf(const std::function<void()>& f) {
    try {
        f();
    } catch (const E& e) {
        return e.what();
    }
    return "(no exception)";
}

class KeyStoreTest : public ::testing::Test {
protected:
    std::unique_ptr<KeyStore> open() { return std::make_unique<KeyStore>(m_dir.str()); }
    std::string dbPath() const { return m_dir.file("keystore.db"); }
    std::string sql(const std::string& statement) const {
        return keystore_test::run("sqlite3 " + dbPath() + " \"" + statement + "\"");
    }

    TempDir m_dir;
    const TestKeys& m_keys = TestKeys::get();
};

}  // namespace

TEST_F(KeyStoreTest, EmptyStore) {
    auto store = open();
    std::map<std::string, KeyStore::Key> keys{{"stale", {}}};
    store->getKeys(keys);
    EXPECT_TRUE(keys.empty());
    std::ostringstream out;
    store->writeKeysXML(out);
    EXPECT_EQ(out.str(), "");
    EXPECT_FALSE(store->disambiguateKeyNames());
    EXPECT_EQ(store->getDatabasePath(), dbPath());
}

TEST_F(KeyStoreTest, AddListWriteAndRemove) {
    std::vector<std::string> ids;
    {
        auto store = open();
        const std::string document = keyDocument("web", m_keys.encrypted, m_keys.password);
        ids.push_back(store->addKey(document).to_string());
        ids.push_back(
            store->addKey("<Key><Name>mail</Name><PEM>" + m_keys.plain + "</PEM></Key>").to_string());
        ids.push_back(store->addKey(keyDocument("Web", m_keys.traditional, m_keys.password)).to_string());
        // The item holds the text exactly as given, wrapper included.
        Vault vault(m_dir.str(), "keystore", 40, 1048576, KeyStore::getKeyMaterialFile(m_dir.str()));
        EXPECT_EQ(vault.get(ids[0]), document);
    }

    // A new object sees what the previous one stored.
    auto store = open();
    std::map<std::string, KeyStore::Key> keys;
    store->getKeys(keys);
    ASSERT_EQ(keys.size(), 3u);
    std::vector<std::string> sorted = ids;
    std::sort(sorted.begin(), sorted.end());
    std::vector<std::string> listed;
    for (const auto& [id, key] : keys) {
        listed.push_back(id);
        EXPECT_EQ(key.id, id);
        EVP_PKEY* loaded = key.getPrivateKey();
        EXPECT_NE(loaded, nullptr) << key.name;
        EVP_PKEY_free(loaded);
    }
    EXPECT_EQ(listed, sorted) << "keys come in id order";
    EXPECT_EQ(keys.at(ids[0]).name, "web");
    EXPECT_EQ(keys.at(ids[0]).pem, m_keys.encrypted);
    EXPECT_EQ(keys.at(ids[0]).password, m_keys.password);
    EXPECT_EQ(keys.at(ids[1]).password, "");

    std::ostringstream one;
    store->writeKeyXML(one, ids[1]);
    EXPECT_EQ(one.str(), "<Key id=\"" + ids[1] + "\"><Name>mail</Name></Key>");
    std::ostringstream all;
    store->writeKeysXML(all);
    std::string expected;
    for (const auto& id : sorted)
        expected += "<Key id=\"" + id + "\"><Name>" + keys.at(id).name + "</Name></Key>";
    EXPECT_EQ(all.str(), expected);

    store->removeKey(ids[0]);
    EXPECT_EQ(names(*store).size(), 2u);
    EXPECT_EQ(messageOf<Vault::StorageException>([&] { store->removeKey(ids[0]); }),
              "Persistent storage error: Unable to remove item (" + ids[0] + ")");
    EXPECT_EQ(messageOf<Vault::ItemNotFoundException>([&] { store->writeKeyXML(one, ids[0]); }),
              "Unable to find secret: " + ids[0]);
}

TEST_F(KeyStoreTest, FilesOnDiskAreOwnerOnlyAndHoldNoCleartext) {
    // The "-" cannot occur in base64, so the encrypted row cannot spell the name by chance.
    const std::string kName = "web-site";
    const std::string id = open()->addKey(keyDocument(kName, m_keys.encrypted, m_keys.password)).to_string();
    EXPECT_EQ(keystore_test::permissions(dbPath()), 0600u);
    const std::string material = KeyStore::getKeyMaterialFile(m_dir.str());
    EXPECT_EQ(material, m_dir.file("keymaterial"));
    EXPECT_EQ(keystore_test::permissions(material), 0600u);

    const std::string row = sql("SELECT k, v, typeof(age) FROM keystore");
    // id|base64|integer
    ASSERT_EQ(row.substr(0, id.size() + 1), id + "|") << row;
    ASSERT_EQ(row.substr(row.size() - 9), "|integer\n") << row;
    const std::string value = row.substr(id.size() + 1, row.size() - id.size() - 10);
    EXPECT_EQ(value.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/="),
              std::string::npos);
    EXPECT_EQ(id.size(), 36u);
    EXPECT_EQ(id[14], '4') << "a version-4 id";
    // The value is the base64 message of the cipher helper, made with the
    // installation's key material.
    Crypto crypto(Crypto::loadKeyMaterial(material), Crypto::DEFAULT_KEY_MATERIAL_SIZE);
    EXPECT_EQ(crypto.decrypt(value), keyDocument(kName, m_keys.encrypted, m_keys.password));
    const std::string raw = keystore_test::readFile(dbPath());
    EXPECT_EQ(raw.find("PRIVATE KEY"), std::string::npos);
    EXPECT_EQ(raw.find(kName), std::string::npos);
}

TEST_F(KeyStoreTest, RefusedKeysAreNotStored) {
    auto store = open();
    store->addKey(keyDocument("web", m_keys.plain));
    const std::string path = dbPath();
    struct Case {
        const char* what;
        std::string xml;
        std::string message;
    };
    const Case cases[] = {
        {"empty Key", "<FwConfig><Key></Key></FwConfig>", "Unable to parse Key XML: " + path},
        {"blank Key", "<Key>  </Key>", "Key XML is missing a name: " + path},
        {"no name", "<Key><PEM>" + m_keys.other + "</PEM></Key>", "Key XML is missing a name: " + path},
        {"duplicate name", keyDocument("web", m_keys.other),
         "A key with the specified name is already in the keystore: " + path},
        {"no PEM", keyDocument("new", ""), "Invalid RSA private key: " + path},
        {"wrong pass phrase", keyDocument("new", m_keys.encrypted, "wrong"),
         "Invalid RSA private key: " + path},
        {"certificate", keyDocument("new", m_keys.certificate), "Invalid RSA private key: " + path},
        {"not a key", keyDocument("new", "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n"),
         "Invalid RSA private key: " + path},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(messageOf<ferrowind::Exception>([&] { store->addKey(c.xml); }), c.message);
    }
    EXPECT_EQ(messageOf<KeyStore::XMLReaderException>([&] { store->addKey("<FwConfig/>"); }),
              "Could not find element for specified resource: Key");
    EXPECT_EQ(names(*store), std::vector<std::string>{"web"});
    EXPECT_EQ(sql("SELECT COUNT(*) FROM keystore"), "1\n");
}

TEST_F(KeyStoreTest, DuplicateNamesAreNumberedInIdOrder) {
    auto store = open();
    std::vector<std::string> ids;
    for (int i = 0; i < 3; ++i)
        ids.push_back(store->addKey(keyDocument("web" + std::to_string(i), m_keys.plain)).to_string());
    ids.push_back(store->addKey(keyDocument("solo", m_keys.plain)).to_string());
    // Make three of them share a name, as older stores could.
    Vault vault(m_dir.str(), "keystore", 40, 1048576, KeyStore::getKeyMaterialFile(m_dir.str()));
    for (int i = 0; i < 3; ++i) vault.update(ids[i], keyDocument("web", m_keys.plain));

    EXPECT_TRUE(store->disambiguateKeyNames());
    std::vector<std::string> sorted(ids.begin(), ids.begin() + 3);
    std::sort(sorted.begin(), sorted.end());
    std::map<std::string, KeyStore::Key> keys;
    store->getKeys(keys);
    for (int n = 0; n < 3; ++n) EXPECT_EQ(keys.at(sorted[n]).name, "web(" + std::to_string(n + 1) + ")");
    EXPECT_EQ(keys.at(ids[3]).name, "solo");
    // The renamed item is the full written form, id included.
    EXPECT_EQ(vault.get(sorted[0]), (KeyStore::Key{sorted[0], "web(1)", m_keys.plain, ""}.to_xml(false)));
    EXPECT_FALSE(store->disambiguateKeyNames());
}

TEST_F(KeyStoreTest, RenamingKeepsMarkupAndPassPhrases) {
    auto store = open();
    Vault vault(m_dir.str(), "keystore", 40, 1048576, KeyStore::getKeyMaterialFile(m_dir.str()));
    const std::string name = "a&b <c>";
    // Two keys named "web" beside one already called "web(1)".
    vault.insert(keyDocument(name, m_keys.encrypted, m_keys.password));
    vault.insert(keyDocument(name, m_keys.traditional, m_keys.password));
    vault.insert(keyDocument("web", m_keys.plain));
    vault.insert(keyDocument("web", m_keys.plain));
    vault.insert(keyDocument("web(1)", m_keys.plain));

    EXPECT_TRUE(store->disambiguateKeyNames());
    std::vector<std::string> got = names(*store);
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<std::string>{name + "(1)", name + "(2)", "web(1)", "web(1)", "web(2)"}));
    std::map<std::string, KeyStore::Key> keys;
    store->getKeys(keys);
    for (const auto& [id, key] : keys) {
        EVP_PKEY* loaded = key.getPrivateKey();
        EXPECT_NE(loaded, nullptr) << key.name;
        EVP_PKEY_free(loaded);
        if (key.name.rfind(name, 0) == 0) {
            EXPECT_EQ(key.password, m_keys.password);
        }
    }
}

TEST_F(KeyStoreTest, DamagedItemsFailTheStrictReadButNotTheListingOrAnAdd) {
    Vault vault(m_dir.str(), "keystore", 40, 1048576, KeyStore::getKeyMaterialFile(m_dir.str()));
    vault.insert(keyDocument("good", m_keys.plain));
    auto store = open();
    for (const std::string secret : {"<Key/>", "not XML at all", "<Other/>"}) {
        SCOPED_TRACE(secret);
        const std::string id = vault.insert(secret).to_string();
        std::map<std::string, KeyStore::Key> keys;
        EXPECT_EQ(messageOf<KeyStore::KeyStoreException>([&] { store->getKeys(keys); }),
                  "Unable to parse corrupt key in keystore: " + id);
        std::vector<std::string> unreadable;
        store->getKeys(keys, unreadable);
        EXPECT_EQ(keys.size(), 1u);
        EXPECT_EQ(unreadable, std::vector<std::string>{id});
        const std::string added = store->addKey(keyDocument("new", m_keys.other)).to_string();
        std::ostringstream out;
        EXPECT_THROW(store->writeKeyXML(out, id), KeyStore::KeyStoreException);
        store->writeKeysXML(out);
        EXPECT_NE(out.str().find("<Key id=\"" + id + "\"><Name></Name><Error>"), std::string::npos)
            << out.str();
        vault.remove(id);
        store->removeKey(added);
    }
    // A value that does not decrypt.
    sql("INSERT INTO keystore VALUES('00000000-0000-4000-8000-000000000000', 'AAAA', 0)");
    std::map<std::string, KeyStore::Key> keys;
    EXPECT_THROW(store->getKeys(keys), KeyStore::KeyMaterialLostException);
}

TEST_F(KeyStoreTest, LostKeyMaterialIsNamedAndTheListingShowsWhatItCannotRead) {
    // A key stored under material that has since been lost and made anew.
    const std::string kept = [&] {
        Vault before(m_dir.str(), "keystore", 40, 1048576, m_dir.file("lost-material"));
        return before.insert(keyDocument("kept", m_keys.plain)).to_string();
    }();
    auto store = open();
    std::map<std::string, KeyStore::Key> keys;
    const std::string message = messageOf<KeyStore::KeyMaterialLostException>([&] { store->getKeys(keys); });
    for (const char* part : {"cannot be decrypted with the key material in ", "lost or replaced",
                             "start a new key store", "move keystore.db away"})
        EXPECT_NE(message.find(part), std::string::npos) << message;
    EXPECT_NE(message.find(kept), std::string::npos);
    std::ostringstream list;
    store->writeKeysXML(list);
    EXPECT_EQ(list.str().rfind("<Key id=\"" + kept + "\"><Name></Name><Error>Stored key " + kept, 0), 0u)
        << list.str();
    std::ostringstream one;
    EXPECT_THROW(store->writeKeyXML(one, kept), KeyStore::KeyMaterialLostException);
    // A new key can still be added, and the unreadable one removed.
    store->addKey(keyDocument("fresh", m_keys.other));
    store->removeKey(kept);
    store->getKeys(keys);
    EXPECT_EQ(keys.size(), 1u);
}

TEST_F(KeyStoreTest, OversizeKeysAreRefusedBeforeParsing) {
    auto store = open();
    const std::string padding(KeyStore::MAX_PEM_SIZE, '\n');
    for (const std::string& xml :
         {keyDocument("big", m_keys.plain + padding), std::string(KeyStore::MAX_KEY_XML_SIZE + 1, ' ')}) {
        EXPECT_EQ(messageOf<KeyStore::KeyTooLargeException>([&] { store->addKey(xml); }),
                  "Key refused: its PEM is larger than 65536 bytes");
    }
    std::map<std::string, KeyStore::Key> keys;
    store->getKeys(keys);
    EXPECT_TRUE(keys.empty());
}

TEST_F(KeyStoreTest, VaultRefusesEmptySecretsAndUpdatesQuietly) {
    Vault vault(m_dir.str(), "keystore", 40, 1048576, KeyStore::getKeyMaterialFile(m_dir.str()));
    EXPECT_EQ(messageOf<Vault::EmptySecretException>([&] { vault.insert(""); }),
              "Unable to add an empty secret: " + dbPath());
    const std::string id = vault.insert("one").to_string();
    EXPECT_THROW(vault.update(id, ""), Vault::EmptySecretException);
    vault.update(id, "two");
    EXPECT_EQ(vault.get(id), "two");
    vault.update("no-such-id", "x");  // counts as done
    std::map<std::string, std::string> all;
    vault.dump(all);
    EXPECT_EQ(all, (std::map<std::string, std::string>{{id, "two"}}));
}

TEST(KeyStoreLocation, FollowsTheControllersLocalConfiguration) {
    TempDir root;
    const std::pair<std::string, std::string> cases[] = {
        {root.file("default/marrowfin.xml"), root.file("local")},
        {root.file("local/marrowfin.xml"), root.file("local")},
        {root.file("etc/marrowfin.xml"), root.file("etc/local")},
        {root.file("etc/default/marrowfin.xml"), root.file("etc/local")},
        {root.file("conf/./marrowfin.xml"), root.file("conf")},
    };
    for (const auto& [config, directory] : cases)
        EXPECT_EQ(KeyStore::getKeyStoreDirectory(config), directory);
    EXPECT_EQ(KeyStore::getKeyStoreDirectory("marrowfin.xml"), std::filesystem::current_path().string());

    struct Controller {
        std::string file;
        const std::string& getConfigFile() const { return file; }
    };
    std::filesystem::create_directories(root.path() / "default");
    const Controller controller{root.file("default/marrowfin.xml")};
    EXPECT_THROW(KeyStore{controller}, ferrowind::Persistence::PersistenceFailed) << "no local directory yet";
    std::filesystem::create_directories(root.path() / "local");
    KeyStore store(controller);
    EXPECT_EQ(store.getDatabasePath(), root.file("local/keystore.db"));
    EXPECT_TRUE(std::filesystem::exists(root.file("local/keymaterial")));
}

namespace {

class CapturingAppender : public log4cplus::Appender {
public:
    std::string text;
    void close() override {}

protected:
    void append(const log4cplus::spi::InternalLoggingEvent& event) override {
        text += event.getMessage();
        text += '\n';
    }
};

}  // namespace

TEST_F(KeyStoreTest, SecretsNeverReachTheLog) {
    log4cplus::SharedAppenderPtr appender(new CapturingAppender);
    auto* capture = static_cast<CapturingAppender*>(appender.get());
    log4cplus::Logger root = log4cplus::Logger::getRoot();
    root.setLogLevel(log4cplus::TRACE_LOG_LEVEL);
    root.addAppender(appender);

    const std::string pemBody = m_keys.encrypted.substr(40, 40);
    {
        auto store = open();
        store->addKey(keyDocument("web", m_keys.encrypted, m_keys.password));
        EXPECT_THROW(store->addKey(keyDocument("web2", m_keys.encrypted, "wrong-" + m_keys.password)),
                     KeyStore::BadKeyException);
        EXPECT_THROW(store->addKey("<Key><PEM>" + m_keys.encrypted), KeyStore::XMLReaderException);
    }
    root.removeAppender(appender);
    EXPECT_NE(capture->text.find("keymaterial"), std::string::npos)
        << "the material file's creation is logged";
    EXPECT_EQ(capture->text.find(m_keys.password), std::string::npos);
    EXPECT_EQ(capture->text.find(pemBody), std::string::npos);
}

TEST(KeyStoreFiles, UntrustedFilesAreRefusedWithHowToFixThem) {
    const std::string material(Crypto::DEFAULT_KEY_MATERIAL_SIZE, 'm');
    struct Case {
        const char* what;
        std::function<void(const TempDir&)> plant;
        const char* expected;
    };
    const std::vector<Case> cases = {
        {"store is a link",
         [](const TempDir& d) {
             keystore_test::writeFile(d.file("elsewhere.db"), "");
             ::chmod(d.file("elsewhere.db").c_str(), 0600);
             ::symlink(d.file("elsewhere.db").c_str(), d.file("keystore.db").c_str());
         },
         "keystore.db is a symbolic link"},
        {"store readable by others",
         [](const TempDir& d) {
             KeyStore{d.str()};
             ::chmod(d.file("keystore.db").c_str(), 0644);
         },
         "(mode 0644); fix it with: chmod 600 "},
        {"store of another user",
         [](const TempDir& d) {
             KeyStore{d.str()};
             ASSERT_EQ(::chown(d.file("keystore.db").c_str(), 65534, 65534), 0);
         },
         "is owned by user id 65534, not by the agent's user"},
        {"material is a link",
         [&](const TempDir& d) {
             keystore_test::writeFile(d.file("planted"), material);
             ::chmod(d.file("planted").c_str(), 0600);
             ::symlink(d.file("planted").c_str(), d.file("keymaterial").c_str());
         },
         "keymaterial is a symbolic link"},
        {"material readable by group",
         [&](const TempDir& d) {
             keystore_test::writeFile(d.file("keymaterial"), material);
             ::chmod(d.file("keymaterial").c_str(), 0640);
         },
         "keymaterial can be read or written by group or others (mode 0640); fix it with: chmod 600 "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        c.plant(dir);
        try {
            KeyStore store(dir.str());
            ADD_FAILURE() << "opened";
        } catch (const ferrowind::Exception& e) {
            EXPECT_NE(std::string(e.what()).find(c.expected), std::string::npos) << e.what();
        }
    }
}
