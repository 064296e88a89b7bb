// The one MIME reader of the mail dissectors (SMTP, POP3, IMAP): fed a message line by line
// (without line ends, dot-stuffing already undone), it reports the message's headers (folded lines
// joined, RFC 2047 encoded words decoded), the text of its body and each attachment (type, name,
// disposition, bytes as sent and decoded from base64 or quoted-printable, both sizes) through the
// attribute ids its protocol gives. Multipart nesting, header lines, body text and the pieces of
// an attachment are bounded; what exceeds a bound is cut and counted.
#pragma once

#include <dpi/protocol.hpp>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace dpi::mime {

// The attribute ids of one protocol; 0: the protocol has no such attribute.
struct Ids {
    int headerRaw, subject, messageId, date, sender, receiver, replyTo, xmailer, userAgent, mimeType,
        contentTransferEncoding, contentBody, attachType, attachFilename, attachDisposition,
        attachTransferEncoding, attachContent, attachContentDecoded, attachSize, attachSizeDecoded, attachEnd;
};

// The Ids of a protocol's attribute enum `A` (dpi/ids/NAME.hpp): the attributes it names, 0 for
// the others.
template <class A>
constexpr Ids idsOf() {
    Ids ids{};
    if constexpr (requires { A::kHeaderRaw; }) ids.headerRaw = A::kHeaderRaw;
    if constexpr (requires { A::kSubject; }) ids.subject = A::kSubject;
    if constexpr (requires { A::kMessageId; }) ids.messageId = A::kMessageId;
    if constexpr (requires { A::kDate; }) ids.date = A::kDate;
    if constexpr (requires { A::kSender; }) ids.sender = A::kSender;
    if constexpr (requires { A::kReceiver; }) ids.receiver = A::kReceiver;
    if constexpr (requires { A::kReplyTo; }) ids.replyTo = A::kReplyTo;
    if constexpr (requires { A::kXmailer; }) ids.xmailer = A::kXmailer;
    if constexpr (requires { A::kUserAgent; }) ids.userAgent = A::kUserAgent;
    if constexpr (requires { A::kMimeType; }) ids.mimeType = A::kMimeType;
    if constexpr (requires { A::kContentTransferEncoding; })
        ids.contentTransferEncoding = A::kContentTransferEncoding;
    if constexpr (requires { A::kContentBody; }) ids.contentBody = A::kContentBody;
    if constexpr (requires { A::kAttachType; })
        ids.attachType = A::kAttachType;
    else if constexpr (requires { A::kAttachMimeType; })
        ids.attachType = A::kAttachMimeType;
    if constexpr (requires { A::kAttachFilename; }) ids.attachFilename = A::kAttachFilename;
    if constexpr (requires { A::kAttachDisposition; }) ids.attachDisposition = A::kAttachDisposition;
    if constexpr (requires { A::kAttachTransferEncoding; })
        ids.attachTransferEncoding = A::kAttachTransferEncoding;
    if constexpr (requires { A::kAttachContent; }) ids.attachContent = A::kAttachContent;
    if constexpr (requires { A::kAttachContentDecoded; }) ids.attachContentDecoded = A::kAttachContentDecoded;
    if constexpr (requires { A::kAttachSize; }) ids.attachSize = A::kAttachSize;
    if constexpr (requires { A::kAttachSizeDecoded; }) ids.attachSizeDecoded = A::kAttachSizeDecoded;
    if constexpr (requires { A::kAttachEnd; }) ids.attachEnd = A::kAttachEnd;
    return ids;
}

// Lenient base64 (RFC 4648): characters outside the alphabet, padding among them, are skipped.
std::string decodeBase64(std::string_view in);

inline constexpr unsigned kMaxDepth = 8;        // multipart levels followed
inline constexpr size_t kMaxHeader = 8192;      // one header, folded lines together
inline constexpr size_t kMaxBodyText = 65536;   // text of the body kept for one part
inline constexpr size_t kChunk = 16384;         // attachment bytes reported per piece
inline constexpr size_t kMaxBoundary = 70 + 4;  // RFC 2046 boundary, with room for "--" and "--"

// Decodes the RFC 2047 encoded words of a header value (their bytes as the charset wrote them);
// blanks between two encoded words go, everything else stays.
std::string decodeWords(std::string_view value);

class Parser {
public:
    explicit Parser(const Ids& ids) : m_ids(ids) {}

    // A new message starts.
    void begin();
    // One line of the message, without its line end.
    void line(const uint8_t* data, size_t size, AttrSink& sink);
    // The message ends: `whole` when every byte of it was seen (its end mark arrived, no gap);
    // an attachment still open is then complete too, otherwise it is reported without its end.
    void end(AttrSink& sink, bool whole);
    // Bytes of the message were lost: the attachment being read is no longer whole.
    void lost() { m_cut = true; }
    bool active() const { return m_active; }

private:
    enum class Body : uint8_t { none, text, attachment, multipart, ignored };
    enum class Coding : uint8_t { plain, base64, quotedPrintable };

    struct Entity {
        std::string type, boundary, encoding, disposition, filename;
    };

    void header(AttrSink& sink);
    void startBody(AttrSink& sink);
    void bodyLine(const uint8_t* data, size_t size, AttrSink& sink);
    bool boundaryLine(const uint8_t* data, size_t size, AttrSink& sink);
    void endEntity(AttrSink& sink, bool complete);
    void decode(const uint8_t* data, size_t size, bool lineEnd);
    void flush(AttrSink& sink);

    const Ids& m_ids;
    bool m_active = false;
    bool m_inHeaders = false;
    bool m_topLevel = true;  // the headers read are the message's own
    unsigned m_depth = 0;    // open multipart levels
    std::string m_boundaries[kMaxDepth];
    std::string m_header;
    bool m_headerCut = false;
    bool m_cut = false;  // the current entity lost bytes
    Entity m_entity;
    Body m_body = Body::none;
    Coding m_coding = Coding::plain;
    bool m_firstLine = true;   // no line end owed before the next body line
    bool m_softBreak = false;  // quoted-printable line ended with "="
    uint32_t m_bits = 0;       // base64 bits not yet a byte
    unsigned m_nbits = 0;
    bool m_padded = false;
    std::string m_raw, m_decoded;
    bool m_keepRaw = true, m_keepDecoded = true;  // an attachment's bytes are reported
    uint64_t m_rawSize = 0, m_decodedSize = 0;
};

}  // namespace dpi::mime
