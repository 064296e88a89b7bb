#include <qosmos/ProtocolHandler.hpp>
#include <qosmos/QosmosDpiManager.hpp>

#include <cstring>

namespace qosmos::handlers {

void switchHandlerClass(bool on, HandlerSwitching switching, std::atomic<bool>& enabled,
                        std::atomic<bool>& registered, const ProtocolTermMap& map) {
    enabled.store(on);
    if (!QosmosDpiManager::running()) return;
    if (on && !registered.load()) {
        map.setProtocolAttributeHooks();
        registered.store(true);
    } else if (!on && registered.load() && switching == HandlerSwitching::onAndOff) {
        map.removeProtocolAttributeHooks();
        registered.store(false);
    }
}

void ProtocolTermMap::init(int handlerId, const _TERM_ATTR_TUPLE* table,
                           const ferrowind::Vocabulary& vocabulary) {
    if (!empty()) return;
    m_protocol_id = handlerId;
    for (const _TERM_ATTR_TUPLE* row = table; row; ++row) {
        if (row->attributeId == 0 && !row->termName) break;
        if (row->attributeId == QMDPI_ATTR_END_OF_MESSAGE) {
            if (!row->termName) continue;
            TermRef ref = vocabulary.findTerm(row->termName);
            if (ref == ferrowind::Vocabulary::UNDEFINED_TERM_REF) throw UnknownTermException(row->termName);
            m_event_term_ref = ref;
            continue;
        }
        TermRef ref = vocabulary.findTerm(row->termName);
        if (ref == ferrowind::Vocabulary::UNDEFINED_TERM_REF) throw UnknownTermException(row->termName);
        emplace(std::make_pair(row->protocolId ? row->protocolId : handlerId, row->attributeId), ref);
    }
}

int ProtocolTermMap::setProtocolAttributeHooks() const {
    int rc = 0;
    for (const auto& [key, term] : *this) rc = QosmosDpiManager::regAttrInternal(key.first, key.second, true);
    if (!empty()) QosmosDpiManager::regAttrInternal(m_protocol_id, QMDPI_ATTR_END_OF_MESSAGE, true);
    return rc;
}

int ProtocolTermMap::removeProtocolAttributeHooks() const {
    int rc = 0;
    for (const auto& [key, term] : *this)
        rc = QosmosDpiManager::regAttrInternal(key.first, key.second, false);
    if (!empty()) QosmosDpiManager::regAttrInternal(m_protocol_id, QMDPI_ATTR_END_OF_MESSAGE, false);
    return rc;
}

void TermExtractor::init(ferrowind::EventPtr event) {
    m_event = std::move(event);
    m_last_packet = 0;
    m_attr_count = 0;
    m_metrics.m_valid = false;
    m_metrics.m_new_flow = false;
    m_metrics.m_reverse_direction = false;
}

void TermExtractor::finishEvent(const ferrowind::FlowTerms& flowTerms) {
    if (m_event && m_metrics.m_valid) m_metrics.addFlowFields(*m_event, flowTerms);
}

bool TermExtractor::processEvent(const QosmosAttrInfo* attr, FlowPacketContext&) {
    auto it = m_attr_terms.find({attr->protoId, attr->attrId});
    if (it == m_attr_terms.end() || !m_event) return false;
    ++m_attr_count;
    if (kept(it->second)) setEventTermData(m_event, it->second, attr);
    return true;
}

void TermExtractor::merge(TermExtractor& other) {
    if (m_event && other.m_event) *m_event += *other.m_event;
    m_attr_count += other.m_attr_count;
}

void TermExtractor::updateRequestResponse(FlowPacketContext&, const QosmosAttrInfo*) {
    setReverseDirectionFlag(false);
}

bool TermExtractor::insertSpanMicros(const QosmosAttrInfo* attr) {
    TermRef term = termOf(attr);
    if (!term || !m_event || !attr->value || attr->valueLen < 12) return false;
    std::uint32_t seconds, micros;
    std::memcpy(&seconds, attr->value, 4);
    std::memcpy(&micros, attr->value + 8, 4);
    if (kept(term)) m_event->insert(term, static_cast<unsigned>(seconds * 1000000u + micros));
    ++m_attr_count;
    return true;
}

void TermExtractor::processFlowPacket(const FlowPacketContext& ctx) {
    if (!ctx.inPacket || static_cast<std::int32_t>(ctx.packetCount) == m_last_packet) return;
    if (!m_metrics.m_valid) m_metrics.reset(ctx.flowTime);
    setReverseDirectionFlag(ctx.fromClient ? ctx.dpiDirection == 2 : ctx.dpiDirection == 1);
    m_metrics.updateStats(ctx.dpiDirection == 1, ctx.packet, static_cast<unsigned>(ctx.length));
    m_last_packet = static_cast<std::int32_t>(ctx.packetCount);
}

}  // namespace qosmos::handlers
