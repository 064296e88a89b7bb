#include <qosmos/DiameterProtocolHandler.hpp>

#include <dpi/ids/diameter.hpp>

namespace qosmos::handlers {

namespace diameter_handler_detail {

using namespace dpi::ids::diameter;

constexpr _TERM_ATTR_TUPLE kTerms[] = {
    {0, kAcctInputOctets, "diameter.acct-input-octets"},
    {0, kAcctMultiSessionId, "diameter.acct-multi-session-id"},
    {0, kAcctOutputOctets, "diameter.acct-output-octets"},
    {0, kAcctRecordNumber, "diameter.acct-record-number"},
    {0, kAcctRecordType, "diameter.acct-record-type"},
    {0, kAcctSessionId, "diameter.acct-session-id"},
    {0, kAcctSubSessionId, "diameter.acct-sub-session-id"},
    {0, kApplicationId, "diameter.application-id"},
    {0, kAuthRequestType, "diameter.auth-request-type"},
    {0, kCalledStationId, "diameter.called-station-id"},
    {0, kCallingStationId, "diameter.calling-station-id"},
    {0, kCommandCode, "diameter.command-code"},
    {0, kCommandFlags, "diameter.command-flags"},
    {0, kDestinationHost, "diameter.destination-host"},
    {0, kEndToEndId, "diameter.end-to-end-id"},
    {0, kFramedIp, "diameter.framed-ip"},
    {0, kHopByHopId, "diameter.hop-by-hop-id"},
    {0, kLogin, "diameter.login"},
    {0, kNasId, "diameter.nas-id"},
    {0, kNasIp, "diameter.nas-ip"},
    {0, kNasPort, "diameter.nas-port"},
    {0, kNasPortId, "diameter.nas-port-id"},
    {0, kNasPortType, "diameter.nas-port-type"},
    {0, kOriginHost, "diameter.origin-host"},
    {0, kResultCode, "diameter.result-code"},
    {0, kSessionId, "diameter.session-id"},
    {0, kTerminateCause, "diameter.terminate-cause"},
    {0, kTransactionMarker, "diameter.event"},
    {0, 617, "diameter.event"},
    {0, 0, nullptr},
};

// The fields that describe the exchange once, in the order the merge keeps the earlier value.
constexpr int kSingleValued[] = {kApplicationId, kCommandCode,        kEndToEndId,      kLogin,
                                 kSessionId,     kAcctMultiSessionId, kAcctSubSessionId};

bool singleValued(int attribute) {
    for (int a : kSingleValued)
        if (a == attribute) return true;
    return false;
}

}  // namespace diameter_handler_detail

bool DiameterTermExtractor::processEvent(const QosmosAttrInfo* attr, FlowPacketContext& ctx) {
    using namespace diameter_handler_detail;
    if (attr->protoId == kProtocol && singleValued(attr->attrId) && m_event) {
        TermRef term = termOf(attr);
        if (term != ferrowind::Vocabulary::UNDEFINED_TERM_REF) m_event->clear(term);
    }
    return IndexedTermExtractor::processEvent(attr, ctx);
}

void DiameterTermExtractor::merge(TermExtractor& peer) {
    using namespace diameter_handler_detail;
    if (m_event && peer.m_event) {
        for (int attribute : kSingleValued) {
            auto it = m_attr_terms.find({kProtocol, attribute});
            if (it == m_attr_terms.end()) continue;
            if (m_event->isDefined(it->second) && peer.m_event->isDefined(it->second))
                peer.m_event->clear(it->second);
        }
    }
    IndexedTermExtractor::merge(peer);
}

const _TERM_ATTR_TUPLE* DiameterProtocolHandler::getAttributeMappingTable() {
    return diameter_handler_detail::kTerms;
}

void DiameterProtocolHandler::setVocabulary(const ferrowind::Vocabulary& vocabulary) {
    m_term_map.init(602, getAttributeMappingTable(), vocabulary);
}

}  // namespace qosmos::handlers
