// Crash-safe replacement of a whole file, shared by everything that rewrites
// configuration or state files.
#pragma once

#include <string>
#include <string_view>
#include <system_error>

namespace ferrowind {

// Replaces `file` with `content` so that a reader sees either the old file or
// the new one, never a part:
//  - the content goes to a hidden temporary file (".NAME.XXXXXXXX.tmp") in the
//    same directory, created exclusively (O_EXCL|O_NOFOLLOW), so a planted
//    file or symbolic link is never written through;
//  - an existing regular file's permission bits and owner are kept (a link
//    at `file` is replaced, never followed), a new file gets 0666 less the
//    umask;
//  - the temporary file is flushed to disk, renamed over `file`, and the
//    directory is flushed so the rename itself survives a crash.
// On failure the old file is untouched, the temporary file is removed, and
// `ec` holds the cause. The directory must exist.
bool replaceFileAtomically(const std::string& file, std::string_view content, std::error_code& ec);

// As above; failure is reported only by the result.
inline bool replaceFileAtomically(const std::string& file, std::string_view content) {
    std::error_code ec;
    return replaceFileAtomically(file, content, ec);
}

}  // namespace ferrowind
