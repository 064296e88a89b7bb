// SNMP: one "snmp.event" per exchange, a request and its response paired by their request id;
// the variable bindings of the exchange become one compact JSON array, "snmp.varbind-list". The
// attributes before a message's method are held until it is known, so that a trap's count as the
// sender's side.
#pragma once

#include <qosmos/HierarchicalProtocolHandler.hpp>

#include <ferrowind/YajlGen.hpp>

#include <atomic>
#include <string>
#include <vector>

namespace qosmos::handlers {

class SNMPTermExtractor : public IndexedTermExtractor {
public:
    using IndexedTermExtractor::IndexedTermExtractor;

    void finishEvent(const ferrowind::FlowTerms& flowTerms) override;
    bool processEvent(const QosmosAttrInfo* attr, FlowPacketContext& ctx) override;

    void flushVarBind();
    // Dotted text of an encoded object identifier.
    static std::string getOID(const std::string& encoded);

    bool m_varbinds_open = false;
    std::string m_varbind_oid;
    std::string m_varbind_value;
    std::string m_varbind_type;
    ferrowind::YajlGen m_varbinds_json;

    static inline std::atomic<TermRef> m_varbindlist_term_ref{0};
};

class SNMPProtocolHandler
    : public IndexedHierarchicalProtocolHandler<SNMPProtocolHandler, 190, 3, SNMPTermExtractor> {
public:
    using Family = IndexedHierarchicalProtocolHandler<SNMPProtocolHandler, 190, 3, SNMPTermExtractor>;
    explicit SNMPProtocolHandler(unsigned maxStored = 10) : Family(maxStored) {}

    bool processQosmosEvent(EventContainer& events, FlowPacketContext& ctx, const FlowTerms& flowTerms,
                            QosmosAttrInfo* attr) override;

    static const _TERM_ATTR_TUPLE* getAttributeMappingTable();
    static void setVocabulary(const ferrowind::Vocabulary& vocabulary);

    // A held attribute with its own copy of the value: the engine's buffer is gone by the time a
    // method that arrives in a later packet replays it.
    struct Pending {
        QosmosAttrInfo attr;
        std::string value;
    };
    static constexpr std::size_t kMaxPending = 64;
    std::vector<Pending> m_pending_attrs;
    bool m_method_seen = false;
};

}  // namespace qosmos::handlers
