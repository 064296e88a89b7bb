#include <qosmos/QosmosDpiManager.hpp>
#include <qosmos/QosmosProtocol.hpp>
#include <qosmos/SmtpProtocolHandler.hpp>

#include <dpi/ids/smtp.hpp>

#include <boost/algorithm/string/predicate.hpp>

#include <openssl/evp.h>

#include <cstring>

namespace qosmos::handlers {

namespace smtp_handler_detail {

using namespace dpi::ids::smtp;

constexpr _TERM_ATTR_TUPLE kTerms[] = {
    {0, kAttachContent, "email.attach-content"},
    {0, kAttachContentDecoded, "email.attach-content-decoded"},
    {0, kAttachDisposition, "email.attach-disposition"},
    {0, kAttachFilename, "email.attach-filename"},
    {0, kAttachSize, "email.attach-size"},
    {0, kAttachSizeDecoded, "email.attach-size-decoded"},
    {0, kAttachTransferEncoding, "email.attach-transfer-encoding"},
    {0, kAttachType, "email.attach-type"},
    {0, kContent, "email.content"},
    {0, kContentBody, "email.content-body"},
    {0, kContentTransferEncoding, "email.content-transfer-encoding"},
    {0, kDate, "email.date"},
    {0, kFileType, "email.file-type"},
    {0, kGreetingMessage, "email.greeting-message"},
    {0, kHeaderRaw, "email.header-raw"},
    {0, kLogin, "email.login"},
    {0, kMethod, "email.method"},
    {0, kMimeType, "email.mime-type"},
    {0, kMessageId, "email.message-id"},
    {0, kPassword, "email.password"},
    {0, kReceivedByIp, "email.received-by-ip"},
    {0, kReceivedByName, "email.received-by-name"},
    {0, kReceivedDate, "email.received-date"},
    {0, kReceivedFromIp, "email.received-from-ip"},
    {0, kReceivedFromName, "email.received-from-name"},
    {0, kReceivedServerAgent, "email.received-server-agent"},
    {0, kReceivedWith, "email.received-with"},
    {0, kReceiver, "email.receiver"},
    {0, kReceiverAlias, "email.receiver-alias"},
    {0, kReceiverEmail, "email.receiver-email"},
    {0, kReceiverType, "email.receiver-type"},
    {0, kReceiverDomain, "smtp.receiver-domain"},
    {0, kReplyTo, "email.reply-to"},
    {0, kSender, "email.sender"},
    {0, kSenderAlias, "email.sender-alias"},
    {0, kSenderEmail, "email.sender-email"},
    {0, kSenderDomain, "smtp.sender-domain"},
    {0, kServerResponse, "email.server-response"},
    {0, kSubject, "email.subject"},
    {0, kUserAgent, "email.user-agent"},
    {0, kDuration, "smtp.duration"},
    {0, kXmailer, "email.xmailer"},
    {0, kReceiverRcptTo, "smtp.receiver-rcpt-to"},
    {0, kResponseCode, "smtp.response-code"},
    {0, kSenderMailFrom, "smtp.sender-mail-from"},
    {0, kSenderServer, "smtp.sender-server"},
    {0, kServerAgent, "smtp.server-agent"},
    {0, kStartTime, "smtp.start-time"},
    {0, kStopTime, "smtp.stop-time"},
    {0, 617, "smtp.event"},
    {0, 0, nullptr},
};
static_assert(sizeof kTerms / sizeof kTerms[0] == 51);

void feedDigest(evp_md_ctx_st*& ctx, const EVP_MD* md, const char* bytes, std::size_t n) {
    if (!ctx) {
        ctx = EVP_MD_CTX_new();
        if (ctx && EVP_DigestInit_ex(ctx, md, nullptr) != 1) {
            EVP_MD_CTX_free(ctx);
            ctx = nullptr;
        }
    }
    if (ctx && n) EVP_DigestUpdate(ctx, bytes, n);
}

// Lower-case hex of the finished digest; the context is released.
std::string finishDigest(evp_md_ctx_st*& ctx) {
    unsigned char d[EVP_MAX_MD_SIZE];
    unsigned n = 0;
    std::string hex;
    if (EVP_DigestFinal_ex(ctx, d, &n) == 1) {
        static const char digits[] = "0123456789abcdef";
        for (unsigned i = 0; i < n; ++i) {
            hex += digits[d[i] >> 4];
            hex += digits[d[i] & 15];
        }
    }
    EVP_MD_CTX_free(ctx);
    ctx = nullptr;
    return hex;
}

void freeDigest(evp_md_ctx_st*& ctx) {
    EVP_MD_CTX_free(ctx);
    ctx = nullptr;
}

}  // namespace smtp_handler_detail

using namespace smtp_handler_detail;

SmtpTermExtractor::~SmtpTermExtractor() { releaseDigests(); }

void SmtpTermExtractor::releaseDigests() {
    for (evp_md_ctx_st** ctx :
         {&m_attach_md5, &m_attach_sha512, &m_attach_decoded_md5, &m_attach_decoded_sha512})
        freeDigest(*ctx);
}

void SmtpTermExtractor::appendBounded(std::string& to, const QosmosAttrInfo* attr) {
    const std::size_t n = attr->valueLen > 0 ? static_cast<std::size_t>(attr->valueLen) : 0;
    const std::size_t limit = QosmosProtocol::m_max_field_size.load(std::memory_order_relaxed);
    if (!n || (limit && to.size() + n > limit)) return;
    if (to.empty()) ++m_attr_count;
    to.append(attr->value, n);
}

void SmtpTermExtractor::completeCurrentFile() {
    if (!m_current_file.content.empty()) m_files.push_back(m_current_file);
    m_current_file.clear();
}

// The engine closes an attachment only once it was wholly seen: only then do its digests and file
// describe it.
void SmtpTermExtractor::endAttachment() {
    struct Body {
        std::string& bytes;
        evp_md_ctx_st*& md5;
        evp_md_ctx_st*& sha512;
        TermRef content, md5Term, sha512Term;
    } bodies[] = {
        {m_attach_content, m_attach_md5, m_attach_sha512, m_attach_content_term_ref.load(),
         m_attach_content_md5_hash_term_ref.load(), m_attach_content_sha512_hash_term_ref.load()},
        {m_attach_content_decoded, m_attach_decoded_md5, m_attach_decoded_sha512,
         m_attach_content_decoded_term_ref.load(), m_attach_content_decoded_md5_hash_term_ref.load(),
         m_attach_content_decoded_sha512_hash_term_ref.load()}};
    for (Body& b : bodies) {
        if (!b.bytes.empty() && m_event) {
            m_event->insert(b.content, ferrowind::Blob::BlobParams(m_event->getAllocator(), b.bytes.data(),
                                                                   b.bytes.size()));
            if (b.md5) m_event->setString(b.md5Term, finishDigest(b.md5));
            if (b.sha512) m_event->setString(b.sha512Term, finishDigest(b.sha512));
        }
        b.bytes.clear();
        freeDigest(b.md5);
        freeDigest(b.sha512);
    }
    completeCurrentFile();
}

bool setMailHeaderLine(ferrowind::EventPtr& event, const QosmosAttrInfo* attr, TermRef contentType,
                       TermRef mimeVersion) {
    const std::string line = makeAttrString(attr->value, attr->valueLen > 0 ? attr->valueLen : 0);
    std::vector<std::string> tokens;
    std::size_t at = 0;
    while (at <= line.size() && tokens.size() < 2) {
        std::size_t colon = line.find(':', at);
        std::string token = line.substr(at, colon == std::string::npos ? std::string::npos : colon - at);
        if (!token.empty()) tokens.push_back(token);
        if (colon == std::string::npos) break;
        at = colon + 1;
    }
    if (tokens.size() < 2 || !event) return false;
    TermRef term = 0;
    if (boost::algorithm::iequals(tokens[0], "Content-Type"))
        term = contentType;
    else if (boost::algorithm::iequals(tokens[0], "MIME-Version"))
        term = mimeVersion;
    if (!term) return false;
    event->setString(term, tokens[1]);
    return true;
}

bool SmtpTermExtractor::processEvent(const QosmosAttrInfo* attr, FlowPacketContext& ctx) {
    const std::size_t n = attr->valueLen > 0 ? static_cast<std::size_t>(attr->valueLen) : 0;
    switch (attr->attrId) {
        case kDuration: {
            if (!attr->value || n < 16 || !m_event) return true;
            auto it = m_attr_terms.find({attr->protoId, kDuration});
            if (it == m_attr_terms.end()) return true;
            std::int32_t seconds = 0;
            std::int64_t micros = 0;
            std::memcpy(&seconds, attr->value, 4);
            std::memcpy(&micros, attr->value + 8, 8);
            const auto span =
                static_cast<std::uint64_t>(static_cast<std::int64_t>(seconds) * 1000000 + micros);
            m_event->insert(it->second, static_cast<unsigned>(span));
            ++m_attr_count;
            return true;
        }
        case kResponseCode:
            if (ctx.startTlsState == StartTlsState::commandSeen && attr->value && n >= 4) {
                std::uint32_t code = 0;
                std::memcpy(&code, attr->value, 4);
                ctx.startTlsState = code == 220 ? StartTlsState::accepted : StartTlsState::refused;
            }
            return TermExtractor::processEvent(attr, ctx);
        case kAttachEnd:
            endAttachment();
            return true;
        case kAttachContent:
            appendBounded(m_attach_content, attr);
            if (m_do_incr_md5_hash_of_attach_content.load(std::memory_order_relaxed))
                feedDigest(m_attach_md5, EVP_md5(), attr->value, n);
            if (m_do_incr_sha512_hash_of_attach_content.load(std::memory_order_relaxed))
                feedDigest(m_attach_sha512, EVP_sha512(), attr->value, n);
            return true;
        case kAttachFilename:
            if (QosmosProtocol::m_extract_smtp_attachments.load(std::memory_order_relaxed))
                m_current_file.name = getAttrValueAsString(*attr);
            return TermExtractor::processEvent(attr, ctx);
        case kMethod:
            if (n == STARTTLS_COMMAND.size() && attr->value &&
                boost::algorithm::iequals(std::string(attr->value, n), STARTTLS_COMMAND))
                ctx.startTlsState = StartTlsState::commandSeen;
            return TermExtractor::processEvent(attr, ctx);
        case kAttachContentDecoded:
            appendBounded(m_attach_content_decoded, attr);
            if (m_do_incr_md5_hash_of_attach_content_decoded.load(std::memory_order_relaxed))
                feedDigest(m_attach_decoded_md5, EVP_md5(), attr->value, n);
            if (m_do_incr_sha512_hash_of_attach_content_decoded.load(std::memory_order_relaxed))
                feedDigest(m_attach_decoded_sha512, EVP_sha512(), attr->value, n);
            if (QosmosProtocol::m_extract_smtp_attachments.load(std::memory_order_relaxed) && n) {
                const std::uint64_t limit =
                    QosmosProtocol::m_max_files_sizes_to_extract.load(std::memory_order_relaxed);
                if (!limit || m_files_size + n <= limit) {
                    m_current_file.fromRequest = true;
                    m_current_file.content.append(attr->value, n);
                    m_files_size += n;
                }
            }
            return true;
        case kHeaderRaw:
            if (!setMailHeaderLine(m_event, attr, m_content_type_term_ref.load(),
                                   m_mime_version_term_ref.load()))
                return false;
            ++m_attr_count;
            return true;
        case kPassword:
            if (!m_report_password.load(std::memory_order_relaxed)) return true;
            return TermExtractor::processEvent(attr, ctx);
        default:
            return TermExtractor::processEvent(attr, ctx);
    }
}

// An attachment still open when the turn ends was not wholly seen (the message was cut): its bytes
// go out, but no digest and no file describes it.
void SmtpTermExtractor::finishEvent(const ferrowind::FlowTerms& flowTerms) {
    for (auto [bytes, term] :
         {std::pair<std::string*, TermRef>{&m_attach_content, m_attach_content_term_ref.load()},
          {&m_attach_content_decoded, m_attach_content_decoded_term_ref.load()}}) {
        if (!bytes->empty() && m_event)
            m_event->insert(
                term, ferrowind::Blob::BlobParams(m_event->getAllocator(), bytes->data(), bytes->size()));
        bytes->clear();
    }
    releaseDigests();
    m_current_file.clear();
    if (m_event && m_metrics.m_valid) m_metrics.addFlowFields(*m_event, flowTerms);
}

const _TERM_ATTR_TUPLE* SmtpProtocolHandler::getAttributeMappingTable() { return kTerms; }

void SmtpProtocolHandler::setVocabulary(const ferrowind::Vocabulary& vocabulary) {
    Family::setVocabulary(vocabulary);
    using X = SmtpTermExtractor;
    X::m_content_type_term_ref = findTerm(vocabulary, "email.content-type");
    X::m_mime_version_term_ref = findTerm(vocabulary, "email.mime-version");
    X::m_attach_content_term_ref = findTerm(vocabulary, "email.attach-content");
    X::m_attach_content_decoded_term_ref = findTerm(vocabulary, "email.attach-content-decoded");
    X::m_attach_content_md5_hash_term_ref = findTerm(vocabulary, "email.attach-content-md5-hash");
    X::m_attach_content_sha512_hash_term_ref = findTerm(vocabulary, "email.attach-content-sha512-hash");
    X::m_attach_content_decoded_md5_hash_term_ref =
        findTerm(vocabulary, "email.attach-content-decoded-md5-hash");
    X::m_attach_content_decoded_sha512_hash_term_ref =
        findTerm(vocabulary, "email.attach-content-decoded-sha512-hash");
}

void SmtpProtocolHandler::setEventTerms(const ferrowind::Vocabulary& vocabulary,
                                        const std::set<TermRef>& usedTerms) {
    const auto used = [&](const char* name) { return usedTerms.count(findTerm(vocabulary, name)) != 0; };
    const bool on = used("smtp.event");
    m_is_enabled.store(on);
    // Registered once enabled and kept: a flow-direction protocol's turns need every attribute. The
    // attachment end goes with them: once this marks the class registered, the engine-start pass
    // no longer adds it, and without it no attachment would be complete.
    if (on && QosmosDpiManager::running() && !m_hooks_registered.load()) {
        m_term_map.setProtocolAttributeHooks();
        QosmosDpiManager::regAttrInternal(186, kAttachEnd, true);
        m_hooks_registered.store(true);
    }
    using X = SmtpTermExtractor;
    X::m_do_incr_md5_hash_of_attach_content.store(used("email.attach-content-md5-hash"));
    X::m_do_incr_md5_hash_of_attach_content_decoded.store(used("email.attach-content-decoded-md5-hash"));
    X::m_do_incr_sha512_hash_of_attach_content.store(used("email.attach-content-sha512-hash"));
    X::m_do_incr_sha512_hash_of_attach_content_decoded.store(
        used("email.attach-content-decoded-sha512-hash"));
    X::m_report_password.store(used("email.password"));
}

void SmtpProtocolHandler::setEventValueFileExtraction(ferrowind::EventPtr& event,
                                                      std::vector<FileInfo>& files) {
    if (files.empty() || !event) return;
    setEventFileExtractionValue(
        event, files, QosmosProtocol::m_flow_req_extracted_file_term_ref.load(std::memory_order_relaxed),
        QosmosProtocol::m_flow_resp_extracted_file_term_ref.load(std::memory_order_relaxed));
}

bool SmtpProtocolHandler::finishAllEvents(EventContainer& events, const FlowPacketContext& ctx,
                                          const FlowTerms& flowTerms) {
    SmtpTermExtractor& x = m_extractor;
    if (x.m_event && x.m_attr_count) {
        // Only files closed by the engine are complete; a file still open is dropped in finishEvent.
        setEventValueFileExtraction(x.m_event, x.m_files);
        x.m_files.clear();
    }
    return Family::finishAllEvents(events, ctx, flowTerms);
}

}  // namespace qosmos::handlers
