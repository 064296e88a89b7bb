#include <dozi/exception.hpp>

#include <gtest/gtest.h>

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

TEST(DoziException, DiagnosticTextCarriesThrowLocation) {
    try {
        DOZI_THROW_EXCEPTION(FileOpenException("a"));
    } catch (const dozi::exception& e) {
        std::string text = dozi::diagnostic_information(e);
        EXPECT_NE(std::string::npos, text.find("exception_test.cpp")) << text;
        EXPECT_NE(std::string::npos, text.find("File open failed: a")) << text;
    }
}
