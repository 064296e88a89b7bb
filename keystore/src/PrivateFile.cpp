#include <ferrowind/keystore/PrivateFile.hpp>

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace ferrowind {

std::string privateFileProblem(const std::string& path, const struct stat& st) {
    if (S_ISLNK(st.st_mode))
        return path + " is a symbolic link; replace it with the file itself (a link may point anywhere).";
    if (!S_ISREG(st.st_mode)) return path + " is not a regular file; move it away.";
    const uid_t me = ::geteuid();
    if (st.st_uid != me && st.st_uid != 0)
        return path + " is owned by user id " + std::to_string(st.st_uid) + ", not by the agent's user (id " +
               std::to_string(me) + "); check who put it there, then fix it with: chown " +
               std::to_string(me) + " " + path;
    if ((st.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
        return path + " can be read or written by group or others (mode " + mode +
               "); fix it with: chmod 600 " + path;
    }
    return {};
}

std::string privateFileProblem(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) return {};
        return path + ": " + std::strerror(errno);
    }
    return privateFileProblem(path, st);
}

}  // namespace ferrowind
