#include "XmlText.hpp"

#include <boost/filesystem.hpp>
#include <boost/system/error_code.hpp>

#include <libxml/xmlsave.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>

namespace ferrowind::detail {

bool saveXmlDocument(const std::string& file, xmlDoc* doc, const char* encoding) {
    if (doc == nullptr) return false;
    namespace fs = boost::filesystem;
    const fs::path target(file);
    const fs::path dir = target.has_parent_path() ? target.parent_path() : fs::current_path();

    // A hidden name: directory scans that skip dot files never pick up a
    // leftover of an interrupted write.
    std::string tmp;
    int fd = -1;
    for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
        tmp = (dir / fs::unique_path("." + target.filename().string() + ".%%%%%%%%.tmp")).string();
        fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0 && errno != EEXIST) return false;
    }
    if (fd < 0) return false;

    struct stat st {};
    // The new file keeps the old one's owner and mode.
    if (::stat(file.c_str(), &st) == 0) {
        ::fchmod(fd, st.st_mode & 07777);
        if (st.st_uid != ::geteuid() || st.st_gid != ::getegid()) {
            if (::fchown(fd, st.st_uid, st.st_gid) != 0) {
                ::close(fd);
                ::unlink(tmp.c_str());
                return false;
            }
        }
    }

    bool ok = xmlSaveFormatFileEnc(tmp.c_str(), doc, encoding, 1) != -1;
    ok = ok && ::fsync(fd) == 0;
    ok = (::close(fd) == 0) && ok;
    ok = ok && ::rename(tmp.c_str(), file.c_str()) == 0;
    if (!ok) {
        ::unlink(tmp.c_str());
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

}  // namespace ferrowind::detail
