// DHCP: one "dhcp.event" per transaction of a flow; every attribute goes to
// the one open extractor until the engine's end mark, and the options the
// engine reports as code and data pairs are decoded into terms of their own.
#pragma once

#include <qosmos/HierarchicalProtocolHandler.hpp>

#include <cstdint>
#include <unordered_map>

namespace qosmos::handlers {

class DHCPTermExtractor : public TermExtractor {
public:
    using TermExtractor::TermExtractor;

    bool processEvent(const QosmosAttrInfo* attr, FlowPacketContext& ctx) override;

    bool decodeServer(std::uint8_t code, const char* data, unsigned len);
    bool decodeStaticRouteOption(std::uint8_t code, const char* data, unsigned len);

    // The code of the option whose data is expected next; 0 for none.
    std::uint8_t m_current_option = 0;

    // Option code -> its term; filled when the vocabulary is set, read by every flow.
    static inline std::unordered_map<std::uint8_t, TermRef> m_dhcp_option_names;
};

class DHCPProtocolHandler
    : public HierarchicalProtocolHandler<DHCPProtocolHandler, 29, DHCPTermExtractor, 1ul> {
public:
    bool processQosmosEvent(EventContainer& events, FlowPacketContext& ctx, const FlowTerms& flowTerms,
                            QosmosAttrInfo* attr) override;

    static const _TERM_ATTR_TUPLE* getAttributeMappingTable();
    static void setVocabulary(const ferrowind::Vocabulary& vocabulary);
};

}  // namespace qosmos::handlers
