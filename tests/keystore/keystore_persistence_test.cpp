#include <ferrowind/keystore/Persistence.hpp>

#include "support/KeystoreTestSupport.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <unistd.h>

#include <ctime>
#include <expect_throw.hpp>
#include <filesystem>

using ferrowind::Persistence;
using keystore_test::TempDir;

namespace {

std::unique_ptr<Persistence> openStore(const TempDir& dir, const std::string& name = "keystore") {
    return std::make_unique<Persistence>(dir.str(), name, true, 40, 1048576);
}

}  // namespace

TEST(PersistenceName, IsSanitisedIntoATableName) {
    const std::pair<std::string, std::string> cases[] = {
        {"keystore", "keystore"},
        {"", "p"},
        {"9lives", "p9lives"},
        {"my-store.v2", "my_store_v2"},
        {"x; DROP TABLE y--", "x__DROP_TABLE_y__"},
        {"\xc3\xa9t\xc3\xa9", "__t__"},
    };
    for (const auto& [name, table] : cases) {
        EXPECT_EQ(Persistence::sanitizeName(name), table) << name;
        EXPECT_EQ(Persistence(".", name, false, 40, 100).getTableName(), table);
    }
}

TEST(Persistence, CreatesAnOwnerOnlyFileThatSqliteReads) {
    TempDir dir;
    auto store = openStore(dir);
    const std::string path = dir.file("keystore.db");
    EXPECT_EQ(store->getDatabasePath(), path);
    EXPECT_EQ(keystore_test::permissions(path), 0600u);
    ASSERT_TRUE(store->insert("id-1", "value one"));
    store.reset();

    EXPECT_EQ(keystore_test::run("sqlite3 " + path + " .schema"),
              "CREATE TABLE keystore ( k VARCHAR(40) PRIMARY KEY, v VARCHAR(1048576), age INTEGER );\n");
    EXPECT_EQ(keystore_test::run("sqlite3 " + path + " 'SELECT k, v FROM keystore'"), "id-1|value one\n");

    // The age is the local wall-clock time counted in seconds from 1970.
    const long long age = std::stoll(keystore_test::run("sqlite3 " + path + " 'SELECT age FROM keystore'"));
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    EXPECT_NEAR(static_cast<double>(age), static_cast<double>(now + local.tm_gmtoff), 5.0);
}

TEST(Persistence, RecordOperations) {
    TempDir dir;
    auto store = openStore(dir);
    // Values that would change the SQL if they were pasted into it.
    const std::string tricky = "'); DROP TABLE keystore; --";
    EXPECT_TRUE(store->insert("a", "1"));
    EXPECT_TRUE(store->insert(tricky, tricky));
    EXPECT_FALSE(store->insert("a", "other")) << "a present key";
    EXPECT_EQ(store->find("a"), "1");
    EXPECT_EQ(store->find(tricky), tricky);
    EXPECT_EQ(store->find("missing"), "");

    EXPECT_TRUE(store->update("a", "2"));
    EXPECT_EQ(store->find("a"), "2");
    EXPECT_TRUE(store->update("missing", "x")) << "update of an absent key counts as done";
    EXPECT_EQ(store->find("missing"), "");

    std::map<std::string, std::string> all{{"stale", "entry"}};
    store->findAll(all);
    EXPECT_EQ(all, (std::map<std::string, std::string>{{"a", "2"}, {tricky, tricky}}));

    EXPECT_TRUE(store->remove("a"));
    EXPECT_FALSE(store->remove("a"));
    EXPECT_EQ(store->find("a"), "");

    // The rows outlive the store object.
    store.reset();
    store = openStore(dir);
    store->findAll(all);
    EXPECT_EQ(all, (std::map<std::string, std::string>{{tricky, tricky}}));
}

TEST(Persistence, TwoStoresOnOneFileSeeEachOthersWrites) {
    TempDir dir;
    auto first = openStore(dir);
    auto second = openStore(dir);
    ASSERT_TRUE(first->insert("k", "v"));
    EXPECT_EQ(second->find("k"), "v");
    // A finished read holds no lock that would keep the other from writing.
    EXPECT_TRUE(first->remove("k"));
    EXPECT_EQ(second->find("k"), "");
}

TEST(Persistence, NotOpenedTouchesNothing) {
    TempDir dir;
    Persistence store(dir.str(), "keystore", false, 40, 100);
    EXPECT_FALSE(store.isOpen());
    EXPECT_EQ(store.getDatabasePath(), "");
    EXPECT_FALSE(store.insert("k", "v"));
    EXPECT_FALSE(store.update("k", "v"));
    EXPECT_FALSE(store.remove("k"));
    EXPECT_EQ(store.find("k"), "");
    std::map<std::string, std::string> all{{"x", "y"}};
    store.findAll(all);
    EXPECT_TRUE(all.empty());
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST(Persistence, RelativeDirectoryFollowsTheWorkingDirectory) {
    TempDir dir;
    std::filesystem::create_directory(dir.path() / "data");
    const auto previous = std::filesystem::current_path();
    std::filesystem::current_path(dir.path());
    std::string path;
    try {
        path = Persistence("./data/../data", "my-store", true, 40, 100).getDatabasePath();
    } catch (...) {
        std::filesystem::current_path(previous);
        throw;
    }
    std::filesystem::current_path(previous);
    EXPECT_EQ(path, dir.file("data/my_store.db"));
    EXPECT_TRUE(std::filesystem::exists(path));
}

TEST(Persistence, OpeningFailuresNameTheirCause) {
    TempDir dir;
    EXPECT_THROW_MESSAGE(
        Persistence(dir.file("missing"), "keystore", true, 40, 100), Persistence::PersistenceFailed,
        "Persistence failed: unable to open database file" + dir.file("missing/keystore.db"));

    // A table that lacks the columns the statements name.
    keystore_test::run("sqlite3 " + dir.file("keystore.db") + " 'CREATE TABLE keystore (k TEXT)'");
    ::chmod(dir.file("keystore.db").c_str(), 0600);
    EXPECT_TRUE(mftest::throwsMatching<Persistence::PersistenceFailed>(
        [&] { openStore(dir); },
        [&](const Persistence::PersistenceFailed& e) {
            EXPECT_EQ(std::string(e.what()).rfind("Persistence failed: Preparing INSERT statement: ", 0), 0u)
                << e.what();
        }));

    keystore_test::writeFile(dir.file("broken.db"), std::string(4096, 'x'));
    EXPECT_THROW(openStore(dir, "broken"), Persistence::PersistenceFailed);
}
