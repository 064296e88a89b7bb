// Where the running executable lives.
#pragma once

#include <string>

namespace ferrowind::capture {

// The absolute path of the running executable, read from /proc/self/exe
// (never from argv[0], which may be a bare name found through PATH or a
// symbolic link). Throws ferrowind::Exception("readlink() failed.").
std::string readProgramPath();

}  // namespace ferrowind::capture
