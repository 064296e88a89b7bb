// Listing, adding and deleting SSL keys against a real key store.
#include "app/support/TestFiles.hpp"

#include <marrowfin/SslKeyCommands.hpp>

#include <ferrowind/keystore/KeyStore.hpp>
#include <ferrowind/keystore/Vault.hpp>

#include <gtest/gtest.h>
#include <log4cplus/logger.h>

#include <cstdlib>
#include <map>
#include <sstream>

using ferrowind::KeyStore;
namespace sslkeys = ferrowind::capture::sslkeys;

namespace {

// One RSA key made by the openssl tool, plain and with a pass phrase.
struct Pem {
    std::string plain;
    std::string encrypted;
};

const Pem& pem() {
    static const Pem made = [] {
        mftest::TempDir dir;
        const std::string key = (dir.path() / "k.pem").string();
        const std::string enc = (dir.path() / "e.pem").string();
        const std::string cmd = "openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024 -out " + key +
                                " 2>/dev/null && openssl pkey -in " + key +
                                " -aes256 -passout pass:s3cr3t -out " + enc + " 2>/dev/null";
        if (std::system(cmd.c_str()) != 0) throw std::runtime_error("openssl failed");
        return Pem{mftest::readFile(key), mftest::readFile(enc)};
    }();
    return made;
}

class SslKeys : public ::testing::Test {
protected:
    std::string names() {
        std::ostringstream out;
        count = sslkeys::listKeys(store, out);
        return out.str();
    }

    mftest::TempDir dir;
    KeyStore store{dir.path().string()};
    log4cplus::Logger logger = log4cplus::Logger::getInstance("stream.CaptureServer");
    std::size_t count = 99;
};

}  // namespace

TEST_F(SslKeys, AddListDelete) {
    EXPECT_EQ(names(), "");
    EXPECT_EQ(count, 0u);

    const std::string plain = dir.write("plain.pem", pem().plain);
    const std::string encrypted = dir.write("enc.pem", pem().encrypted);
    std::string error;
    ASSERT_TRUE(sslkeys::addKey(store, "web <prod> & co", plain, "", &error, logger)) << error;
    ASSERT_TRUE(sslkeys::addKey(store, "mail", encrypted, "s3cr3t", &error, logger)) << error;
    const std::string listed = names();
    EXPECT_EQ(count, 2u);
    EXPECT_TRUE(listed == "web <prod> & co\nmail\n" || listed == "mail\nweb <prod> & co\n") << listed;

    EXPECT_TRUE(sslkeys::deleteKey(store, "web <prod> & co", &error, logger));
    EXPECT_EQ(names(), "mail\n");
    EXPECT_FALSE(sslkeys::deleteKey(store, "web", &error, logger));
    EXPECT_EQ(error, "No key found with name \"web\".");
}

TEST_F(SslKeys, RefusedKeysSayWhyWithoutShowingSecrets) {
    const std::string encrypted = dir.write("enc.pem", pem().encrypted);
    std::string error;
    EXPECT_FALSE(sslkeys::addKey(store, "k", dir.path().string(), "", &error, logger));
    EXPECT_EQ(error, "PEM file not found: " + dir.path().string());
    // A relative name is reported absolute and normal.
    EXPECT_FALSE(sslkeys::addKey(store, "k", "sub/../missing.pem", "", &error, logger));
    EXPECT_EQ(error, "PEM file not found: " + (std::filesystem::current_path() / "missing.pem").string());

    EXPECT_FALSE(sslkeys::addKey(store, "k", encrypted, "wrong-pass", &error, logger));
    EXPECT_NE(error.find("Invalid RSA private key"), std::string::npos) << error;
    EXPECT_EQ(error.find("wrong-pass"), std::string::npos);
    EXPECT_EQ(error.find("PRIVATE KEY"), std::string::npos);

    ASSERT_TRUE(sslkeys::addKey(store, "k", encrypted, "s3cr3t", &error, logger));
    EXPECT_FALSE(sslkeys::addKey(store, "k", encrypted, "s3cr3t", &error, logger));
    EXPECT_NE(error.find("already in the keystore"), std::string::npos) << error;
    // A name that would close the element early stays one name.
    ASSERT_TRUE(sslkeys::addKey(store, "x</Name><Name>k", encrypted, "s3cr3t", &error, logger)) << error;
    const std::string listed = names();
    EXPECT_NE(listed.find("x</Name><Name>k\n"), std::string::npos) << listed;
}

TEST_F(SslKeys, AKeyFileThatIsNoRsaPrivateKeyIsNamedWithTheReason) {
    const std::string ec = (dir.path() / "ec.pem").string();
    ASSERT_EQ(0, std::system(("openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out " + ec +
                              " 2>/dev/null")
                                 .c_str()));
    const std::string certificate =
        dir.write("cert.pem", "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n");
    const std::string text = dir.write("notes.pem", "not a key at all\n");
    const std::string encrypted = dir.write("enc.pem", pem().encrypted);
    struct Case {
        std::string file, password, reason;
    };
    for (const Case& c :
         {Case{ec, "", "it holds EC key, not an RSA key"}, Case{text, "", "the file holds no PEM data"},
          Case{certificate, "", "the file holds no private key (but CERTIFICATE)"},
          Case{encrypted, "", "the key is encrypted and no pass phrase was given"},
          Case{encrypted, "wrong-pass", "the pass phrase does not open the key"}}) {
        std::string error;
        EXPECT_FALSE(sslkeys::addKey(store, "k", c.file, c.password, &error, logger)) << c.file;
        EXPECT_EQ(0u, error.rfind("Invalid RSA private key in " + c.file + ": " + c.reason, 0)) << error;
        EXPECT_EQ(std::string::npos, error.find(store.getDatabasePath())) << error;
        EXPECT_EQ(std::string::npos, error.find("wrong-pass")) << error;
    }
    EXPECT_EQ(names(), "");
    // The store itself refuses a key of another kind too (keys posted over HTTP).
    EXPECT_THROW(store.addKey("<FwConfig><Key><Name>ec</Name><PEM>" + mftest::readFile(ec) +
                              "</PEM></Key></FwConfig>"),
                 KeyStore::BadKeyException);
}

TEST_F(SslKeys, SharedNamesAreMadeUniqueAndDeleteTakesTheSmallestId) {
    // Stores of older versions can hold keys that share a name.
    std::map<std::string, std::string> ids;
    {
        ferrowind::Vault vault(dir.path().string(), KeyStore::DEFAULT_KEYSTORE_NAME,
                               KeyStore::KEYSTORE_KEY_LENGTH, KeyStore::KEYSTORE_VALUE_LENGTH,
                               KeyStore::getKeyMaterialFile(dir.path().string()));
        for (int i = 0; i < 3; ++i) {
            KeyStore::Key key;
            key.name = "dup";
            key.pem = pem().plain;
            ids[vault.insert(key.to_xml(false)).to_string()] = "dup";
        }
    }
    std::string error;
    ASSERT_TRUE(sslkeys::deleteKey(store, "dup", &error, logger)) << error;
    std::map<std::string, KeyStore::Key> left;
    store.getKeys(left);
    ASSERT_EQ(left.size(), 2u);
    EXPECT_EQ(left.count(ids.begin()->first), 0u);  // the smallest id went

    EXPECT_EQ(names(), "Warning: duplicate key names were found and modified.\ndup(1)\ndup(2)\n");
    EXPECT_EQ(names(), "dup(1)\ndup(2)\n");
    EXPECT_EQ(count, 2u);
}

// A key stored under key material that was since lost cannot be read, but neither stops the
// readable keys from being deleted nor shows the installation's absolute path.
TEST_F(SslKeys, AnUnreadableKeyLeavesTheOthersDeletable) {
    std::string error;
    ASSERT_TRUE(sslkeys::addKey(store, "web", dir.write("plain.pem", pem().plain), "", &error, logger))
        << error;
    const std::string lost = [&] {
        ferrowind::Vault other(dir.path().string(), "keystore", 40, 1048576,
                               (dir.path() / "other-material").string());
        return other.insert("<FwConfig><Key><Name>old</Name></Key></FwConfig>").to_string();
    }();
    const std::string listed = names();
    EXPECT_NE(listed.find("(unreadable " + lost + ")"), std::string::npos) << listed;
    EXPECT_EQ(listed.find(dir.path().string()), std::string::npos) << listed;
    EXPECT_TRUE(sslkeys::deleteKey(store, "web", &error, logger)) << error;
    EXPECT_EQ(names().find("web\n"), std::string::npos);
}
