#include <qosmos/ExtractedFile.hpp>

#include <openssl/evp.h>

#include <limits>

namespace qosmos::handlers {

std::string md5HexOf(const std::string& bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), digest, &n, EVP_md5(), nullptr) != 1) return std::string();
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(2 * n);
    for (unsigned i = 0; i < n; ++i) {
        out += digits[digest[i] >> 4];
        out += digits[digest[i] & 15];
    }
    return out;
}

void setEventFileExtractionValue(ferrowind::EventPtr& event, std::vector<FileInfo>& files,
                                 ferrowind::Vocabulary::TermRef requestTerm,
                                 ferrowind::Vocabulary::TermRef responseTerm) {
    if (!event) return;
    for (FileInfo& file : files) {
        if (file.content.empty() || file.content.size() > std::numeric_limits<std::uint32_t>::max()) continue;
        file.name = md5HexOf(file.content);
        const auto d = static_cast<std::uint16_t>(file.name.size());
        const auto c = static_cast<std::uint32_t>(file.content.size());
        std::string value;
        value.reserve(6 + d + file.content.size());
        value += static_cast<char>(d & 0xff);
        value += static_cast<char>(d >> 8);
        value += file.name;
        for (int shift = 0; shift < 32; shift += 8) value += static_cast<char>((c >> shift) & 0xff);
        value += file.content;
        const ferrowind::Blob::BlobParams params(event->getAllocator(), value.data(), value.size());
        event->insert(file.fromRequest ? requestTerm : responseTerm, params);
    }
}

}  // namespace qosmos::handlers
