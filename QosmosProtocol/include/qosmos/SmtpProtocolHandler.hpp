// SMTP: one "smtp.event" per turn of the mail conversation. Attachments are
// gathered from the engine's pieces into their bytes as sent and decoded, with
// digests when asked and as extracted files; the extractor also notes a
// STARTTLS upgrade for the DPI plugin.
#pragma once

#include <qosmos/ExtractedFile.hpp>
#include <qosmos/FlowDirectionProtocolHandler.hpp>

#include <atomic>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

struct evp_md_ctx_st;

namespace qosmos::handlers {

// A raw mail header line (attribute 805) of the mail handlers: "Content-Type" and "MIME-Version"
// (any case) set their term to the text after the first colon, up to a second one, blank kept.
// True when a term was set.
bool setMailHeaderLine(ferrowind::EventPtr& event, const QosmosAttrInfo* attr, TermRef contentType,
                       TermRef mimeVersion);

class SmtpTermExtractor : public TermExtractor {
public:
    using TermExtractor::TermExtractor;
    ~SmtpTermExtractor() override;
    SmtpTermExtractor(const SmtpTermExtractor&) = delete;
    SmtpTermExtractor& operator=(const SmtpTermExtractor&) = delete;

    bool processEvent(const QosmosAttrInfo* attr, FlowPacketContext& ctx) override;
    void finishEvent(const ferrowind::FlowTerms& flowTerms) override;

    // Appends the attachment file being collected to the list when it was wholly seen.
    void completeCurrentFile();

    static inline const std::string STARTTLS_COMMAND = "STARTTLS";
    static inline std::atomic<bool> m_do_incr_md5_hash_of_attach_content{false};
    static inline std::atomic<bool> m_do_incr_sha512_hash_of_attach_content{false};
    static inline std::atomic<bool> m_do_incr_md5_hash_of_attach_content_decoded{false};
    static inline std::atomic<bool> m_do_incr_sha512_hash_of_attach_content_decoded{false};
    // Passwords reach events only when a stream asks for them.
    static inline std::atomic<bool> m_report_password{false};
    static inline std::atomic<TermRef> m_content_type_term_ref{0}, m_mime_version_term_ref{0};
    static inline std::atomic<TermRef> m_attach_content_term_ref{0}, m_attach_content_decoded_term_ref{0};
    static inline std::atomic<TermRef> m_attach_content_md5_hash_term_ref{0},
        m_attach_content_sha512_hash_term_ref{0};
    static inline std::atomic<TermRef> m_attach_content_decoded_md5_hash_term_ref{0},
        m_attach_content_decoded_sha512_hash_term_ref{0};

    std::string m_attach_content;
    std::string m_attach_content_decoded;
    evp_md_ctx_st* m_attach_md5 = nullptr;
    evp_md_ctx_st* m_attach_sha512 = nullptr;
    evp_md_ctx_st* m_attach_decoded_md5 = nullptr;
    evp_md_ctx_st* m_attach_decoded_sha512 = nullptr;
    std::vector<FileInfo> m_files;
    FileInfo m_current_file;
    std::uint64_t m_files_size = 0;

private:
    void appendBounded(std::string& to, const QosmosAttrInfo* attr);
    void endAttachment();
    void releaseDigests();
};

class SmtpProtocolHandler : public FlowDirectionProtocolHandler<SmtpProtocolHandler, 186, SmtpTermExtractor> {
public:
    using Family = FlowDirectionProtocolHandler<SmtpProtocolHandler, 186, SmtpTermExtractor>;

    bool finishAllEvents(EventContainer& events, const FlowPacketContext& ctx,
                         const FlowTerms& flowTerms) override;

    static const _TERM_ATTR_TUPLE* getAttributeMappingTable();
    static void setVocabulary(const ferrowind::Vocabulary& vocabulary);
    static void setEventTerms(const ferrowind::Vocabulary& vocabulary, const std::set<TermRef>& usedTerms);
    static void setEventValueFileExtraction(ferrowind::EventPtr& event, std::vector<FileInfo>& files);
};

}  // namespace qosmos::handlers
