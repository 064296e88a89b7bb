// Files replaced whole: never through a planted link, owner and mode kept.
#include "app/support/TestFiles.hpp"

#include <ferrowind/AtomicFile.hpp>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>

namespace fs = std::filesystem;
using ferrowind::replaceFileAtomically;
using mftest::readFile;

TEST(ReplaceFile, PlantedLinksAreReplacedNotFollowedAndOwnerAndModeStay) {
    mftest::TempDir dir;
    const std::string victim = dir.write("victim", "untouched");
    // the target itself a link: the link is replaced, its target untouched
    const std::string linked = (dir.path() / "linked.conf").string();
    fs::create_symlink(victim, linked);
    ASSERT_TRUE(replaceFileAtomically(linked, "new\n"));
    EXPECT_EQ(readFile(victim), "untouched");
    EXPECT_FALSE(fs::is_symlink(linked));
    EXPECT_EQ(readFile(linked), "new\n");

    const std::string kept = dir.write("kept.conf", "old\n");
    ASSERT_EQ(::chmod(kept.c_str(), 0640), 0);
    ASSERT_EQ(::chown(kept.c_str(), 65534, 65534), 0);
    fs::create_symlink(victim, kept + ".tmp");
    ASSERT_TRUE(replaceFileAtomically(kept, "newer\n"));
    struct stat st {};
    ASSERT_EQ(::stat(kept.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(st.st_uid, 65534u);
    EXPECT_EQ(readFile(kept), "newer\n");
    EXPECT_EQ(readFile(victim), "untouched");

    // a failure leaves the target and no temporary file
    EXPECT_FALSE(replaceFileAtomically((dir.path() / "missing-dir/x.conf").string(), "x"));
    std::size_t files = 0;
    for (const auto& entry : fs::directory_iterator(dir.path())) files += entry.path().filename() != "";
    EXPECT_EQ(files, 4u);  // victim, linked.conf, kept.conf, kept.conf.tmp
}
