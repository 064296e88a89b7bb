#include <ferrowind/Exception.hpp>

#include <gtest/gtest.h>

namespace {
struct FileOpenException : ferrowind::Exception {
    explicit FileOpenException(const std::string& file) : ferrowind::Exception("File open failed: ", file) {}
};
}  // namespace

TEST(Exception, PrefixAndDetailJoinWithoutSeparator) {
    EXPECT_STREQ("File open failed: /tmp/x", FileOpenException("/tmp/x").what());
    EXPECT_STREQ("File open failed: ", FileOpenException("").what());
    EXPECT_STREQ("whole message", ferrowind::Exception("whole message").what());
}
