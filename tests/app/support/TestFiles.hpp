// Temporary directories, files and XML text for the app tests.
#pragma once

#include <libxml/tree.h>

#include <filesystem>
#include <string>

namespace mftest {

// A fresh directory under the system's temporary directory, removed with the object.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return m_path; }
    // Creates the file (and its directories) with the text; returns its path.
    std::string write(const std::string& relative, const std::string& text) const;
    std::string mkdir(const std::string& relative) const;

private:
    std::filesystem::path m_path;
};

std::string readFile(const std::filesystem::path& path);

// The element and everything in it as XML text, without formatting.
std::string xmlText(const xmlNode* node);

}  // namespace mftest
