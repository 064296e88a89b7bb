#include <qosmos/FtpProtocolHandler.hpp>
#include <qosmos/QosmosProtocol.hpp>

#include <dpi/ids/ftp.hpp>

#include <cstring>

namespace qosmos::handlers {

namespace ftp_handler_detail {

using namespace dpi::ids::ftp;

constexpr _TERM_ATTR_TUPLE kTerms[] = {
    {0, kContentType, "ftp.content-type"},
    {0, kDataPort, "ftp.data-port"},
    {0, kFilename, "ftp.filename"},
    {0, kFilesize, "ftp.filesize"},
    {0, kGreetingMessage, "ftp.greeting-message"},
    {0, kInherentParent, "ftp.inherent-parent"},
    {0, kLoadway, "ftp.loadway"},
    {0, kLogin, "ftp.login"},
    {0, kMethod, "ftp.method"},
    {0, kMethodParameter, "ftp.method-parameter"},
    {0, kOffset, "ftp.offset"},
    {0, kPassword, "ftp.password"},
    {0, kReplyCode, "ftp.reply-code"},
    {0, kReplyContent, "ftp.reply-content"},
    {0, kTransferDuration, "ftp.transfer-duration"},
    {0, 617, "ftp.event"},
    {0, 0, nullptr},
};

}  // namespace ftp_handler_detail

void FtpTermExtractor::init(ferrowind::EventPtr event) {
    TermExtractor::init(std::move(event));
    m_reply_content.clear();
    m_reply_content_term_ref = 0;
}

bool FtpTermExtractor::processEvent(const QosmosAttrInfo* attr, FlowPacketContext& ctx) {
    using namespace dpi::ids::ftp;
    static const std::string CARRIAGE_RETURN_LINE_FEED = "\r\n";
    const std::size_t n = attr->value && attr->valueLen > 0 ? static_cast<std::size_t>(attr->valueLen) : 0;
    switch (attr->attrId) {
        case kTransferDuration:
            return insertSpanMicros(attr);
        case kReplyContent: {
            const unsigned max = QosmosProtocol::m_max_field_size.load(std::memory_order_relaxed);
            if (max && m_reply_content.size() + 2 + n > max) return true;  // dropped: too long
            m_reply_content_term_ref = termOf(attr);
            if (m_reply_content.empty()) ++m_attr_count;
            m_reply_content.append(attr->value ? attr->value : "", n);
            m_reply_content += CARRIAGE_RETURN_LINE_FEED;
            return true;
        }
        case kPassword:
            // A credential: only for streams that ask for it.
            if (!m_password_wanted.load(std::memory_order_relaxed)) return false;
            break;
        default:
            break;
    }
    return TermExtractor::processEvent(attr, ctx);
}

void FtpTermExtractor::finishEvent(const ferrowind::FlowTerms& flowTerms) {
    if (!m_reply_content.empty() && m_reply_content_term_ref) {
        if (!m_event) return;
        m_event->setString(m_reply_content_term_ref, m_reply_content);
        m_reply_content.clear();
    }
    TermExtractor::finishEvent(flowTerms);
}

const _TERM_ATTR_TUPLE* FtpProtocolHandler::getAttributeMappingTable() { return ftp_handler_detail::kTerms; }

void FtpProtocolHandler::setEventTerms(const ferrowind::Vocabulary& vocabulary,
                                       const std::set<TermRef>& wanted) {
    switchClass(wanted.count(m_term_map.m_event_term_ref) != 0, HandlerSwitching::onOnly);
    const TermRef password = vocabulary.findTerm("ftp.password");
    FtpTermExtractor::m_password_wanted = password && wanted.count(password) != 0;
}

}  // namespace qosmos::handlers
