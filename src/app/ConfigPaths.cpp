#include <marrowfin/ConfigPaths.hpp>

#include <filesystem>

namespace fs = std::filesystem;

namespace ferrowind::capture::paths {

std::string getOpposingConfigFile(const std::string& file, const std::string& from, const std::string& to) {
    const fs::path path(file);
    const fs::path parent = path.parent_path();
    if (parent.empty()) return file;
    const fs::path parentName = parent.filename();
    if (parentName == to) return file;
    if (parentName == from) return (parent.parent_path() / to / path.filename()).string();
    if (parentName == "etc") return (parent / to / path.filename()).string();
    return file;
}

std::string getLocalConfigFile(const std::string& file) { return getOpposingConfigFile(file, "default", "local"); }

std::string getDefaultConfigFile(const std::string& file) { return getOpposingConfigFile(file, "local", "default"); }

std::string resolveRelativePath(const std::string& baseFile, const std::string& path) {
    const fs::path p(path);
    if (p.has_root_directory()) return path;
    fs::path result = fs::absolute(fs::path(baseFile));
    result.remove_filename();
    result /= p;
    return result.lexically_normal().string();
}

}  // namespace ferrowind::capture::paths
