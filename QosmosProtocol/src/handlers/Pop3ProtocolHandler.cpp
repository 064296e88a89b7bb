#include <qosmos/Pop3ProtocolHandler.hpp>
#include <qosmos/SmtpProtocolHandler.hpp>

#include <dpi/ids/pop3.hpp>

#include <boost/algorithm/string/predicate.hpp>

#include <string_view>

namespace qosmos::handlers {

namespace pop3_handler_detail {

using namespace dpi::ids::pop3;

constexpr _TERM_ATTR_TUPLE kTerms[] = {
    {0, kAttachContent, "email.attach-content"},
    {0, kAttachContentDecoded, "email.attach-content-decoded"},
    {0, kAttachDisposition, "email.attach-disposition"},
    {0, kAttachFilename, "email.attach-filename"},
    {0, kAttachTransferEncoding, "email.attach-transfer-encoding"},
    {0, kAttachType, "email.attach-type"},
    {0, kContent, "email.content"},
    {0, kContentBody, "email.content-body"},
    {0, kContentTransferEncoding, "email.content-transfer-encoding"},
    {0, kDate, "email.date"},
    {0, kFileType, "email.file-type"},
    {0, kHeaderRaw, "email.header-raw"},
    {0, kGreetingMessage, "email.greeting-message"},
    {0, kLogin, "email.login"},
    {0, kLoginServer, "email.login-server"},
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
    {0, kReplyTo, "email.reply-to"},
    {0, kSender, "email.sender"},
    {0, kSenderAlias, "email.sender-alias"},
    {0, kSenderEmail, "email.sender-email"},
    {0, kServerResponse, "email.server-response"},
    {0, kSubject, "email.subject"},
    {0, kUserAgent, "email.user-agent"},
    {0, kXmailer, "email.xmailer"},
    {0, 617, "pop3.event"},
    {0, 0, nullptr},
};
static_assert(sizeof kTerms / sizeof kTerms[0] == 40);

}  // namespace pop3_handler_detail

bool Pop3TermExtractor::processEvent(const QosmosAttrInfo* attr, FlowPacketContext& ctx) {
    // STLS and its reply: an accepted upgrade hands the flow back to SSL/TLS detection, as SMTP's.
    const std::string_view value(
        attr->value ? attr->value : "",
        attr->value && attr->valueLen > 0 ? static_cast<std::size_t>(attr->valueLen) : 0);
    if (attr->attrId == dpi::ids::pop3::kMethod && boost::algorithm::iequals(value, STLS_COMMAND))
        ctx.startTlsState = StartTlsState::commandSeen;
    else if (attr->attrId == dpi::ids::pop3::kServerResponse &&
             ctx.startTlsState == StartTlsState::commandSeen)
        ctx.startTlsState = value.substr(0, 3) == "+OK" ? StartTlsState::accepted : StartTlsState::refused;
    if (attr->attrId == dpi::ids::pop3::kHeaderRaw) {
        if (!setMailHeaderLine(m_event, attr, m_content_type_term_ref.load(), m_mime_version_term_ref.load()))
            return false;
        ++m_attr_count;
        return true;
    }
    if (attr->attrId == dpi::ids::pop3::kPassword && !m_report_password.load(std::memory_order_relaxed))
        return true;
    return TermExtractor::processEvent(attr, ctx);
}

const _TERM_ATTR_TUPLE* Pop3ProtocolHandler::getAttributeMappingTable() {
    return pop3_handler_detail::kTerms;
}

void Pop3ProtocolHandler::setVocabulary(const ferrowind::Vocabulary& vocabulary) {
    Family::setVocabulary(vocabulary);
    Pop3TermExtractor::m_content_type_term_ref = findTerm(vocabulary, "email.content-type");
    Pop3TermExtractor::m_mime_version_term_ref = findTerm(vocabulary, "email.mime-version");
}

void Pop3ProtocolHandler::setOwnSwitches(const ferrowind::Vocabulary& vocabulary,
                                         const std::set<TermRef>& usedTerms) {
    Pop3TermExtractor::m_report_password.store(usedTerms.count(findTerm(vocabulary, "email.password")) != 0);
}

}  // namespace qosmos::handlers
