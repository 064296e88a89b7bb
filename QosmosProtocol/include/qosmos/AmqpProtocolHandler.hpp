// AMQP: one "amqp.event" per method (with its content), its terms taken from the
// attributes as they come; the answer to a synchronous request carries the
// response time in microseconds.
#pragma once

#include <qosmos/HierarchicalProtocolHandler.hpp>

namespace qosmos::handlers {

class AmqpTermExtractor : public TermExtractor {
public:
    using TermExtractor::TermExtractor;

    bool processEvent(const QosmosAttrInfo* attr, FlowPacketContext& ctx) override;
};

class AmqpProtocolHandler
    : public HierarchicalProtocolHandler<AmqpProtocolHandler, 9, AmqpTermExtractor, 5ul> {
public:
    static const _TERM_ATTR_TUPLE* getAttributeMappingTable();
    static void setVocabulary(const ferrowind::Vocabulary& vocabulary);
};

}  // namespace qosmos::handlers
