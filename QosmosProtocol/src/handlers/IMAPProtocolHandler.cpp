#include <qosmos/IMAPProtocolHandler.hpp>
#include <qosmos/QosmosDpiManager.hpp>

#include <dpi/ids/imap.hpp>

#include <boost/algorithm/string/predicate.hpp>

#include <string_view>

namespace qosmos::handlers {

namespace imap_handler_detail {

using namespace dpi::ids::imap;

constexpr _TERM_ATTR_TUPLE kTerms[] = {
    {0, kLogin, "email.login"},
    {0, kPassword, "email.password"},
    {0, kLoginServer, "email.login-server"},
    {0, kGreetingMessage, "email.greeting-message"},
    {0, kUserAgent, "email.user-agent"},
    {0, kMethod, "email.method"},
    {0, kServerResponse, "email.server-response"},
    {0, kMessageId, "email.message-id"},
    {0, kSubject, "email.subject"},
    {0, kDate, "email.date"},
    {0, kMimeType, "email.mime-type"},
    {0, kReplyTo, "email.reply-to"},
    {0, kSender, "email.sender"},
    {0, kSenderAlias, "email.sender-alias"},
    {0, kSenderEmail, "email.sender-email"},
    {0, kReceiver, "email.receiver"},
    {0, kReceiverAlias, "email.receiver-alias"},
    {0, kReceiverEmail, "email.receiver-email"},
    {0, kReceiverType, "email.receiver-type"},
    {0, kContentHeader, "email.content-header"},
    {0, kContentBody, "email.content-body"},
    {0, kAttachFilename, "email.attach-filename"},
    {0, kAttachContentDecoded, "email.attach-content-decoded"},
    {0, kAttachMimeType, "email.attach-mime-type"},
    {0, kAttachTransferEncoding, "email.attach-transfer-encoding"},
    {0, kReceivedFromName, "email.received-from-name"},
    {0, kReceivedFromIp, "email.received-from-ip"},
    {0, kReceivedByName, "email.received-by-name"},
    {0, kReceivedByIp, "email.received-by-ip"},
    {0, kReceivedDate, "email.received-date"},
    {0, kReceivedServerAgent, "email.received-server-agent"},
    {0, kReceivedWith, "email.received-with"},
    {0, 617, "imap.event"},
    {0, kTransactionMarker, "imap.event"},
    {0, kTransactionMarker535, "imap.event"},
    {0, kTransactionMarker566, "imap.event"},
    {0, 0, nullptr},
};
static_assert(sizeof kTerms / sizeof kTerms[0] == 37);

}  // namespace imap_handler_detail

using namespace imap_handler_detail;

bool ImapTermExtractor::processEvent(const QosmosAttrInfo* attr, FlowPacketContext& ctx) {
    // STARTTLS and its tagged status: an accepted upgrade (OK) hands the flow back to SSL/TLS
    // detection, as SMTP's.
    const std::string_view value(
        attr->value ? attr->value : "",
        attr->value && attr->valueLen > 0 ? static_cast<std::size_t>(attr->valueLen) : 0);
    if (attr->attrId == kMethod && boost::algorithm::iequals(value, STARTTLS_COMMAND))
        ctx.startTlsState = StartTlsState::commandSeen;
    else if (attr->attrId == kServerResponse && ctx.startTlsState == StartTlsState::commandSeen)
        ctx.startTlsState =
            boost::algorithm::iequals(value.substr(0, 3), "OK ") || boost::algorithm::iequals(value, "OK")
                ? StartTlsState::accepted
                : StartTlsState::refused;
    if (attr->attrId == kPassword && !m_report_password.load(std::memory_order_relaxed)) return true;
    return IndexedTermExtractor::processEvent(attr, ctx);
}

bool IMAPProtocolHandler::processQosmosEvent(EventContainer& events, FlowPacketContext& ctx,
                                             const FlowTerms& flowTerms, QosmosAttrInfo* attr) {
    switch (attr->attrId) {
        case kTransactionMarker:
        case kTransactionMarker535:
        case kTransactionMarker566:
            return true;
        case kGreetingMessage: {
            ExtractorPtr extractor;
            bool result = createExtractor(getExtractorKey(*attr), flowTerms, events, extractor);
            extractor->processEvent(attr, ctx);
            extractor->processFlowPacket(ctx);
            return finishExtractor(extractor, flowTerms, events, true) || result;
        }
        default:
            return Family::processQosmosEvent(events, ctx, flowTerms, attr);
    }
}

const _TERM_ATTR_TUPLE* IMAPProtocolHandler::getAttributeMappingTable() { return kTerms; }

void IMAPProtocolHandler::setVocabulary(const ferrowind::Vocabulary& vocabulary) {
    m_term_map.init(75, getAttributeMappingTable(), vocabulary);
}

// The pairing attributes (index and tag) go with the table: the engine-start pass registers them only
// for a class not registered yet, and without them no response would meet its command.
void IMAPProtocolHandler::setEventTerms(const ferrowind::Vocabulary& vocabulary,
                                        const std::set<TermRef>& usedTerms) {
    const bool on = usedTerms.count(findTerm(vocabulary, "imap.event")) != 0;
    const bool wasRegistered = m_hooks_registered.load();
    switchClass(on, HandlerSwitching::onAndOff);
    if (QosmosDpiManager::running() && wasRegistered != m_hooks_registered.load())
        for (int a : {kIndex, kTag}) QosmosDpiManager::regAttrInternal(75, a, m_hooks_registered.load());
    ImapTermExtractor::m_report_password.store(usedTerms.count(findTerm(vocabulary, "email.password")) != 0);
}

}  // namespace qosmos::handlers
