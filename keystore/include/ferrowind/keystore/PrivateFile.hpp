// Files that hold secrets (key material, the key store, the administration
// token) are trusted only when they are plain files of the agent's own user
// that nobody else can read: a planted link or a file another user controls
// could hand our secrets to them or theirs to us.
#pragma once

#include <sys/stat.h>

#include <string>

namespace ferrowind {

// What is wrong with the file `st` describes (from lstat or fstat of `path`),
// with how to fix it; empty when it may be used. The agent's user or root
// may own it.
std::string privateFileProblem(const std::string& path, const struct stat& st);

// The same for the file at `path`, read with lstat; empty as well when the
// file does not exist.
std::string privateFileProblem(const std::string& path);

}  // namespace ferrowind
