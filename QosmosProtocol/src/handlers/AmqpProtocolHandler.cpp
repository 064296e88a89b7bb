#include <qosmos/AmqpProtocolHandler.hpp>

#include <dpi/ids/amqp.hpp>

#include <cstdint>
#include <cstring>

namespace qosmos::handlers {

namespace amqp_handler_detail {

using namespace dpi::ids::amqp;

constexpr _TERM_ATTR_TUPLE kTerms[] = {
    {0, kMajorVersion, "amqp.major-version"},
    {0, kMinorVersion, "amqp.minor-version"},
    {0, kMethod, "amqp.method"},
    {0, kResponseTime, "amqp.response-time"},
    {0, kRevision, "amqp.revision"},
    {0, kType, "amqp.type"},
    {0, kClass, "amqp.class"},
    {0, kServerMajorVersion, "amqp.server-major-version"},
    {0, kServerMinorVersion, "amqp.server-minor-version"},
    {0, kExchangeType, "amqp.exchange-type"},
    {0, kRoutingKey, "amqp.routing-key"},
    {0, kCorrelationId, "amqp.correlation-id"},
    {0, kEvent7, "amqp.event"},
    {0, QMDPI_ATTR_END_OF_MESSAGE, "amqp.event"},
    {0, 0, nullptr},
};

}  // namespace amqp_handler_detail

// The response time as microseconds, from the low 32 bits of its seconds and microseconds
// fields, in unsigned 32-bit arithmetic.
bool AmqpTermExtractor::processEvent(const QosmosAttrInfo* attr, FlowPacketContext& ctx) {
    if (attr->attrId != dpi::ids::amqp::kResponseTime) return TermExtractor::processEvent(attr, ctx);
    return insertSpanMicros(attr);
}

const _TERM_ATTR_TUPLE* AmqpProtocolHandler::getAttributeMappingTable() {
    return amqp_handler_detail::kTerms;
}

void AmqpProtocolHandler::setVocabulary(const ferrowind::Vocabulary& vocabulary) {
    m_term_map.init(dpi::ids::amqp::kProtocol, getAttributeMappingTable(), vocabulary);
}

}  // namespace qosmos::handlers
