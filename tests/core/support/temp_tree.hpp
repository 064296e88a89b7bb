// A temporary directory tree for tests that work on real files.
#pragma once

#include <boost/filesystem.hpp>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace mf_test {

class TempTree {
public:
    TempTree()
        : m_root(boost::filesystem::temp_directory_path() /
                 boost::filesystem::unique_path("mf-%%%%-%%%%-%%%%")) {
        boost::filesystem::create_directories(m_root);
    }
    ~TempTree() {
        boost::system::error_code ec;
        boost::filesystem::remove_all(m_root, ec);
    }
    TempTree(const TempTree&) = delete;
    TempTree& operator=(const TempTree&) = delete;

    const boost::filesystem::path& root() const { return m_root; }
    // Absolute path of a name relative to the root.
    std::string path(const std::string& relative) const { return (m_root / relative).string(); }

    // Writes a file, creating its directories.
    std::string write(const std::string& relative, const std::string& content) const {
        const boost::filesystem::path p = m_root / relative;
        boost::filesystem::create_directories(p.parent_path());
        std::ofstream out(p.string(), std::ios::binary | std::ios::trunc);
        out << content;
        return p.string();
    }

    static std::string read(const std::string& file) {
        std::ifstream in(file, std::ios::binary);
        std::ostringstream s;
        s << in.rdbuf();
        return s.str();
    }

    static bool exists(const std::string& file) { return boost::filesystem::exists(file); }

    // Names of the entries of a directory, sorted.
    static std::vector<std::string> list(const std::string& dir) {
        std::vector<std::string> names;
        for (boost::filesystem::directory_iterator it(dir), end; it != end; ++it) {
            names.push_back(it->path().filename().string());
        }
        std::sort(names.begin(), names.end());
        return names;
    }

private:
    boost::filesystem::path m_root;
};

// A configuration document with the given version and children.
inline std::string fwConfig(const std::string& version, const std::string& body) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<FwConfig "
           "xmlns=\"http://marrowfin.org/ferrowind/config\" "
           "version=\"" +
           version + "\">" + body + "</FwConfig>\n";
}

}  // namespace mf_test
