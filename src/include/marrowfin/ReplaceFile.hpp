// Replacing a file whole: the text goes to a fresh temporary file beside it
// (created exclusively under a random name, so a planted link is never
// followed), which takes the old file's owner and mode, then is renamed over
// the target.
#pragma once

#include <string>

namespace ferrowind::capture {

// False (the target unchanged, no temporary file left) when any step fails.
// A new file gets `newMode`.
bool replaceFileWhole(const std::string& target, const std::string& text, unsigned newMode = 0644);

}  // namespace ferrowind::capture
