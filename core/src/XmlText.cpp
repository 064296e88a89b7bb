#include "XmlText.hpp"

#include <boost/filesystem.hpp>
#include <boost/system/error_code.hpp>

#include <libxml/xmlsave.h>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ferrowind::detail {

namespace {

constexpr const char* REPLACEMENT_CHARACTER = "\xEF\xBF\xBD";

// Length of the well-formed UTF-8 sequence that starts at text[pos], or 0.
std::size_t utf8SequenceLength(std::string_view text, std::size_t pos) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(pos);
    std::size_t len = 0;
    unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    if (lead < 0x80) return 1;
    if (lead >= 0xC2 && lead <= 0xDF) {
        len = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        len = 3;
        if (lead == 0xE0) lo = 0xA0;         // no overlong forms
        if (lead == 0xED) hi = 0x9F;         // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        len = 4;
        if (lead == 0xF0) lo = 0x90;         // no overlong forms
        if (lead == 0xF4) hi = 0x8F;         // nothing above U+10FFFF
    } else {
        return 0;
    }
    if (pos + len > text.size()) return 0;
    if (byte(pos + 1) < lo || byte(pos + 1) > hi) return 0;
    for (std::size_t i = 2; i < len; ++i) {
        if (byte(pos + i) < 0x80 || byte(pos + i) > 0xBF) return 0;
    }
    return len;
}

}  // namespace

std::string xmlEncode(std::string_view text) {
    std::string out;
    out.reserve(text.size() + text.size() / 8);
    std::size_t pos = 0;
    while (pos < text.size()) {
        const char c = text[pos];
        switch (c) {
            case '&': out += "&amp;"; ++pos; continue;
            case '<': out += "&lt;"; ++pos; continue;
            case '>': out += "&gt;"; ++pos; continue;
            case '"': out += "&quot;"; ++pos; continue;
            case '\'': out += "&apos;"; ++pos; continue;
            case '\t': case '\n': case '\r': out += c; ++pos; continue;
            default: break;
        }
        if (static_cast<unsigned char>(c) < 0x20) {
            out += REPLACEMENT_CHARACTER;
            ++pos;
            continue;
        }
        const std::size_t len = utf8SequenceLength(text, pos);
        if (len == 0) {
            out += REPLACEMENT_CHARACTER;
            ++pos;
        } else {
            out.append(text.substr(pos, len));
            pos += len;
        }
    }
    return out;
}

bool saveXmlDocument(const std::string& file, xmlDoc* doc, const char* encoding) {
    if (doc == nullptr) return false;
    namespace fs = boost::filesystem;
    const fs::path target(file);
    fs::path dir = target.parent_path();
    if (dir.empty()) dir = ".";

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
    if (::stat(file.c_str(), &st) == 0) ::fchmod(fd, st.st_mode & 07777);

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
