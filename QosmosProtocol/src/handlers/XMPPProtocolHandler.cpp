#include <qosmos/XMPPProtocolHandler.hpp>

#include <dpi/ids/jabber.hpp>

#include <cstdint>
#include <cstring>

namespace qosmos::handlers {

namespace xmpp_handler_detail {

using namespace dpi::ids::jabber;

constexpr _TERM_ATTR_TUPLE kTerms[] = {
    {0, kLogin, "xmpp.login"},
    {0, kNickname, "xmpp.nickname"},
    {0, kUserAgent, "xmpp.user-agent"},
    {0, kVersion, "xmpp.version"},
    {0, kClientOs, "xmpp.client-os"},
    {0, kMessage, "xmpp.message"},
    {0, kMessageEncoding, "xmpp.message-encoding"},
    {0, kContactLogin, "xmpp.contact-login"},
    {0, kContactName, "xmpp.contact-name"},
    {0, kContactStatus, "xmpp.contact-status"},
    {0, kReceiver, "xmpp.receiver"},
    {0, kSender, "xmpp.sender"},
    {0, kFilename, "xmpp.filename"},
    {0, kFileSid, "xmpp.file-sid"},
    {0, kFileSize, "xmpp.file-size"},
    {0, kFileSender, "xmpp.file-sender"},
    {0, kFileReceiver, "xmpp.file-receiver"},
    {0, kFileChunkSid, "xmpp.file-chunk-sid"},
    {0, kFileChunkNumber, "xmpp.file-chunk-number"},
    {0, kFileChunkLength, "xmpp.file-chunk-length"},
    {0, kFileChunkContent, "xmpp.file-chunk-content"},
    {0, kCallId, "xmpp.call-id"},
    {0, kStartTime, "xmpp.start-time"},
    {0, kCallDuration, "xmpp.call-duration"},
    {0, kCaller, "xmpp.caller"},
    {0, kCallerAddress, "xmpp.caller-address"},
    {0, kCallerPort, "xmpp.caller-port"},
    {0, kCallee, "xmpp.callee"},
    {0, kCalleeAddress, "xmpp.callee-address"},
    {0, kCalleePort, "xmpp.callee-port"},
    {0, kEvent614, "xmpp.event"},
    {0, kEvent538, "xmpp.event"},
    {0, QMDPI_ATTR_END_OF_MESSAGE, "xmpp.event"},
    {0, 0, nullptr},
};

}  // namespace xmpp_handler_detail

// The call duration as microseconds, from the low 32 bits of its seconds and microseconds
// fields, in unsigned 32-bit arithmetic (a call of 4,295 s or more wraps).
bool XMPPTermExtractor::processEvent(const QosmosAttrInfo* attr, FlowPacketContext& ctx) {
    if (attr->attrId != dpi::ids::jabber::kCallDuration) return TermExtractor::processEvent(attr, ctx);
    return insertSpanMicros(attr);
}

const _TERM_ATTR_TUPLE* XMPPProtocolHandler::getAttributeMappingTable() {
    return xmpp_handler_detail::kTerms;
}

void XMPPProtocolHandler::setVocabulary(const ferrowind::Vocabulary& vocabulary) {
    m_term_map.init(dpi::ids::jabber::kProtocol, getAttributeMappingTable(), vocabulary);
}

}  // namespace qosmos::handlers
