#include <ferrowind/keystore/Crypto.hpp>

#include "support/KeystoreTestSupport.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <sys/wait.h>
#include <unistd.h>

#include <expect_throw.hpp>
#include <numeric>
#include <string>
#include <type_traits>
#include <vector>

using ferrowind::Crypto;
using keystore_test::TempDir;

namespace {

std::vector<unsigned char> material(unsigned char first) {
    std::vector<unsigned char> m(Crypto::DEFAULT_KEY_MATERIAL_SIZE);
    std::iota(m.begin(), m.end(), first);
    return m;
}

std::string hex(const unsigned char* p, std::size_t n) {
    static const char* digits = "0123456789abcdef";
    std::string s;
    for (std::size_t i = 0; i < n; ++i) {
        s += digits[p[i] >> 4];
        s += digits[p[i] & 15];
    }
    return s;
}

class CryptoTest : public ::testing::Test {
protected:
    std::vector<unsigned char> m_material = material(0);
    Crypto m_crypto{m_material.data(), static_cast<unsigned>(m_material.size())};
};

}  // namespace

TEST_F(CryptoTest, ByteFormSizesAndRoundTrip) {
    struct Case {
        std::size_t clear;
        unsigned long message;
    };
    for (const Case c :
         {Case{0, 32}, Case{1, 32}, Case{15, 32}, Case{16, 48}, Case{17, 48}, Case{100, 128}}) {
        SCOPED_TRACE(c.clear);
        std::vector<unsigned char> clear(c.clear);
        std::iota(clear.begin(), clear.end(), 7);
        std::vector<unsigned char> message(Crypto::getCiphertextBufferSize(clear.size()));
        ASSERT_EQ(m_crypto.encrypt(message.data(), clear.data(), clear.size()), c.message);
        std::vector<unsigned char> back(Crypto::getCleartextBufferSize(c.message));
        // An empty cleartext decrypts to length 0, which the byte form cannot
        // tell from a failure.
        ASSERT_EQ(m_crypto.decrypt(back.data(), message.data(), c.message), c.clear);
        back.resize(c.clear);
        EXPECT_EQ(back, clear);
    }
    EXPECT_EQ(Crypto::getCiphertextBufferSize(0), 80u);
    EXPECT_EQ(Crypto::getCleartextBufferSize(0), 32u);
}

TEST_F(CryptoTest, EveryMessageHasAFreshIv) {
    const std::string clear("same text\0with a NUL", 20);
    const std::string a = m_crypto.encrypt(clear);
    const std::string b = m_crypto.encrypt(clear);
    EXPECT_NE(a, b);
    EXPECT_NE(a.substr(0, 22), b.substr(0, 22));  // the IV's base64 digits
    EXPECT_EQ(m_crypto.decrypt(a), clear);
    EXPECT_EQ(m_crypto.decrypt(b), clear);
}

TEST_F(CryptoTest, StoredFormatStaysReadable) {
    // Made outside this code (Python's PBKDF2 and AES) with the material
    // 0,1,...,255: a change of salt, rounds, digest or layout would make every
    // stored key store and failover file unreadable.
    unsigned char key[Crypto::AES_KEY_SIZE];
    ASSERT_TRUE(m_crypto.getAESKey(key));
    EXPECT_EQ(hex(key, sizeof key), "a59eb6629483bc645dc64d35e614928f7d8bdf58351c953cc3bdbdc2d348be86");
    EXPECT_EQ(m_crypto.decrypt("EBESExQVFhcYGRobHB0eHzU8A4lZsigTyQ5BZlAC28acParHjbDaIA99S2+vYDym"),
              "stored by an earlier run");
}

TEST_F(CryptoTest, DamagedMessagesAreRefused) {
    std::vector<unsigned char> message(Crypto::getCiphertextBufferSize(0));
    ASSERT_EQ(m_crypto.encrypt(message.data(), nullptr, 0), 32u);
    std::vector<unsigned char> out(64);
    EXPECT_EQ(m_crypto.decrypt(out.data(), message.data(), 31), 0u);

    // One block of padding (16 x 0x10): flipping the IV flips the decrypted
    // block, so a last byte of 0 is a padding error every time.
    message[15] ^= 0x10;
    EXPECT_EQ(m_crypto.decrypt(out.data(), message.data(), 32), 0u);

    for (const char* text : {"not base64!", "QUJD", "QUJDRA=", "QU=JDRA=", "", "=AAA"}) {
        SCOPED_TRACE(text);
        EXPECT_THROW(m_crypto.decrypt(std::string(text)), Crypto::DecryptionFailureException);
    }
    // The empty cleartext encrypts, but its decryption reports failure.
    EXPECT_THROW(m_crypto.decrypt(m_crypto.encrypt("")), Crypto::DecryptionFailureException);
}

TEST_F(CryptoTest, OtherKeyMaterialDoesNotDecrypt) {
    const auto other = material(1);
    Crypto stranger(other.data(), static_cast<unsigned>(other.size()));
    const std::string clear = "secret pass phrase";
    for (int i = 0; i < 20; ++i) {
        const std::string message = m_crypto.encrypt(clear);
        try {
            EXPECT_NE(stranger.decrypt(message), clear);
        } catch (const Crypto::DecryptionFailureException&) {
        }
    }
    stranger.setRawKey(m_material.data(), static_cast<unsigned>(m_material.size()));
    EXPECT_EQ(stranger.decrypt(m_crypto.encrypt(clear)), clear);
}

TEST(CryptoExceptions, AreNotProgramExceptions) {
    static_assert(!std::is_base_of_v<ferrowind::Exception, Crypto::EncryptionFailureException>);
    static_assert(!std::is_base_of_v<ferrowind::Exception, Crypto::DecryptionFailureException>);
    EXPECT_STREQ(Crypto::EncryptionFailureException().what(), "OpenSSL encryption failure");
    EXPECT_STREQ(Crypto::DecryptionFailureException().what(), "OpenSSL decryption failure");
}

TEST(CryptoKeyMaterial, CreatedOnceOwnerOnlyThenReadBack) {
    TempDir dir;
    const std::string file = dir.file(Crypto::KEY_MATERIAL_FILE_NAME);
    const unsigned char* first = Crypto::loadKeyMaterial(file);
    EXPECT_EQ(keystore_test::permissions(file), 0600u);
    const std::string onDisk = keystore_test::readFile(file);
    ASSERT_EQ(onDisk.size(), Crypto::DEFAULT_KEY_MATERIAL_SIZE);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(first), onDisk.size()), onDisk);
    EXPECT_EQ(Crypto::loadKeyMaterial(dir.str() + "/./" + Crypto::KEY_MATERIAL_FILE_NAME), first);
    EXPECT_EQ(std::filesystem::directory_iterator(dir.path())->path().filename(),
              Crypto::KEY_MATERIAL_FILE_NAME)
        << "no temporary file is left behind";

    // An existing file is used as it is.
    const std::string given = dir.file("given");
    const auto bytes = material(9);
    keystore_test::writeFile(given, std::string(bytes.begin(), bytes.end()));
    ::chmod(given.c_str(), 0600);
    EXPECT_EQ(std::vector<unsigned char>(Crypto::loadKeyMaterial(given),
                                         Crypto::loadKeyMaterial(given) + Crypto::DEFAULT_KEY_MATERIAL_SIZE),
              bytes);
}

TEST(CryptoKeyMaterial, BadOrMissingSettingIsReportedWithoutContent) {
    TempDir dir;
    const std::string shortFile = dir.file("short");
    keystore_test::writeFile(shortFile, "0123456789");
    EXPECT_THROW(Crypto::loadKeyMaterial(shortFile), Crypto::KeyMaterialException);
    EXPECT_TRUE(mftest::throwsMatching<Crypto::KeyMaterialException>(
        [&] { Crypto::loadKeyMaterial(dir.file("no-such-dir/keymaterial")); },
        [&](const Crypto::KeyMaterialException& e) {
            EXPECT_EQ(std::string(e.what()).rfind("Unable to load key material: " + dir.str(), 0), 0u)
                << e.what();
        }));
    Crypto::setKeyMaterialFile("");
    EXPECT_THROW(Crypto(), Crypto::KeyMaterialException);
}

TEST(CryptoKeyMaterial, DefaultObjectsShareTheConfiguredMaterial) {
    TempDir dir;
    Crypto::setKeyMaterialFile(dir.file(Crypto::KEY_MATERIAL_FILE_NAME));
    const std::string message = Crypto().encrypt("failover record");
    EXPECT_EQ(Crypto().decrypt(message), "failover record");
    EXPECT_EQ(keystore_test::permissions(Crypto::getKeyMaterialFile()), 0600u);
    Crypto::setKeyMaterialFile("");
}

TEST(CryptoKeyMaterial, ConcurrentCreatorsInSeveralProcessesAgree) {
    TempDir dir;
    const std::string file = dir.file(Crypto::KEY_MATERIAL_FILE_NAME);
    constexpr int CHILDREN = 6;
    int pipes[CHILDREN][2];
    for (int i = 0; i < CHILDREN; ++i) {
        ASSERT_EQ(::pipe(pipes[i]), 0);
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ::close(pipes[i][0]);
            int status = 1;
            try {
                const unsigned char* m = Crypto::loadKeyMaterial(file);
                status = ::write(pipes[i][1], m, Crypto::DEFAULT_KEY_MATERIAL_SIZE) ==
                                 static_cast<ssize_t>(Crypto::DEFAULT_KEY_MATERIAL_SIZE)
                             ? 0
                             : 1;
            } catch (...) {
            }
            ::_exit(status);
        }
        ::close(pipes[i][1]);
    }
    std::vector<std::string> seen;
    for (int i = 0; i < CHILDREN; ++i) {
        std::string got(Crypto::DEFAULT_KEY_MATERIAL_SIZE, '\0');
        std::size_t done = 0;
        ssize_t n = 0;
        while (done < got.size() && (n = ::read(pipes[i][0], got.data() + done, got.size() - done)) > 0)
            done += static_cast<std::size_t>(n);
        ::close(pipes[i][0]);
        int status = 0;
        ::wait(&status);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        EXPECT_EQ(done, got.size());
        seen.push_back(got);
    }
    const std::string onDisk = keystore_test::readFile(file);
    for (const auto& s : seen) EXPECT_EQ(s, onDisk);
}
