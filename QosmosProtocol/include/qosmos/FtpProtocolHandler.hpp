// FTP: one "ftp.event" per turn of the control connection (a command and its
// replies); the reply lines of a turn become one text, the transfer duration
// microseconds. The password is kept only when a stream asks for it.
#pragma once

#include <qosmos/FlowDirectionProtocolHandler.hpp>

#include <string>

namespace qosmos::handlers {

class FtpTermExtractor : public TermExtractor {
public:
    using TermExtractor::TermExtractor;

    void init(ferrowind::EventPtr event) override;
    bool processEvent(const QosmosAttrInfo* attr, FlowPacketContext& ctx) override;
    void finishEvent(const ferrowind::FlowTerms& flowTerms) override;

    std::string m_reply_content;  // the turn's reply lines, each followed by CRLF
    TermRef m_reply_content_term_ref = 0;

    static inline std::atomic<bool> m_password_wanted{false};
};

class FtpProtocolHandler : public FlowDirectionProtocolHandler<FtpProtocolHandler, 45, FtpTermExtractor> {
public:
    static const _TERM_ATTR_TUPLE* getAttributeMappingTable();
    // The template's switch (by "ftp.event", registration kept when off), and
    // whether a stream wants "ftp.password".
    static void setEventTerms(const ferrowind::Vocabulary& vocabulary, const std::set<TermRef>& wanted);
};

}  // namespace qosmos::handlers
