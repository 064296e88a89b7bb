// RADIUS: one "radius.event" per exchange, a request and its reply paired by their identifier.
// Besides the fields with terms of their own, every RADIUS attribute of the exchange is written by
// name into one compact JSON object, "radius.avp". The engine reports the attributes after the
// message's end mark; they go to the exchange the last identifier named.
#pragma once

#include <qosmos/HierarchicalProtocolHandler.hpp>

#include <ferrowind/YajlGen.hpp>

#include <atomic>
#include <string>
#include <unordered_set>
#include <utility>

namespace qosmos::handlers {

class RadiusTermExtractor : public IndexedTermExtractor {
public:
    using IndexedTermExtractor::IndexedTermExtractor;

    void finishEvent(const ferrowind::FlowTerms& flowTerms) override;
    bool processEvent(const QosmosAttrInfo* attr, FlowPacketContext& ctx) override;
    void merge(TermExtractor& peer) override;

    // (reportable, name) of a RADIUS attribute type.
    static std::pair<bool, std::string> get_avp_attribute(unsigned type);
    // True when (name, value) was written before; otherwise records it.
    bool is_duplicate_attribute(const std::string& name, const std::string& value);
    static bool is_avp_attr_id(int attribute);

    bool m_avp_reportable = false;
    std::string m_avp_name;
    bool m_avp_map_open = false;
    ferrowind::YajlGen m_avp_json;
    std::unordered_set<std::string> m_avp_seen;

    static inline std::atomic<TermRef> m_avp_term_ref{0};
};

class RadiusProtocolHandler
    : public IndexedHierarchicalProtocolHandler<RadiusProtocolHandler, 158, 14, RadiusTermExtractor> {
public:
    using Family = IndexedHierarchicalProtocolHandler<RadiusProtocolHandler, 158, 14, RadiusTermExtractor>;
    explicit RadiusProtocolHandler(unsigned maxStored = 10) : Family(maxStored) {}

    bool processQosmosEvent(EventContainer& events, FlowPacketContext& ctx, const FlowTerms& flowTerms,
                            QosmosAttrInfo* attr) override;
    bool finishExtractor(ExtractorPtr& extractor, const FlowTerms& flowTerms, EventContainer& events,
                         bool remove) override;

    static const _TERM_ATTR_TUPLE* getAttributeMappingTable();
    static void setVocabulary(const ferrowind::Vocabulary& vocabulary);
};

}  // namespace qosmos::handlers
