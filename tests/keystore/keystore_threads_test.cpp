// Processing threads load the keys while the HTTP interface adds and removes
// them: each builds its own key store over the one file.
#include <ferrowind/keystore/KeyStore.hpp>

#include "support/KeystoreTestKeys.hpp"
#include "support/KeystoreTestSupport.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

using ferrowind::Crypto;
using ferrowind::KeyStore;

TEST(KeyStoreThreads, ReadersAndWritersShareTheFile) {
    keystore_test::TempDir dir;
    const auto& keys = keystore_test::TestKeys::get();
    std::atomic<int> failures{0};
    std::atomic<bool> writing{true};

    std::vector<std::thread> threads;
    threads.emplace_back([&] {
        try {
            for (int i = 0; i < 6; ++i) {
                KeyStore store(dir.str());
                const auto id = store.addKey("<Key><Name>k" + std::to_string(i) + "</Name><PEM>" +
                                             keys.plain + "</PEM></Key>");
                if (i % 2) KeyStore(dir.str()).removeKey(id.to_string());
            }
        } catch (const std::exception& e) {
            ADD_FAILURE() << e.what();
            ++failures;
        }
        writing = false;
    });
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            try {
                do {
                    std::map<std::string, KeyStore::Key> found;
                    KeyStore(dir.str()).getKeys(found);
                    for (const auto& [id, key] : found)
                        if (key.pem != keys.plain) ++failures;
                } while (writing);
            } catch (const std::exception& e) {
                ADD_FAILURE() << e.what();
                ++failures;
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(failures, 0);
    std::map<std::string, KeyStore::Key> found;
    KeyStore(dir.str()).getKeys(found);
    EXPECT_EQ(found.size(), 3u);
}

TEST(KeyStoreThreads, ConcurrentAddsOfOneNameLetExactlyOneThrough) {
    keystore_test::TempDir dir;
    const auto& keys = keystore_test::TestKeys::get();
    const std::string xml = "<Key><Name>same</Name><PEM>" + keys.plain + "</PEM></Key>";
    std::atomic<int> added{0};
    std::atomic<int> duplicates{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t) {
        threads.emplace_back([&] {
            KeyStore store(dir.str());
            while (!go) std::this_thread::yield();
            try {
                store.addKey(xml);
                ++added;
            } catch (const KeyStore::KeyXMLDuplicateNameException&) {
                ++duplicates;
            } catch (const std::exception& e) {
                ADD_FAILURE() << e.what();
            }
        });
    }
    go = true;
    for (auto& t : threads) t.join();
    EXPECT_EQ(added, 1);
    EXPECT_EQ(duplicates, 5);
    std::map<std::string, KeyStore::Key> found;
    KeyStore(dir.str()).getKeys(found);
    EXPECT_EQ(found.size(), 1u);
}

TEST(CryptoThreads, FirstUseAndSharedObjectOnSeveralThreads) {
    keystore_test::TempDir dir;
    const std::string file = dir.file(Crypto::KEY_MATERIAL_FILE_NAME);
    std::vector<const unsigned char*> material(4, nullptr);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            Crypto::initialize();
            material[t] = Crypto::loadKeyMaterial(file);
        });
    for (auto& t : threads) t.join();
    threads.clear();
    for (const auto* m : material) EXPECT_EQ(m, material[0]);

    Crypto crypto(material[0], Crypto::DEFAULT_KEY_MATERIAL_SIZE);
    std::atomic<int> failures{0};
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            const std::string clear = "record " + std::to_string(t);
            for (int i = 0; i < 50; ++i)
                if (crypto.decrypt(crypto.encrypt(clear)) != clear) ++failures;
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(failures, 0);
}
