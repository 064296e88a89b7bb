#include "ferrowind/AtomicFile.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <memory>
#include <random>

namespace ferrowind {

namespace {

std::error_code atomicFileError() { return {errno, std::generic_category()}; }

std::string atomicFileRandomSuffix(std::mt19937_64& gen) {
    static const char ALPHABET[] = "0123456789abcdefghijklmnopqrstuvwxyz";
    std::string out(8, '0');
    for (char& c : out) c = ALPHABET[gen() % (sizeof(ALPHABET) - 1)];
    return out;
}

bool atomicFileWriteAll(int fd, std::string_view content) {
    while (!content.empty()) {
        const ssize_t n = ::write(fd, content.data(), content.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        content.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

}  // namespace

bool replaceFileAtomically(const std::string& file, std::string_view content, std::error_code& ec) {
    namespace fs = std::filesystem;
    ec.clear();
    const fs::path target(file);
    const fs::path dir = target.has_parent_path() ? target.parent_path() : fs::path(".");
    const std::string base = "." + target.filename().string() + ".";

    // On the heap: in the thread's own block it was zeroed at every thread's start.
    static thread_local std::unique_ptr<std::mt19937_64> engine;
    if (!engine) engine = std::make_unique<std::mt19937_64>(std::random_device{}());
    std::mt19937_64& gen = *engine;
    std::string temporary;
    int fd = -1;
    for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
        temporary = (dir / (base + atomicFileRandomSuffix(gen) + ".tmp")).string();
        fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd < 0 && errno != EEXIST) {
            ec = atomicFileError();
            return false;
        }
    }
    if (fd < 0) {
        ec = std::make_error_code(std::errc::file_exists);
        return false;
    }

    // An existing file keeps its mode and owner (a rewrite by root must not
    // take a file away from the user it belongs to).
    bool ok = true;
    struct stat st {};
    if (::lstat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
        ok = ::fchmod(fd, st.st_mode & 07777) == 0;
        if (ok && (st.st_uid != ::geteuid() || st.st_gid != ::getegid()))
            ok = ::fchown(fd, st.st_uid, st.st_gid) == 0;
    }
    ok = ok && atomicFileWriteAll(fd, content);
    ok = ok && ::fsync(fd) == 0;
    if (!ok) ec = atomicFileError();
    if (::close(fd) != 0 && ok) {
        ok = false;
        ec = atomicFileError();
    }
    if (ok && ::rename(temporary.c_str(), file.c_str()) != 0) {
        ok = false;
        ec = atomicFileError();
    }
    if (!ok) {
        ::unlink(temporary.c_str());
        return false;
    }
    // Make the rename itself durable.
    const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
    return true;
}

}  // namespace ferrowind
