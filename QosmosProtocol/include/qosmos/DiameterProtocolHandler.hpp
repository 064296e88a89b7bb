// Diameter: one "diameter.event" per exchange, a request and its answer paired by their
// hop-by-hop identifier. Fields that describe the exchange once keep one value: the last one a
// message reports, and the request's where both messages carry it.
#pragma once

#include <qosmos/HierarchicalProtocolHandler.hpp>

namespace qosmos::handlers {

class DiameterTermExtractor : public IndexedTermExtractor {
public:
    using IndexedTermExtractor::IndexedTermExtractor;

    bool processEvent(const QosmosAttrInfo* attr, FlowPacketContext& ctx) override;
    void merge(TermExtractor& peer) override;
};

class DiameterProtocolHandler
    : public IndexedHierarchicalProtocolHandler<DiameterProtocolHandler, 602, 3, DiameterTermExtractor> {
public:
    using Family = IndexedHierarchicalProtocolHandler<DiameterProtocolHandler, 602, 3, DiameterTermExtractor>;
    explicit DiameterProtocolHandler(unsigned maxStored = 10) : Family(maxStored) {}

    static const _TERM_ATTR_TUPLE* getAttributeMappingTable();
    static void setVocabulary(const ferrowind::Vocabulary& vocabulary);
};

}  // namespace qosmos::handlers
