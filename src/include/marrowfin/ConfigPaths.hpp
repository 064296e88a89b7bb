// Default and local copies of configuration files, and relative path
// resolution, as the configuration documents use them.
#pragma once

#include <string>

namespace ferrowind::capture::paths {

// A file in a "default" directory has its local copy in the sibling "local"
// directory (and the reverse); a file directly in "etc" has both copies inside
// "etc". Any other file is its own copy.
std::string getOpposingConfigFile(const std::string& file, const std::string& from, const std::string& to);
std::string getLocalConfigFile(const std::string& file);
std::string getDefaultConfigFile(const std::string& file);

// `path` itself when absolute; otherwise `path` taken relative to the
// directory that holds `baseFile` (made absolute), lexically normalised.
std::string resolveRelativePath(const std::string& baseFile, const std::string& path);

}  // namespace ferrowind::capture::paths
