// Files collected from traffic (HTTP bodies, mail attachments) while a transaction runs, and the
// one value per file that an event carries out: the MD5 of the content as text, then the content.
#pragma once

#include <ferrowind/Event.hpp>
#include <ferrowind/Vocabulary.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace qosmos::handlers {

struct FileInfo {
    bool fromRequest = false;  // client to server
    bool multipart = false;    // HTTP: the bytes reach the file only through body parts
    std::string auxText;
    std::string mimeType;
    std::string name;  // the file name while collecting; the content's digest once handed out
    std::string content;

    void clear() {
        fromRequest = multipart = false;
        auxText.clear();
        mimeType.clear();
        name.clear();
        content.clear();
    }
};

// Lower-case hex of the MD5 of the bytes (32 characters).
std::string md5HexOf(const std::string& bytes);

// Adds one value per file with content to the request or the response term: a little-endian
// 16-bit digest length, the digest text, a little-endian 32-bit content length, the content.
// Each file's name becomes its digest. A content of 4 GiB or more cannot be described by the
// length field and is left out.
void setEventFileExtractionValue(ferrowind::EventPtr& event, std::vector<FileInfo>& files,
                                 ferrowind::Vocabulary::TermRef requestTerm,
                                 ferrowind::Vocabulary::TermRef responseTerm);

}  // namespace qosmos::handlers
