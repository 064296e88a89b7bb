// DNS: one "dns.event" per transaction, the query and its response paired by
// their transaction id; the engine reports each TXT string of a response.
#pragma once

#include <qosmos/HierarchicalProtocolHandler.hpp>

#include <cstdint>
#include <set>
#include <string>

namespace qosmos::handlers {

class DnsTermExtractor : public IndexedTermExtractor {
public:
    explicit DnsTermExtractor(const AttrTermMap& map) : IndexedTermExtractor(map) { m_leaves_out = true; }

    bool processEvent(const QosmosAttrInfo* attr, FlowPacketContext& ctx) override;

    static const char* getReplyCodeString(unsigned code);
    // The name of a query type; its decimal digits when it has none.
    static std::string getQueryTypeString(std::uint32_t type);

    std::int32_t m_message_type = 0;

    static inline std::atomic<TermRef> m_reply_code_id_term_ref{0};
    static inline std::atomic<TermRef> m_reply_txt_vals_term_ref{0};
};

class DnsProtocolHandler
    : public IndexedHierarchicalProtocolHandler<DnsProtocolHandler, 32, 6, DnsTermExtractor> {
public:
    using Family = IndexedHierarchicalProtocolHandler<DnsProtocolHandler, 32, 6, DnsTermExtractor>;
    explicit DnsProtocolHandler(unsigned maxStored = 10) : Family(maxStored) {}

    bool processQosmosEvent(EventContainer& events, FlowPacketContext& ctx, const FlowTerms& flowTerms,
                            QosmosAttrInfo* attr) override;
    std::string extractIndex(const QosmosAttrInfo* attr) const override;

    static const _TERM_ATTR_TUPLE* getAttributeMappingTable();
    static void setVocabulary(const ferrowind::Vocabulary& vocabulary);
};

}  // namespace qosmos::handlers
