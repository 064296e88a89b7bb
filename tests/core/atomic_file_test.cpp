#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "ferrowind/AtomicFile.hpp"
#include "support/temp_tree.hpp"

namespace fs = std::filesystem;

namespace {

std::string contentOf(const std::string& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

std::vector<std::string> namesIn(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace

TEST(AtomicFile, ReplacesWholeKeepsModeAndLeavesNothingBehind) {
    mf_test::TempTree tree;
    const std::string file = tree.write("conf/app.conf", "old");
    ASSERT_EQ(::chmod(file.c_str(), 0640), 0);

    std::error_code ec;
    ASSERT_TRUE(ferrowind::replaceFileAtomically(file, std::string("new\0text", 8), ec)) << ec.message();
    EXPECT_EQ(contentOf(file), std::string("new\0text", 8));
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(namesIn(tree.path("conf")), std::vector<std::string>{"app.conf"});

    // A new file is created as well.
    ASSERT_TRUE(ferrowind::replaceFileAtomically(tree.path("conf/fresh.conf"), ""));
    EXPECT_TRUE(fs::is_regular_file(tree.path("conf/fresh.conf")));
}

TEST(AtomicFile, ReplacesASymlinkInsteadOfWritingThroughIt) {
    mf_test::TempTree tree;
    const std::string victim = tree.write("elsewhere/victim", "precious");
    const std::string link = tree.path("conf/app.conf");
    fs::create_directories(tree.path("conf"));
    fs::create_symlink(victim, link);

    ASSERT_TRUE(ferrowind::replaceFileAtomically(link, "new"));
    EXPECT_EQ(contentOf(victim), "precious");
    EXPECT_FALSE(fs::is_symlink(link));
    EXPECT_EQ(contentOf(link), "new");
}

TEST(AtomicFile, FailureLeavesTheOldStateAndReportsTheCause) {
    mf_test::TempTree tree;
    tree.write("conf/app.conf", "old");
    fs::create_directories(tree.path("conf/adir"));
    struct Case {
        const char* name;
        std::string target;
    } cases[] = {
        {"missing directory", tree.path("nowhere/app.conf")},
        {"parent is a file", tree.path("conf/app.conf/inner")},
        {"target is a directory", tree.path("conf/adir")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::error_code ec;
        EXPECT_FALSE(ferrowind::replaceFileAtomically(c.target, "new", ec));
        EXPECT_TRUE(ec);
    }
    EXPECT_EQ(contentOf(tree.path("conf/app.conf")), "old");
    EXPECT_EQ(namesIn(tree.path("conf")), (std::vector<std::string>{"adir", "app.conf"}));
}
