#include <dozi/exception.hpp>

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace {
struct UnnamedFailure : dozi::exception {};
struct FileOpenException : dozi::exception {
    explicit FileOpenException(const std::string& file) : dozi::exception("File open failed: " + file) {}
};
}  // namespace

TEST(DoziException, EmptyMessageShowsDemangledClassName) {
    UnnamedFailure e;
    EXPECT_STREQ("(anonymous namespace)::UnnamedFailure", e.what());
}

TEST(DoziException, DiagnosticTextIsMessageThenThrowLocation) {
    int line = 0;
    try {
        line = __LINE__ + 1;
        DOZI_THROW_EXCEPTION(FileOpenException("a"));
    } catch (const dozi::exception& e) {
        EXPECT_EQ("File open failed: a [" + std::string(__FILE__) + ":" + std::to_string(line) + "]",
                  dozi::diagnostic_information(e));
    }
    // thrown without a location, or not a dozi exception at all: the message alone
    EXPECT_EQ("File open failed: b", dozi::diagnostic_information(FileOpenException("b")));
    EXPECT_EQ("plain", dozi::diagnostic_information(std::runtime_error("plain")));
}
