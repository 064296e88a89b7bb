// POP3: one "pop3.event" per turn (a command and its reply; the greeting is a
// turn of its own), every attribute mapped to an email. term but the raw
// header lines, of which Content-Type and MIME-Version are kept. An accepted STLS
// hands the flow to SSL/TLS decoding, as SMTP's STARTTLS does.
#pragma once

#include <qosmos/FlowDirectionProtocolHandler.hpp>

#include <atomic>
#include <string>

namespace qosmos::handlers {

class Pop3TermExtractor : public TermExtractor {
public:
    using TermExtractor::TermExtractor;

    bool processEvent(const QosmosAttrInfo* attr, FlowPacketContext& ctx) override;

    static inline const std::string STLS_COMMAND = "STLS";  // starts the TLS upgrade
    static inline std::atomic<TermRef> m_content_type_term_ref{0}, m_mime_version_term_ref{0};
    // Passwords reach events only when a stream asks for them.
    static inline std::atomic<bool> m_report_password{false};
};

class Pop3ProtocolHandler : public FlowDirectionProtocolHandler<Pop3ProtocolHandler, 147, Pop3TermExtractor> {
public:
    using Family = FlowDirectionProtocolHandler<Pop3ProtocolHandler, 147, Pop3TermExtractor>;

    static const _TERM_ATTR_TUPLE* getAttributeMappingTable();
    static void setVocabulary(const ferrowind::Vocabulary& vocabulary);
    static void setOwnSwitches(const ferrowind::Vocabulary& vocabulary, const std::set<TermRef>& usedTerms);
};

}  // namespace qosmos::handlers
